/*
 * Computes where a third-person camera sits and looks, which way a character should head for a
 * stick push, and how axis values, bind codes and colour text become usable numbers. Angles enter
 * and leave in degrees, with yaw measured from +z towards +x, and are turned into radians only for
 * trigonometry. The geometry and parsing are stateless, while FollowHeading and HeadingTurner
 * remember earlier calls, so their answers depend on the order of updates. Malformed text produces
 * a fallback or zero instead of an exception.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "hx_camera.h"

namespace hx::camera {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal number with or without "0x", blanks around it allowed; nullopt when malformed
// or wider than 32 bits.
std::optional<std::uint32_t> parse_hex(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  // The range check after each digit keeps v within 32 bits before the next multiply, so the
  // 64-bit accumulator cannot overflow however long the text is.
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Wraps degrees into -180 up to but excluding 180: 190 becomes -170, and 180 itself becomes -180.
double angwrap(double a) {
  double m = std::fmod(a + 180.0, 360.0);
  if (m < 0.0) m += 360.0;
  // A tiny negative remainder plus 360 rounds to 360 itself, which would give +180.
  if (m >= 360.0) m -= 360.0;
  return m - 180.0;
}

double v3dist(const Vec3& p, const Vec3& q) {
  const double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Treats k as the fraction of a gap closed per ref_dt and rescales it to dt, so smoothing does not
// depend on frame rate. With k 0.5 and dt twice ref_dt it returns 0.75, the same as two half
// steps. ref_dt must be positive.
double smooth_alpha(double k, double dt, double ref_dt) {
  if (k <= 0.0 || dt <= 0.0) return 0.0;
  if (k >= 1.0) return 1.0;
  return 1.0 - std::pow(1.0 - k, dt / ref_dt);
}

double decay_look(double off, double dt, double tau) {
  if (tau <= 0.0 || dt <= 0.0) return off;
  return off * std::exp(-dt / tau);
}

// Takes from the camera yaw exactly what the offset loses, so their difference stays constant: yaw
// 100 with offset 40 decaying to 30 gives yaw 90, and both differences are 60.
FreeLook release_free_look(double cam_yaw, double look_off, double dt, double tau) {
  const double off = decay_look(look_off, dt, tau);
  return {cam_yaw + (off - look_off), off};
}

// Yaw points from the player towards the eye, so at yaw 0 the camera sits on the +z side and looks
// along -z. The shoulder shift applies equally to eye and look point, which slides the view
// sideways without rotating it.
EyeLook eye_and_look(double px, double py, double pz, double yaw_deg, double pitch_deg,
                     double distance, double shoulder, double height, double look_drop) {
  const double t = yaw_deg * kDeg;
  const double p = pitch_deg * kDeg;
  const double fx = std::sin(t), fz = std::cos(t);
  const double rx = fz, rz = -fx;
  const double h = distance * std::cos(p);
  EyeLook out;
  out.eye = {px + fx * h + rx * shoulder, py + height + distance * std::sin(p),
             pz + fz * h + rz * shoulder};
  out.look = {px + rx * shoulder, py + height + look_drop, pz + rz * shoulder};
  return out;
}

// Elevation of the line from eye to look point as eye_and_look places them; height and shoulder
// cancel out. Positive means looking up.
double view_elevation_deg(double pitch_deg, double distance, double look_drop) {
  const double p = pitch_deg * kDeg;
  return std::atan2(look_drop - distance * std::sin(p), distance * std::cos(p)) / kDeg;
}

Movement compute_modern_movement(double lx, double ly, double view_yaw, double player_yaw,
                                 double deadzone) {
  if (std::hypot(lx, ly) < deadzone) return {};
  // Screen-right is the view yaw minus 90 in this yaw convention, hence the negated x.
  const double stick = std::atan2(-lx, ly) / kDeg;
  // Full right with view yaw 0 gives -90; if the player faces 170, the remaining turn wraps from
  // -260 to 100.
  const double desired = angwrap(view_yaw + stick);
  return {true, desired, angwrap(desired - player_yaw)};
}

void FollowHeading::reset() {
  has_pos_ = false;
  since_ = kNeverStepped;
  step_yaw_.reset();
  fast_yaw_.reset();
  move_yaw_.reset();
}

// Position is re-anchored only once the displacement reaches MIN_STEP, so slow movement adds up
// over several calls until it counts as a step.
Follow FollowHeading::update(double px, double pz, double player_yaw, double dt, bool input_moving,
                             bool aiming) {
  if (!has_pos_) {
    has_pos_ = true;
    last_x_ = px;
    last_z_ = pz;
  } else {
    const double dx = px - last_x_, dz = pz - last_z_;
    const double s = std::hypot(dx, dz);
    if (s > TELEPORT) {
      // A room change or teleport: the old travel direction means nothing here.
      reset();
      has_pos_ = true;
      last_x_ = px;
      last_z_ = pz;
    } else if (s >= MIN_STEP) {
      // Smoothing covers all the time since the last accepted step, not just this frame, capped at
      // one second.
      const double span = std::min(1.0, since_ + dt);
      const double raw = std::atan2(dx, dz) / kDeg;
      // Both yaws are set and cleared together, so testing this one also guards fast_yaw_.
      if (!move_yaw_) {
        fast_yaw_ = raw;
        move_yaw_ = raw;
      } else {
        *fast_yaw_ += angwrap(raw - *fast_yaw_) * smooth_alpha(fast, span);
        *move_yaw_ += angwrap(raw - *move_yaw_) * smooth_alpha(slow, span);
      }
      last_x_ = px;
      last_z_ = pz;
      since_ = 0.0;
      step_yaw_ = player_yaw;
    } else {
      since_ += dt;
    }
  }

  // She still counts as moving for move_hold after a step, which bridges frames with too little
  // displacement.
  const bool moving = since_ <= move_hold;
  if (aiming || !move_yaw_ || (!moving && input_moving)) {
    // Aiming, and turning on the spot under stick input, follow her facing.
    fast_yaw_ = player_yaw;
    move_yaw_ = player_yaw;
    step_yaw_ = player_yaw;
    return {moving || input_moving || aiming, player_yaw};
  }
  // Standing still without input keeps the last heading. It may lie outside -180..180, because
  // smoothing adds wrapped gaps: going from 170 towards -170 heads for 190.
  if (!moving) return {false, *move_yaw_};
  // Travel is compared with her facing at the last accepted step, so turning since then does not
  // look like backing up. Travel 180 with facing 0 returns 0.
  const double s_yaw = step_yaw_.value_or(player_yaw);
  // Travelling against her facing means she is backing up: stay behind where she looks.
  if (std::fabs(angwrap(*fast_yaw_ - s_yaw)) > 135.0) return {true, angwrap(*move_yaw_ + 180.0)};
  return {true, *move_yaw_};
}

// Uses two thresholds so the turn does not flicker on and off: with deadzone 10 and settle 0.5, a
// gap of 7 keeps a turn going but does not start one.
double HeadingTurner::update(double gap) {
  const double m = std::fabs(gap);
  if (turning_ && m <= deadzone * settle) {
    turning_ = false;
  } else if (!turning_ && m > deadzone) {
    turning_ = true;
  }
  if (!turning_) return 0.0;
  return gap > 0.0 ? 1.0 : -1.0;
}

Rig blend_view(const Rig& hip, const Rig& aim, double t) {
  Rig out;
  // Only members listed in RIG_FIELDS are blended; one left out keeps its Rig default.
  for (auto field : RIG_FIELDS) out.*field = lerp(hip.*field, aim.*field, t);
  return out;
}

double _norm_axis(double v) {
  // NaN would pass through both the comparison and the clamp.
  if (std::isnan(v)) return 0.0;
  // Magnitudes above 1.5 are taken as raw 16-bit values, so 16384 becomes about 0.5, while a
  // slight overshoot such as 1.2 is just clamped to 1.
  if (std::fabs(v) > 1.5) v /= 32767.0;
  return std::clamp(v, -1.0, 1.0);
}

std::uint16_t sce_bit_for_bind(std::string_view code) {
  constexpr std::string_view kTrig = "trig:";
  constexpr std::string_view kPad = "pad:";
  if (code.starts_with(kTrig)) {
    const std::string_view side = trim(code.substr(kTrig.size()));
    return (!side.empty() && (side.front() == 'L' || side.front() == 'l')) ? SCE_L2 : SCE_R2;
  }
  if (!code.starts_with(kPad)) return 0;
  const auto mask = parse_hex(code.substr(kPad.size()));
  if (!mask) return 0;
  // The mask must equal a table entry exactly; no match gives 0, meaning no button bit.
  for (const auto& e : XI_TO_SCE) {
    if (e.xinput == *mask) return e.sce;
  }
  return 0;
}

Rgb _hex_rgb(std::string_view s, Rgb fallback) {
  s = trim(s);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  char six[6];
  if (s.size() == 3) {
    // Short form doubles each digit: "#f80" reads as ff8800, or 255, 136, 0.
    for (std::size_t i = 0; i < 3; ++i) six[2 * i] = six[2 * i + 1] = s[i];
  } else if (s.size() == 6) {
    std::copy(s.begin(), s.end(), six);
  } else {
    return fallback;
  }
  std::uint8_t bytes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit(six[2 * i]), lo = hex_digit(six[2 * i + 1]);
    if (hi < 0 || lo < 0) return fallback;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {bytes[0], bytes[1], bytes[2]};
}

// Pad and trigger binds can be read without window focus; any other non-empty code needs it.
bool bind_is_readable(std::string_view code, bool focused) {
  if (code.empty()) return false;
  if (code.starts_with("pad:") || code.starts_with("trig:")) return true;
  return focused;
}

Axes read_move_axes(input::Input& input, input::PadSlot pad_slot, bool kbm) noexcept {
  // Stick and keys are read in separate try blocks, so a failing stick read still leaves the
  // keyboard usable and nothing escapes this noexcept function.
  double lx = 0.0, ly = 0.0;
  try {
    const input::Stick s = input.lstick(pad_slot);
    lx = _norm_axis(s.x);
    ly = _norm_axis(s.y);
  } catch (...) {
    lx = ly = 0.0;
  }
  if (kbm) {
    constexpr int kW = 0x57, kS = 0x53, kA = 0x41, kD = 0x44;
    try {
      // Keys add to the stick, so opposite keys cancel out.
      if (input.kdown(kW)) ly += 1.0;
      if (input.kdown(kS)) ly -= 1.0;
      if (input.kdown(kA)) lx -= 1.0;
      if (input.kdown(kD)) lx += 1.0;
    } catch (...) {
      // Keep what was summed before the failing read.
    }
  }
  // Clamp the sum rather than hand it to _norm_axis: a stick pushed forward plus W sums to 2,
  // which _norm_axis would read as a raw 16-bit value and shrink to almost nothing.
  return {std::clamp(lx, -1.0, 1.0), std::clamp(ly, -1.0, 1.0)};
}

}  // namespace hx::camera
