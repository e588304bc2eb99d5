// File 1 controls and input injection: the SCE button vocabulary, the control-type button table,
// the virtual-button cave in the game's button mapper, and the aiming support (free gun
// elevation, walking while aiming, aim and action state).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "base/le.h"
#include "maps/file1/map.h"
#include "patch/cave.h"
#include "patch/patcher.h"

namespace hx::maps::f1 {

namespace {

// Past this many failed mask or flag writes the injection path counts as broken.
constexpr int MAX_INJECTION_ERRORS = 50;

std::array<std::uint8_t, 12> scratch_bytes(std::uint32_t press_src, std::uint32_t suppress_src,
                                           std::uint32_t silence) {
  std::array<std::uint8_t, 12> b{};
  le::put32(b.data(), press_src);
  le::put32(b.data() + 4, ~suppress_src);
  le::put32(b.data() + 8, silence);
  return b;
}

}  // namespace

// ---- buttons and actions -----------------------------------------------------------------------

ButtonForAction File1Map::button_for_action(std::uint32_t action, std::optional<int> control_type) {
  // Asked every frame by the driver: the record's masks go on the stack, not into a table.
  static_assert(BTN_MAP_STRIDE == 4 * BTN_MAP_SOURCES.size());
  if (!control_type) control_type = control_type_index();
  std::array<std::uint32_t, BTN_MAP_SOURCES.size()> masks{};
  if (!read_button_masks(io_, BTN_MAP_TABLE, control_type, masks)) return {0, std::nullopt, false};
  return first_button_for(masks, BTN_MAP_SOURCES, BTN_SAFE_TO_SUPPRESS, action);
}

std::uint32_t File1Map::action_held(int slot) {
  try {
    return read_u32(char_base(slot) + ACT_HELD_OFF);
  } catch (const std::exception&) {
    return 0;
  }
}

std::uint32_t File1Map::action_pressed(int slot) {
  try {
    return read_u32(char_base(slot) + ACT_PRESSED_OFF);
  } catch (const std::exception&) {
    return 0;
  }
}

bool File1Map::is_ai_driven(int slot) {
  try {
    return read_u8(char_base(slot) + AI_GATE_OFF) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<int> File1Map::local_slot() {
  for (int slot = 0; slot < CHAR_SLOTS; ++slot) {
    try {
      const auto b = read(char_base(slot) + POS_OFF, 12);
      const bool placed = le::f32(b.data()) != 0.0f || le::f32(b.data() + 8) != 0.0f;
      if (placed && read_u8(char_base(slot) + AI_GATE_OFF) == 0) return slot;
    } catch (const std::exception&) {
      continue;  // an unreadable slot is skipped
    }
  }
  return std::nullopt;
}

std::uint32_t File1Map::raw_press_bits() {
  try {
    return read_u32(RAW_BTN_WORD);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- injection ---------------------------------------------------------------------------------

bool File1Map::vbtn_install(bool on) {
  if (!on) {
    patch::Cave(*vbtn_, VBTN_HOOK, VBTN_HOOK_WORD).remove();
    return true;
  }
  // The keep mask must be all ones before the hook goes in: a cave that ANDed with a zero mask
  // would swallow every button.
  write(VBTN_SCRATCH, scratch_bytes(0, 0, 0));
  seed_zero_originals(*vbtn_, VBTN_CAVE, VBTN_CAVE_WORDS);
  vbtn_->apply(true);
  return true;
}

bool File1Map::ensure_vbtn() { return vbtn_->ensure_applied(30); }

bool File1Map::start_input_shadow() {
  if (inj_.installed) return true;
  try {
    vbtn_install(true);
  } catch (const std::exception&) {
    ++inj_.errors;
    return false;
  }
  inj_ = Injection{};
  inj_.masks.learn({0, 0});
  inj_.installed = true;
  return true;
}

bool File1Map::stop_input_shadow() {
  if (!inj_.installed) return false;
  // Masks first, so a cave still running during the removal applies nothing stale.
  int errors = inj_.errors;
  try {
    write(VBTN_SCRATCH, scratch_bytes(0, 0, 0));
  } catch (const std::exception&) {
    ++errors;  // the cave comes out next all the same, hook first
  }
  try {
    vbtn_install(false);
  } catch (const std::exception&) {
    ++errors;
  }
  inj_ = Injection{};
  inj_.errors = errors;
  return true;
}

bool File1Map::write_masks(std::uint32_t press_src, std::uint32_t suppress_src) {
  // Both masks in one write, so the cave never runs with a new press and an old keep mask.
  std::array<std::uint8_t, 8> b{};
  le::put32(b.data(), press_src);
  le::put32(b.data() + 4, ~suppress_src);
  try {
    io_.ledger().write(inj_.masks, {press_src, suppress_src}, [&] { write(VBTN_SCRATCH, b); });
  } catch (const std::exception&) {
    ++inj_.errors;
    return false;
  }
  return true;
}

bool File1Map::set_input_transform(std::uint16_t press, std::uint16_t suppress,
                                   std::optional<std::uint8_t> lx, std::optional<std::uint8_t> ly) {
  // The cave can only centre the stick, so any override centres it.
  inj_.want_centre = lx.has_value() || ly.has_value();
  sync_silence();
  const auto p = sce_to_src(press);
  const auto s = sce_to_src(suppress);
  inj_.want_press_src = p;
  inj_.want_suppress_src = s;
  if (!write_masks(p, s)) return false;
  return inj_.installed;
}

bool File1Map::silence_analog(bool on) {
  inj_.want_silence = on;
  return sync_silence();
}

bool File1Map::sync_silence() {
  const std::uint32_t v = inj_.want_silence || inj_.want_centre ? 1 : 0;
  try {
    io_.ledger().write(inj_.silence, v, [&] { write_u32(VBTN_SILENCE, v); });
  } catch (const std::exception&) {
    ++inj_.errors;
    return false;
  }
  return true;
}

bool File1Map::analog_silenced() const { return inj_.silence.holds(1u); }

int File1Map::injection_errors() const { return inj_.errors; }

bool File1Map::vbtn_in_ram() {
  try {
    if (read_u32(VBTN_HOOK) != VBTN_HOOK_WORD) return false;
    if (read_u32(VBTN_CAVE) != vbtn_cave()[0]) return false;
    const auto b = io_.read_array<12>(VBTN_SCRATCH);
    const auto masks = std::pair(le::u32(b.data()), ~le::u32(b.data() + 4));
    if (!inj_.masks.may_hold(masks)) return false;
    if (!inj_.silence.may_hold(le::u32(b.data() + 8))) return false;
    return true;
  } catch (const std::exception&) {
    // A PINE hiccup is no reason to reinstall.
    return true;
  }
}

bool File1Map::input_shadow_healthy() {
  if (!inj_.installed || inj_.errors >= MAX_INJECTION_ERRORS) return false;
  // A save-state load puts back RAM from before the install (the game's own mapper word at the
  // hook, zero scratch words) or from another moment of a run (other masks), while the map
  // still believes the cave is in.
  return vbtn_in_ram();
}

bool File1Map::reinstall_input_shadow() {
  try {
    const std::uint32_t silence = inj_.want_silence || inj_.want_centre ? 1 : 0;
    // The wanted masks go back first: scratch words restored from a save state may hold a zero
    // keep mask, which would swallow every button the moment the hook is live again.
    inj_.masks.forget();
    inj_.silence.forget();
    io_.ledger().write(inj_.silence, silence, [&] {
      write(VBTN_SCRATCH, scratch_bytes(inj_.want_press_src, inj_.want_suppress_src, silence));
    });
    // The scratch write above carries the masks too: their belief rides on the same message.
    io_.ledger().write(inj_.masks, {inj_.want_press_src, inj_.want_suppress_src}, [] {});
    if (read_u32(VBTN_HOOK) != VBTN_HOOK_WORD || read_u32(VBTN_CAVE) != vbtn_cave()[0]) {
      seed_zero_originals(*vbtn_, VBTN_CAVE, VBTN_CAVE_WORDS);
      vbtn_->apply(true);
    }
  } catch (const std::exception&) {
    ++inj_.errors;
    inj_.masks.forget();
    inj_.silence.forget();
    return false;
  }
  inj_.installed = true;
  inj_.errors = 0;
  return true;
}

bool File1Map::injection_live(std::chrono::nanoseconds timeout) {
  if (!inj_.installed) return false;
  const auto fire = button_for_action(ACT_FIRE, std::nullopt);
  if (fire.bit == 0) return false;
  const auto press = inj_.want_press_src;
  const auto suppress = inj_.want_suppress_src;
  bool live = false;
  try {
    set_input_transform(fire.bit, 0, std::nullopt, std::nullopt);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // The mapper runs only during play, so held bits are the one sound witness: the frame
    // counter keeps going on menus too.
    while (clock::now() < deadline) {
      if (action_held(0) & ACT_FIRE) {
        live = true;
        break;
      }
    }
  } catch (const std::exception&) {
    live = false;  // a link that fails is no proof of a live cave
  }
  set_input_transform(src_to_sce(press), src_to_sce(suppress), std::nullopt, std::nullopt);
  return live;
}

// ---- aim ---------------------------------------------------------------------------------------

double File1Map::read_aim_angle_deg(int slot) {
  try {
    return read_s16(char_base(slot) + AIM_ANGLE_OFF) / AIM_ANGLE_PER_DEG;
  } catch (const std::exception&) {
    return 0.0;
  }
}

int File1Map::set_aim_angle_deg(double deg, int slot) {
  const double raw = std::nearbyint(deg * AIM_ANGLE_PER_DEG);
  const int v = static_cast<int>(std::clamp(raw, double{-AIM_ANGLE_MAX}, double{AIM_ANGLE_MAX}));
  write(char_base(slot) + AIM_ANGLE_OFF, le::bytes16(static_cast<std::uint16_t>(v)));
  return v;
}

void File1Map::free_aim(bool on) { freeaim_->apply(on); }

bool File1Map::wants_free_aim() const { return freeaim_->wants_applied(); }

bool File1Map::ensure_free_aim() { return freeaim_->ensure_applied(30); }

double File1Map::aim_move_step(double right, double forward, double dt, int slot,
                               std::optional<double> speed) {
  right = std::clamp(right, -1.0, 1.0);
  forward = std::clamp(forward, -1.0, 1.0);
  if (right == 0.0 && forward == 0.0) return 0.0;
  const double len = std::hypot(right, forward);
  if (len > 1.0) {
    right /= len;
    forward /= len;
  }
  // Heading and position are read without the neutral fallbacks: a failed read must not turn
  // into a step from the origin or in a made-up direction.
  const double yaw =
      read_s16(char_base(slot) + HEADING_OFF) * 2.0 * std::numbers::pi / HEADING_UNITS;
  const double fx = std::sin(yaw), fz = std::cos(yaw);
  const double rx = -std::cos(yaw), rz = std::sin(yaw);
  const double step = speed.value_or(AIM_STRAFE_SPEED) * dt;
  const double dx = (rx * right + fx * forward) * step;
  const double dz = (rz * right + fz * forward) * step;
  const auto b = read(char_base(slot) + POS_OFF, 12);
  set_player_pos(le::f32(b.data()) + dx, le::f32(b.data() + 4), le::f32(b.data() + 8) + dz, slot);
  return std::hypot(dx, dz);
}

double File1Map::strafe_step(double direction, double dt, int slot, std::optional<double> speed) {
  return aim_move_step(direction, 0.0, dt, slot, speed);
}

bool File1Map::in_aim_state(int slot) {
  try {
    return read_u8(char_base(slot) + ACT_STANCE_OFF) == STANCE_AIMING;
  } catch (const std::exception&) {
    return false;
  }
}

bool File1Map::busy_with_action(int slot) {
  try {
    return read_u8(char_base(slot) + ACT_SUBSTATE_OFF) == SUBSTATE_ACTION;
  } catch (const std::exception&) {
    return false;
  }
}

bool File1Map::hold_aim_heading(bool on, int slot) {
  if (!on) {
    aim_heading_latch_.reset();
    return false;
  }
  const std::uint32_t addr = char_base(slot) + HEADING_OFF;
  std::int16_t live = 0;
  try {
    live = read_s16(addr);
  } catch (const std::exception&) {
    return false;
  }
  if (!aim_heading_latch_) {
    aim_heading_latch_ = live;
    return false;
  }
  if (live == *aim_heading_latch_) return false;
  try {
    write(addr, le::bytes16(static_cast<std::uint16_t>(*aim_heading_latch_)));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool File1Map::aim_heading_locked() const { return aim_heading_latch_.has_value(); }

}  // namespace hx::maps::f1
