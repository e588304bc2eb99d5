// The simulator's MIPS interpreter on hand-assembled snippets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/mips.h"

namespace {

using namespace hx::sim::mips;
namespace e = hx::sim::mips::enc;

// Code, data and the return address lie far apart inside the 64 KiB of test RAM. No code is placed
// at kDone: reaching it is how a snippet ends.
constexpr std::uint32_t kCode = 0x1000;
constexpr std::uint32_t kData = 0x2000;
constexpr std::uint32_t kDone = 0x3000;

// A small machine for one test: RAM, registers and an interpreter over that RAM. ram_ is declared
// before interp because the interpreter is built from it.
class Snippet {
 public:
  Snippet() : ram_(0x10000, 0) {}

  void put32(std::uint32_t addr, std::uint32_t v) {
    // Lowest byte first, as the interpreter's loads expect. The address is not checked, so callers
    // must stay below 0x10000.
    for (int i = 0; i < 4; ++i) ram_[addr + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::uint32_t get32(std::uint32_t addr) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(ram_[addr + i]) << (8 * i);
    return v;
  }
  std::uint64_t get64(std::uint32_t addr) const {
    return get32(addr) | static_cast<std::uint64_t>(get32(addr + 4)) << 32;
  }
  void code(const std::vector<std::uint32_t>& words, std::uint32_t at = kCode) {
    for (std::size_t i = 0; i < words.size(); ++i)
      put32(at + 4 * static_cast<std::uint32_t>(i), words[i]);
  }
  RunResult run(std::uint32_t return_pc = kDone, std::uint64_t max_steps = 256) {
    // Sets only the program counter. Registers keep what the test put in them, so arguments can be
    // prepared before the run. The 256-step limit is what ends a snippet that never reaches
    // return_pc.
    cpu.pc = kCode;
    return interp.run(cpu, return_pc, max_steps);
  }

  std::vector<std::uint8_t> ram_;
  Cpu cpu;
  Interpreter interp{ram_};
};

TEST(SimMips, DelaySlotRunsBeforeTheJumpLands) {
  Snippet s;
  s.code({
      e::addiu(kT4, kZero, 1), e::j(kDone), e::addiu(kT4, kT4, 10),  // delay slot: runs
      e::addiu(kT4, kT4, 100),                                       // skipped
  });
  const RunResult r = s.run();
  ASSERT_TRUE(r.ok) << r.error;
  // 1 from the first instruction plus 10 from the delay slot. A result of 1 would mean the slot
  // was skipped, and 111 that the jump fell through.
  EXPECT_EQ(s.cpu.r[kT4], 11u);
  // The delay slot counts as a step, and the run stops on reaching kDone without executing
  // anything there.
  EXPECT_EQ(r.steps, 3u);
}

TEST(SimMips, BranchesTakenAndNotTakenBothRunTheirDelaySlot) {
  struct Case {
    const char* name;
    std::uint32_t branch;
    std::uint64_t at;
    std::uint64_t expect_v0;  // 1 = fell through, 2 = took the branch; +10 from the delay slot
  };
  const Case cases[] = {
      {"beqz taken", e::beq(kAt, kZero, 3), 0, 12},
      {"beqz not taken", e::beq(kAt, kZero, 3), 5, 11},
      {"bne taken", e::bne(kAt, kZero, 3), 5, 12},
      {"bne not taken", e::bne(kAt, kZero, 3), 0, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snippet s;
    // Both branch kinds compare this register with zero, so 0 takes beq and leaves bne, and 5 does
    // the opposite.
    s.cpu.r[kAt] = c.at;
    s.code({
        c.branch,                  // 0x1000
        e::addiu(kV1, kZero, 10),  // 0x1004 delay slot
        e::addiu(kV0, kZero, 1),   // 0x1008 fall-through path
        e::j(kDone),               // 0x100c
        e::addu(kV0, kV0, kV1),    // 0x1010 its delay slot
        e::addiu(kV0, kZero, 2),   // 0x1014 branch target (delay slot + 3 words)
        e::j(kDone),
        e::addu(kV0, kV0, kV1),
    });
    const RunResult r = s.run();
    ASSERT_TRUE(r.ok) << r.error;
    // The delay slot of the tested branch sets v1 to 10 and the last addition adds it to v0.
    // Without that slot the results would be 1 or 2 instead of 11 or 12.
    EXPECT_EQ(s.cpu.r[kV0], c.expect_v0);
  }
}

TEST(SimMips, ArithmeticAndLogicWithTheirExtensions) {
  Snippet s;
  s.code({
      e::lui(kV0, 0x8001),        // sign-extends to 64 bits
      e::ori(kV0, kV0, 0xf00f),   // zero-extended immediate
      e::andi(kV1, kV0, 0x00ff),  // 0x0f
      e::addiu(kA0, kZero, -2),   // 0xff..fe
      e::and_(kA1, kV0, kA0),     // clears bit 0
      e::or_(kA2, kV1, kA0),      // 0xff..ff
      e::addu(kA3, kA0, kV1),     // -2 + 15 = 13
      e::j(kDone),
      e::nop(),
  });
  const RunResult r = s.run();
  ASSERT_TRUE(r.ok) << r.error;
  // lui gives 0xffffffff80010000, and ori fills in f00f. Had ori sign-extended its immediate, bits
  // 16 to 31 would have become all ones.
  EXPECT_EQ(s.cpu.r[kV0], 0xffffffff8001f00full);
  EXPECT_EQ(s.cpu.r[kV1], 0x0full);
  EXPECT_EQ(s.cpu.r[kA0], 0xfffffffffffffffeull);
  EXPECT_EQ(s.cpu.r[kA1], 0xffffffff8001f00eull);
  EXPECT_EQ(s.cpu.r[kA2], ~0ull);
  // The 32-bit sum of 0xfffffffe and 0x0f wraps to 0x0d, and since its sign bit is clear the upper
  // half of the register ends up zero.
  EXPECT_EQ(s.cpu.r[kA3], 13u);
}

TEST(SimMips, LoadsAndStoresOfEveryWidthIncludingDoublewords) {
  Snippet s;
  s.cpu.r[kSp] = kData;
  s.cpu.r[kRa] = 0x1122334455667788ull;
  // This value has its sign bit set and its bytes in memory are 01 00 00 80, so one word can show
  // the sign extension of lw, the zero extension of lbu, and which half lhu reads.
  s.put32(kData + 0x40, 0x80000001u);
  s.code({
      e::sd(kRa, 0x10, kSp),  // all 64 bits
      e::ld(kA0, 0x10, kSp),
      e::lw(kA1, 0x40, kSp),   // sign-extended
      e::lbu(kA2, 0x43, kSp),  // 0x80, zero-extended
      e::lhu(kA3, 0x40, kSp),
      e::addiu(kV0, kZero, -1),
      e::sb(kV0, 0x20, kSp),
      e::sh(kV0, 0x22, kSp),
      e::sw(kV0, 0x24, kSp),
      e::j(kDone),
      e::nop(),
  });
  const RunResult r = s.run();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(s.get64(kData + 0x10), 0x1122334455667788ull);
  EXPECT_EQ(s.cpu.r[kA0], 0x1122334455667788ull);
  EXPECT_EQ(s.cpu.r[kA1], 0xffffffff80000001ull);
  EXPECT_EQ(s.cpu.r[kA2], 0x80u);
  EXPECT_EQ(s.cpu.r[kA3], 0x0001u);
  // The byte store fills 0x20 and the halfword store fills 0x22 and 0x23. Byte 0x21 stays 0, which
  // shows that neither store is wider than it should be.
  EXPECT_EQ(s.get32(kData + 0x20), 0xffff00ffu);
  EXPECT_EQ(s.get32(kData + 0x24), 0xffffffffu);
}

TEST(SimMips, JalIntoAStubReturnsThroughRa) {
  Snippet s;
  constexpr std::uint32_t kRoutine = 0x4000;
  std::uint64_t seen_a1 = 0;
  // The stub stands in for a routine at 0x4000, where no code is written. It receives the live
  // registers, so it can read arguments and leave a result in v0.
  s.interp.add_stub(kRoutine, [&](Cpu& cpu, std::span<std::uint8_t>) {
    seen_a1 = cpu.r[kA1];
    cpu.r[kV0] = 7;
  });
  s.code({
      e::jal(kRoutine),
      e::addiu(kA1, kZero, 42),  // delay slot: the argument is set before the call lands
      e::addiu(kV1, kV0, 1),     // 0x1008: the return point
      e::j(kDone),
      e::nop(),
  });
  const RunResult r = s.run();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(seen_a1, 42u);
  // The return address skips the jal and its delay slot, two words in all, so the slot is not run
  // a second time after the return.
  EXPECT_EQ(s.cpu.r[kRa], kCode + 8);
  EXPECT_EQ(s.cpu.r[kV1], 8u);
}

TEST(SimMips, CrashesAreReported) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> code;
    std::string error_part;
  };
  // Zeroed memory decodes as NOPs, so the jump to 0x8000 runs on until the step limit instead of
  // failing on an instruction. The branch by -1 targets itself and ends in the same way.
  const Case cases[] = {
      {"unknown word", {0x7c000000u}, "unknown instruction"},
      {"load outside RAM", {e::lui(kAt, 0x0200), e::lw(kV0, 0, kAt)}, "outside RAM"},
      {"misaligned word", {e::addiu(kAt, kZero, 0x2002), e::lw(kV0, 0, kAt)}, "misaligned"},
      {"endless loop", {e::beq(kZero, kZero, -1), e::nop()}, "no return"},
      {"jump into zeroed memory", {e::j(0x8000), e::nop()}, "no return"},
      {"branch in a delay slot", {e::j(kDone), e::j(kDone)}, "delay slot"},
      {"jr to a stray address", {e::jr(kRa), e::nop()}, "no return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snippet s;
    // Gives jr a target that is valid RAM but not the expected return address, so the run must not
    // count as finished.
    s.cpu.r[kRa] = 0x5000;
    s.code(c.code);
    const RunResult r = s.run();
    EXPECT_FALSE(r.ok);
    // Looks for a fragment only, so the message can carry further detail such as an address. The
    // full text is printed when the match fails.
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

}  // namespace
