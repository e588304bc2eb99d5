// File 2 controls and input injection: the control-type button table, the action masks and the
// virtual hold that the two input-processor caves OR into the held mask, the pad shadow with its
// copier, the gun's elevation and aim zone, and the auto-aim lock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/le.h"
#include "maps/file2/map.h"
#include "patch/patcher.h"

namespace hx::maps::f2 {

namespace {

constexpr auto COPIER_PERIOD = std::chrono::milliseconds(5);
constexpr auto COPIER_BACKOFF = std::chrono::milliseconds(50);
constexpr std::uint32_t STICK_X_OFF = 4, kStickYOff = 5;

std::string wrong_build(std::uint32_t found) {
  char text[96];
  std::snprintf(text, sizeof text, "pad pointer holds 0x%08X, expected 0x%08X - wrong build?",
                static_cast<unsigned>(found), static_cast<unsigned>(PAD_BLOCK));
  return text;
}

}  // namespace

// ---- buttons and actions -----------------------------------------------------------------------

ButtonForAction File2Map::button_for_action(std::uint32_t action, std::optional<int> control_type) {
  // Asked every frame by the driver (the dash and fire buttons): the record's masks go on the
  // stack, not into a table keyed by name.
  static_assert(BTN_MAP_STRIDE == 4 * BTN_SOURCE_NAMES.size());
  if (!control_type) control_type = control_type_index();
  std::array<std::uint32_t, BTN_SOURCE_NAMES.size()> masks{};
  if (!read_button_masks(io_, BTN_MAP_TABLE, control_type, masks)) return {0, std::nullopt, false};
  return first_button_for(masks, BTN_SOURCE_NAMES, BTN_SAFE_TO_SUPPRESS, action);
}

void File2Map::set_virtual_hold(std::uint32_t bits) { io_.write_u32(VBTN_SCRATCH, bits); }

bool File2Map::clear_action_prev(std::uint32_t bits) {
  try {
    const std::uint32_t prev = io_.read_u32(ACT_PREV);
    if ((prev & bits) == 0) return false;
    io_.write_u32(ACT_PREV, prev & ~bits);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void File2Map::set_action_bits(std::uint32_t held, std::uint32_t pressed) {
  const auto add = [this](std::uint32_t addr, std::uint32_t bits) {
    if (bits == 0) return;
    const std::uint32_t now = io_.read_u32(addr);
    if ((now & bits) != bits) io_.write_u32(addr, now | bits);
  };
  for (int round = 0; round < ACTION_ROUNDS; ++round) {
    add(ACT_HELD, held);
    add(ACT_PRESSED, pressed);
  }
}

void File2Map::raw_press_bits(std::uint16_t bits) {
  for (auto addr : RAW_PAD) {
    io_.write_u16(addr, static_cast<std::uint16_t>(io_.read_u16(addr) & ~bits));
  }
}

// ---- pad shadow --------------------------------------------------------------------------------

void compose_pad(std::span<std::uint8_t> block, const InputTransform& t) {
  for (auto off : PAD_BTN_OFFS) {
    if (off + kStickYOff >= block.size()) continue;
    std::uint8_t* rec = block.data() + off;
    if (t.press != 0 || t.suppress != 0) {
      // Active-low: a set bit releases, a cleared bit presses; press goes last and wins.
      const auto word = static_cast<std::uint16_t>((le::u16(rec) | t.suppress) & ~t.press);
      const auto b = le::bytes16(word);
      rec[0] = b[0];
      rec[1] = b[1];
    }
    if (t.lx) rec[STICK_X_OFF] = *t.lx;
    if (t.ly) rec[kStickYOff] = *t.ly;
  }
}

hx::RoundInput round_input_of(const InputTransform& t) {
  const auto press = le::bytes16(t.press), suppress = le::bytes16(t.suppress);
  return {press[0],
          press[1],
          suppress[0],
          suppress[1],
          static_cast<std::uint8_t>(t.lx.has_value()),
          t.lx.value_or(0),
          static_cast<std::uint8_t>(t.ly.has_value()),
          t.ly.value_or(0)};
}

InputTransform transform_of(const hx::RoundInput& input) {
  InputTransform t;
  t.press = le::u16(input.data());
  t.suppress = le::u16(input.data() + 2);
  if (input[4] != 0) t.lx = input[5];
  if (input[6] != 0) t.ly = input[7];
  return t;
}

bool File2Map::start_input_shadow() {
  if (copier_running()) return true;
  const std::uint32_t ptr = io_.read_u32(PAD_PTR);
  // The shadow is accepted too: a run that died without stopping leaves the pointer there.
  if (ptr != PAD_BLOCK && ptr != PAD_SHADOW) throw std::runtime_error(wrong_build(ptr));
  // Primed first, so the game never reads an empty block.
  io_.write(PAD_SHADOW, io_.read(PAD_BLOCK, PAD_SHADOW_SIZE));
  stop_copier();  // rounds of an earlier run whose stop failed
  {
    std::lock_guard lock(mu_);
    transform_ = InputTransform{};
    running_ = true;
  }
  pacer_.start(*this, {COPIER_PERIOD, COPIER_BACKOFF});
  try {
    io_.write_u32(PAD_PTR, PAD_SHADOW);
  } catch (...) {
    stop_copier();
    throw;
  }
  return true;
}

bool File2Map::stop_input_shadow() {
  const bool was_running = copier_running();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  bool restore_needed = was_running;
  if (!restore_needed) {
    // A run that died (or was killed) between the pointer write and its stop left the game
    // reading a block nobody fills any more.
    try {
      restore_needed = io_.read_u32(PAD_PTR) == PAD_SHADOW;
    } catch (const std::exception&) {
      restore_needed = false;  // no link to restore through
    }
  }
  struct Joiner {
    File2Map* self;
    ~Joiner() { self->stop_copier(); }
  } join{this};
  if (restore_needed) io_.write_u32(PAD_PTR, PAD_BLOCK);
  return was_running;
}

void File2Map::stop_copier() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  pacer_.stop();
}

bool File2Map::copier_running() const {
  std::lock_guard lock(mu_);
  return running_;
}

hx::RoundInput File2Map::round_input() {
  std::lock_guard lock(mu_);
  return round_input_of(transform_);
}

bool File2Map::run_round(const hx::RoundInput& input) noexcept {
  try {
    io_.read_from_game(PAD_BLOCK, copier_block_);
    compose_pad(copier_block_, transform_of(input));
    io_.write_to_game(PAD_SHADOW, copier_block_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool File2Map::input_shadow_healthy() {
  try {
    return io_.read_u32(PAD_PTR) == PAD_SHADOW;
  } catch (const std::exception&) {
    return true;  // a PINE hiccup is no reason to reinstall
  }
}

bool File2Map::reinstall_input_shadow() {
  io_.write(PAD_SHADOW, io_.read_array<PAD_SHADOW_SIZE>(PAD_BLOCK));
  io_.write_u32(PAD_PTR, PAD_SHADOW);
  return true;
}

bool File2Map::set_input_transform(std::uint16_t press, std::uint16_t suppress,
                                   std::optional<std::uint8_t> lx, std::optional<std::uint8_t> ly) {
  const InputTransform t{press, suppress, lx, ly};
  pacer_.input_set(round_input_of(t));
  std::lock_guard lock(mu_);
  transform_ = t;
  return running_;
}

InputTransform File2Map::input_transform() const {
  std::lock_guard lock(mu_);
  return transform_;
}

// ---- aim ---------------------------------------------------------------------------------------

void File2Map::set_aim_tier(int tier) {
  io_.write_u8(AIM_ZONE, static_cast<std::uint8_t>(tier & 0xFF));
}

std::optional<bool> File2Map::is_aiming() {
  try {
    return (io_.read_u32(ACT_HELD) & ACT_AIM) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

int File2Map::set_aim_angle_deg(double deg) {
  const double raw = std::nearbyint(deg * AIM_ANGLE_PER_DEG);
  const int v = static_cast<int>(std::clamp(raw, double{-AIM_ANGLE_MAX}, double{AIM_ANGLE_MAX}));
  io_.write_u16(AIM_ANGLE, static_cast<std::uint16_t>(v));
  return v;
}

double File2Map::read_aim_angle_deg() { return io_.read_s16(AIM_ANGLE) / AIM_ANGLE_PER_DEG; }

void File2Map::free_aim(bool on) { freeaim_->apply(on); }

bool File2Map::ensure_free_aim() { return freeaim_->ensure_applied(30); }

bool File2Map::wants_free_aim() const { return freeaim_->wants_applied(); }

RestoreStatus File2Map::free_aim_restore_status() { return restore_status_of(*freeaim_); }

std::optional<int> File2Map::auto_aim_target() {
  try {
    return io_.read_s8(AUTOAIM_TARGET);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool File2Map::auto_aim_locked() {
  const auto t = auto_aim_target();
  return t && *t != -1;
}

bool File2Map::suppress_auto_aim() {
  const auto t = auto_aim_target();
  if (!t || *t == -1) return false;
  try {
    io_.write_u8(AUTOAIM_TARGET, AUTOAIM_NONE);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace hx::maps::f2
