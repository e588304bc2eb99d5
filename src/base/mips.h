// Encoders for the few R5900 (EE) instructions the game maps write into RAM: code caves and the
// jumps that enter them are built from readable assembly here instead of being pasted as hex,
// so a cave can be checked against its listing one instruction at a time. Pure constexpr code.
#pragma once

#include <cstdint>

namespace hx::mips {

// General-purpose registers by their conventional names.
enum Reg : std::uint32_t {
  zero = 0,
  at = 1,
  v0 = 2,
  v1 = 3,
  a0 = 4,
  a1 = 5,
  a2 = 6,
  a3 = 7,
  t0 = 8,
  t1 = 9,
  t2 = 10,
  t3 = 11,
  t4 = 12,
  s0 = 16,
  sp = 29,
  ra = 31,
};

constexpr std::uint32_t i_type(std::uint32_t op, Reg rs, Reg rt, std::uint16_t imm) {
  return op << 26 | std::uint32_t{rs} << 21 | std::uint32_t{rt} << 16 | imm;
}
// SPECIAL (opcode 0) register-register form.
constexpr std::uint32_t r_type(Reg rs, Reg rt, Reg rd, std::uint32_t funct) {
  return std::uint32_t{rs} << 21 | std::uint32_t{rt} << 16 | std::uint32_t{rd} << 11 | funct;
}
// Jumps carry bits 2..27 of the target; the top four come from the delay slot's address, which
// for everything in EE main RAM is 0.
constexpr std::uint32_t j_type(std::uint32_t op, std::uint32_t target) {
  return op << 26 | (target >> 2 & 0x03FFFFFFu);
}
constexpr std::uint16_t low16(std::int32_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }

inline constexpr std::uint32_t NOP = 0x00000000;

constexpr std::uint32_t j(std::uint32_t target) { return j_type(0x02, target); }
constexpr std::uint32_t jal(std::uint32_t target) { return j_type(0x03, target); }
constexpr std::uint32_t jr(Reg rs) { return r_type(rs, zero, zero, 0x08); }

constexpr std::uint32_t and_(Reg rd, Reg rs, Reg rt) { return r_type(rs, rt, rd, 0x24); }
constexpr std::uint32_t or_(Reg rd, Reg rs, Reg rt) { return r_type(rs, rt, rd, 0x25); }

constexpr std::uint32_t lui(Reg rt, std::uint16_t imm) { return i_type(0x0F, zero, rt, imm); }
constexpr std::uint32_t ori(Reg rt, Reg rs, std::uint16_t imm) { return i_type(0x0D, rs, rt, imm); }
constexpr std::uint32_t andi(Reg rt, Reg rs, std::uint16_t imm) {
  return i_type(0x0C, rs, rt, imm);
}
constexpr std::uint32_t addiu(Reg rt, Reg rs, std::int16_t imm) {
  return i_type(0x09, rs, rt, low16(imm));
}

// Loads and stores: rt, offset(base).
constexpr std::uint32_t lbu(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x24, base, rt, low16(off));
}
constexpr std::uint32_t lw(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x23, base, rt, low16(off));
}
constexpr std::uint32_t sb(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x28, base, rt, low16(off));
}
constexpr std::uint32_t sh(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x29, base, rt, low16(off));
}
constexpr std::uint32_t sw(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x2B, base, rt, low16(off));
}
// The EE's 64-bit doubleword forms: $ra and argument registers are 64 bits wide there, and the
// game's own prologues save them with these.
constexpr std::uint32_t ld(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x37, base, rt, low16(off));
}
constexpr std::uint32_t sd(Reg rt, std::int16_t off, Reg base) {
  return i_type(0x3F, base, rt, low16(off));
}

// beq $rs, $zero to `target`, for an instruction placed at `at_addr`. The offset counts words
// from the delay slot.
constexpr std::uint32_t beqz(Reg rs, std::uint32_t at_addr, std::uint32_t target) {
  const auto words =
      (static_cast<std::int64_t>(target) - (static_cast<std::int64_t>(at_addr) + 4)) / 4;
  return i_type(0x04, rs, zero, low16(static_cast<std::int32_t>(words)));
}

// b `target` (beq $zero, $zero), for an instruction placed at `at_addr`.
constexpr std::uint32_t b(std::uint32_t at_addr, std::uint32_t target) {
  return beqz(zero, at_addr, target);
}

// mov.s $f<fd>, $f<fs> (COP1, single precision).
constexpr std::uint32_t mov_s(std::uint32_t fd, std::uint32_t fs) {
  return 0x11u << 26 | 0x10u << 21 | (fs & 31) << 11 | (fd & 31) << 6 | 0x06;
}

// The halves of an address for a lui/ori pair (ori does not sign-extend, so no carry fix-up).
constexpr std::uint16_t hi16(std::uint32_t addr) { return static_cast<std::uint16_t>(addr >> 16); }
constexpr std::uint16_t lo16(std::uint32_t addr) { return static_cast<std::uint16_t>(addr); }

}  // namespace hx::mips
