// A small MIPS R5900 interpreter for the simulated engine: it runs the stretch of game code
// around a hook (the engine's own words or whatever a program wrote over them) and any code
// cave it jumps into. Only the integer subset that hook sites and caves use is decoded; an
// unknown word, a bad address or a run that never reaches its return point is reported as a
// crash, as the real console would hang. Not thread-safe; the caller holds the RAM lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace hx::sim::mips {

// Register numbers used by the engine model and the tests.
enum Reg : int {
  kZero = 0,
  kAt = 1,
  kV0 = 2,
  kV1 = 3,
  kA0 = 4,
  kA1 = 5,
  kA2 = 6,
  kA3 = 7,
  kT4 = 12,
  kT5 = 13,
  kS0 = 16,
  kSp = 29,
  kRa = 31,
};

struct Cpu {
  std::array<std::uint64_t, 32> r{};  // 64-bit views of the general registers
  std::uint32_t pc = 0;
};

// A game routine that a cave calls (jal). It runs in C++ on the registers and RAM; the
// interpreter then returns to $ra as the routine's own jr $ra would.
using Stub = std::function<void(Cpu&, std::span<std::uint8_t> ram)>;

struct RunResult {
  bool ok = false;
  std::string error;     // why the run crashed; empty when ok
  std::uint32_t pc = 0;  // where it stopped or crashed
  std::uint64_t steps = 0;
};

class Interpreter {
 public:
  explicit Interpreter(std::span<std::uint8_t> ram) : ram_(ram) {}

  void add_stub(std::uint32_t addr, Stub stub) { stubs_[addr] = std::move(stub); }

  // Runs from cpu.pc until control arrives at `return_pc` outside a delay slot. Stops with a
  // crash on an unknown word, an address outside RAM or misaligned, a jump into a delay slot,
  // or after `max_steps` instructions.
  RunResult run(Cpu& cpu, std::uint32_t return_pc, std::uint64_t max_steps = 4096);

 private:
  std::span<std::uint8_t> ram_;
  std::map<std::uint32_t, Stub> stubs_;
};

// Word encoders for hand-assembled code (tests and the engine's seeded words).
namespace enc {
constexpr std::uint32_t i_type(std::uint32_t op, int rs, int rt, std::uint16_t imm) {
  return op << 26 | static_cast<std::uint32_t>(rs) << 21 | static_cast<std::uint32_t>(rt) << 16 |
         imm;
}
constexpr std::uint32_t r_type(int rs, int rt, int rd, std::uint32_t funct) {
  return static_cast<std::uint32_t>(rs) << 21 | static_cast<std::uint32_t>(rt) << 16 |
         static_cast<std::uint32_t>(rd) << 11 | funct;
}
constexpr std::uint16_t imm(int v) { return static_cast<std::uint16_t>(v & 0xffff); }
constexpr std::uint32_t nop() { return 0; }
constexpr std::uint32_t lui(int rt, std::uint16_t v) { return i_type(0x0f, 0, rt, v); }
constexpr std::uint32_t ori(int rt, int rs, std::uint16_t v) { return i_type(0x0d, rs, rt, v); }
constexpr std::uint32_t andi(int rt, int rs, std::uint16_t v) { return i_type(0x0c, rs, rt, v); }
constexpr std::uint32_t addiu(int rt, int rs, int v) { return i_type(0x09, rs, rt, imm(v)); }
constexpr std::uint32_t and_(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0x24); }
constexpr std::uint32_t or_(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0x25); }
constexpr std::uint32_t addu(int rd, int rs, int rt) { return r_type(rs, rt, rd, 0x21); }
constexpr std::uint32_t jr(int rs) { return r_type(rs, 0, 0, 0x08); }
constexpr std::uint32_t lw(int rt, int off, int base) { return i_type(0x23, base, rt, imm(off)); }
constexpr std::uint32_t lbu(int rt, int off, int base) { return i_type(0x24, base, rt, imm(off)); }
constexpr std::uint32_t lhu(int rt, int off, int base) { return i_type(0x25, base, rt, imm(off)); }
constexpr std::uint32_t ld(int rt, int off, int base) { return i_type(0x37, base, rt, imm(off)); }
constexpr std::uint32_t sb(int rt, int off, int base) { return i_type(0x28, base, rt, imm(off)); }
constexpr std::uint32_t sh(int rt, int off, int base) { return i_type(0x29, base, rt, imm(off)); }
constexpr std::uint32_t sw(int rt, int off, int base) { return i_type(0x2b, base, rt, imm(off)); }
constexpr std::uint32_t sd(int rt, int off, int base) { return i_type(0x3f, base, rt, imm(off)); }
// Branch offsets are in instructions, relative to the delay slot.
constexpr std::uint32_t beq(int rs, int rt, int off) { return i_type(0x04, rs, rt, imm(off)); }
constexpr std::uint32_t bne(int rs, int rt, int off) { return i_type(0x05, rs, rt, imm(off)); }
constexpr std::uint32_t j(std::uint32_t target) {
  return 0x08000000u | ((target >> 2) & 0x03ffffff);
}
constexpr std::uint32_t jal(std::uint32_t target) {
  return 0x0c000000u | ((target >> 2) & 0x03ffffff);
}
}  // namespace enc

}  // namespace hx::sim::mips
