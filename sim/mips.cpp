// The simulated engine's instruction interpreter (see hx_sim_mips.h).
#include "sim/mips.h"

#include <cstdio>
#include <optional>

namespace hx::sim::mips {
namespace {

// Executes MIPS words from the simulated RAM one at a time until control reaches a given return
// address. Each turn of run first looks for that address and for a stub, then fetches, decodes and
// executes one word, and last works out the next pc, with a jump taking effect only after its
// delay slot. Fetches, loads and stores share one address check. Errors the interpreter detects
// are thrown as a Fault inside run and reach the caller as a failed RunResult with the pc where it
// stopped.
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Goes through a signed type so that bit 31 fills the upper half, which is how the 32-bit
// instructions leave their results: 0x80000000 becomes 0xffffffff80000000.
std::uint64_t sext32(std::uint32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
}

std::uint64_t sext16(std::uint32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(v)));
}

// A crash while executing one instruction.
struct Fault {
  std::string what;
};

}  // namespace

RunResult Interpreter::run(Cpu& cpu, std::uint32_t return_pc, std::uint64_t max_steps) {
  RunResult result;
  // Physical address of an access, checked for range and alignment.
  auto phys = [&](std::uint64_t vaddr, std::uint32_t size) -> std::uint32_t {
    // Dropping the top three bits maps the mirrored address segments onto the same RAM, so
    // 0x80100000 and 0x00100000 both give 0x00100000.
    const auto addr = static_cast<std::uint32_t>(vaddr) & 0x1fffffffu;
    if ((addr & (size - 1)) != 0) {
      throw Fault{"misaligned " + std::to_string(size) + "-byte access at " + hex(addr)};
    }
    if (static_cast<std::uint64_t>(addr) + size > ram_.size()) {
      throw Fault{"access outside RAM at " + hex(static_cast<std::uint32_t>(vaddr))};
    }
    return addr;
  };
  auto load = [&](std::uint64_t vaddr, std::uint32_t size) -> std::uint64_t {
    const std::uint32_t a = phys(vaddr, size);
    // Bytes are put together low first, so the result is little-endian whatever the host is, and
    // no aligned host pointer is needed.
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < size; ++i)
      v |= static_cast<std::uint64_t>(ram_[a + i]) << (8 * i);
    return v;
  };
  auto store = [&](std::uint64_t vaddr, std::uint32_t size, std::uint64_t v) {
    const std::uint32_t a = phys(vaddr, size);
    for (std::uint32_t i = 0; i < size; ++i) ram_[a + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };

  std::uint32_t branch_target = 0;  // where control goes after the delay slot
  bool in_delay_slot = false;
  try {
    while (true) {
      // The return address and the stubs are not looked at while a delay slot is pending;
      // otherwise the run could end or divert before the instruction after the jump had executed.
      if (!in_delay_slot) {
        if (cpu.pc == return_pc) {
          result.ok = true;
          break;
        }
        if (auto stub = stubs_.find(cpu.pc); stub != stubs_.end()) {
          stub->second(cpu, ram_);
          // A stub writes the registers directly and bypasses set, so $zero is restored here.
          cpu.r[kZero] = 0;
          cpu.pc = static_cast<std::uint32_t>(cpu.r[kRa]);
          continue;
        }
      }
      if (result.steps >= max_steps) {
        throw Fault{"no return to " + hex(return_pc) + " after " + std::to_string(max_steps) +
                    " instructions"};
      }
      ++result.steps;
      if ((cpu.pc & 3) != 0) throw Fault{"misaligned pc " + hex(cpu.pc)};
      const auto word = static_cast<std::uint32_t>(load(cpu.pc, 4));
      const std::uint32_t op = word >> 26;
      const int rs = static_cast<int>((word >> 21) & 31);
      const int rt = static_cast<int>((word >> 16) & 31);
      const int rd = static_cast<int>((word >> 11) & 31);
      const std::uint32_t immu = word & 0xffff;
      const std::uint64_t imms = sext16(immu);
      const std::uint32_t next = cpu.pc + 4;
      std::optional<std::uint32_t> jump;
      bool is_jump = false;
      auto& r = cpu.r;
      // Results aimed at $zero are dropped, which is also why the all-zero word, an sll into
      // $zero, acts as a nop.
      auto set = [&](int reg, std::uint64_t v) {
        if (reg != kZero) r[reg] = v;
      };
      switch (op) {
        case 0x00: {  // SPECIAL
          const std::uint32_t funct = word & 0x3f;
          const std::uint32_t shamt = (word >> 6) & 31;
          switch (funct) {
            case 0x00:  // sll (nop, ssnop)
              set(rd, sext32(static_cast<std::uint32_t>(r[rt]) << shamt));
              break;
            case 0x08:  // jr
              is_jump = true;
              jump = static_cast<std::uint32_t>(r[rs]);
              break;
            case 0x09: {  // jalr
              is_jump = true;
              // The target is read before the link is written, so a jalr whose rd equals rs still
              // jumps to the old value.
              jump = static_cast<std::uint32_t>(r[rs]);
              set(rd, sext32(next + 4));
              break;
            }
            case 0x21:  // addu
              set(rd,
                  sext32(static_cast<std::uint32_t>(r[rs]) + static_cast<std::uint32_t>(r[rt])));
              break;
            case 0x24:  // and
              set(rd, r[rs] & r[rt]);
              break;
            case 0x25:  // or
              set(rd, r[rs] | r[rt]);
              break;
            case 0x2d:  // daddu (move)
              set(rd, r[rs] + r[rt]);
              break;
            default:
              throw Fault{"unknown instruction " + hex(word) + " at " + hex(cpu.pc)};
          }
          break;
        }
        case 0x02:  // j
        case 0x03:  // jal
          is_jump = true;
          // The target keeps the top four bits of the delay slot's address and takes the rest from
          // the 26-bit field, which counts in words.
          jump = (next & 0xf0000000u) | ((word & 0x03ffffffu) << 2);
          if (op == 0x03) set(kRa, sext32(next + 4));
          break;
        case 0x04:  // beq
        case 0x05:  // bne
          is_jump = true;
          // One test serves both opcodes: beq jumps when the equality is true, bne when it is
          // false.
          if ((r[rs] == r[rt]) == (op == 0x04)) {
            // The offset counts from the delay slot: with the branch at 0x1000 and an offset of 3,
            // the target is 0x1004 + 12 = 0x1010.
            jump = next + static_cast<std::uint32_t>(imms << 2);
          }
          break;
        case 0x09:  // addiu
          set(rt, sext32(static_cast<std::uint32_t>(r[rs]) + static_cast<std::uint32_t>(imms)));
          break;
        case 0x0c:  // andi
          set(rt, r[rs] & immu);
          break;
        case 0x0d:  // ori
          set(rt, r[rs] | immu);
          break;
        case 0x0f:  // lui
          set(rt, sext32(immu << 16));
          break;
        case 0x20:  // lb
          set(rt, static_cast<std::uint64_t>(static_cast<std::int8_t>(load(r[rs] + imms, 1))));
          break;
        case 0x21:  // lh
          set(rt, sext16(static_cast<std::uint32_t>(load(r[rs] + imms, 2))));
          break;
        case 0x23:  // lw
          set(rt, sext32(static_cast<std::uint32_t>(load(r[rs] + imms, 4))));
          break;
        case 0x24:  // lbu
          set(rt, load(r[rs] + imms, 1));
          break;
        case 0x25:  // lhu
          set(rt, load(r[rs] + imms, 2));
          break;
        case 0x28:  // sb
          store(r[rs] + imms, 1, r[rt]);
          break;
        case 0x29:  // sh
          store(r[rs] + imms, 2, r[rt]);
          break;
        case 0x2b:  // sw
          store(r[rs] + imms, 4, r[rt]);
          break;
        case 0x37:  // ld
          set(rt, load(r[rs] + imms, 8));
          break;
        case 0x3f:  // sd
          store(r[rs] + imms, 8, r[rt]);
          break;
        default:
          throw Fault{"unknown instruction " + hex(word) + " at " + hex(cpu.pc)};
      }

      if (in_delay_slot) {
        if (is_jump) throw Fault{"branch in a delay slot at " + hex(cpu.pc)};
        in_delay_slot = false;
        cpu.pc = branch_target;
      } else if (is_jump) {
        in_delay_slot = true;
        // A branch not taken still runs its delay slot, then falls through.
        branch_target = jump.value_or(next + 4);
        cpu.pc = next;
      } else {
        cpu.pc = next;
      }
    }
  } catch (const Fault& f) {
    result.ok = false;
    result.error = f.what;
  }
  // pc is only advanced after a word has run without a Fault, so after a failed instruction this
  // is the address of that instruction.
  result.pc = cpu.pc;
  return result;
}

}  // namespace hx::sim::mips
