/*
 * Turns angles, stick input and positions into camera geometry, headings and turn commands. Most
 * functions are stateless, but FollowHeading and HeadingTurner carry state between updates, so
 * their calls must come in time order. FollowHeading smooths wrapped differences, which keeps its
 * headings from jumping at 180 degrees.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "rig/rig.h"

namespace hx::rig {

namespace {

constexpr double RAD_PER_DEG = std::numbers::pi / 180.0;

}  // namespace

double angwrap(double a) {
  // fmod keeps the sign of its dividend, so a negative remainder is lifted by one turn: -190 gives
  // -10, then 350, and returns 170.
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

double smooth_alpha(double k, double dt, double ref_dt) {
  if (k <= 0.0 || dt <= 0.0) return 0.0;
  if (k >= 1.0) return 1.0;
  // The remaining gap shrinks by a factor of 1 - k per ref_dt, so k = 0.5 over two reference steps
  // gives 1 - 0.25 = 0.75, the same as two single steps.
  return 1.0 - std::pow(1.0 - k, dt / ref_dt);
}

double decay_look(double off, double dt, double tau) {
  if (tau <= 0.0 || dt <= 0.0) return off;
  return off * std::exp(-dt / tau);
}

FreeLook release_free_look(double cam_yaw, double look_off, double dt, double tau) {
  const double off = decay_look(look_off, dt, tau);
  return {cam_yaw + (off - look_off), off};
}

EyeLook eye_and_look(double px, double py, double pz, double yaw_deg, double pitch_deg,
                     double distance, double shoulder, double height, double look_drop) {
  const double t = yaw_deg * RAD_PER_DEG;
  const double p = pitch_deg * RAD_PER_DEG;
  const double fx = std::sin(t), fz = std::cos(t);
  const double rx = fz, rz = -fx;
  const double h = distance * std::cos(p);
  EyeLook out;
  out.eye = {px + fx * h + rx * shoulder, py + height + distance * std::sin(p),
             pz + fz * h + rz * shoulder};
  out.look = {px + rx * shoulder, py + height + look_drop, pz + rz * shoulder};
  return out;
}

double view_elevation_deg(double pitch_deg, double distance, double look_drop) {
  const double p = pitch_deg * RAD_PER_DEG;
  // Height and shoulder move eye and look point alike and cancel out. Pitch 0, distance 300 and
  // look_drop -50 give about -9.5 degrees.
  return std::atan2(look_drop - distance * std::sin(p), distance * std::cos(p)) / RAD_PER_DEG;
}

Movement compute_modern_movement(double lx, double ly, double view_yaw, double player_yaw,
                                 double deadzone) {
  if (std::hypot(lx, ly) < deadzone) return {};
  // Screen-right is the view yaw minus 90 in this yaw convention, hence the negated x.
  const double stick = std::atan2(-lx, ly) / RAD_PER_DEG;
  const double desired = angwrap(view_yaw + stick);
  return {true, desired, angwrap(desired - player_yaw)};
}

void FollowHeading::reset() {
  has_pos_ = false;
  since_ = NEVER_STEPPED;
  step_yaw_.reset();
  fast_yaw_.reset();
  move_yaw_.reset();
}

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
      // since_ holds the time of earlier calls without a step, so the filters get the whole
      // interval the movement took; the cap bounds the huge value a reset leaves.
      const double span = std::min(1.0, since_ + dt);
      const double raw = std::atan2(dx, dz) / RAD_PER_DEG;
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
      // The last position stays as it was, so slow drift adds up over calls until it reaches
      // MIN_STEP.
      since_ += dt;
    }
  }

  const bool moving = since_ <= move_hold;
  if (aiming || !move_yaw_ || (!moving && input_moving)) {
    // Aiming, and turning on the spot under stick input, follow her facing.
    fast_yaw_ = player_yaw;
    move_yaw_ = player_yaw;
    step_yaw_ = player_yaw;
    return {moving || input_moving || aiming, player_yaw};
  }
  if (!moving) return {false, *move_yaw_};
  // Uses the facing stored at the last step, so turning after that step does not look like backing
  // up. Travel at 180 with a facing of 0 returns 0.
  const double s_yaw = step_yaw_.value_or(player_yaw);
  // Travelling against her facing means she is backing up: stay behind where she looks.
  if (std::fabs(angwrap(*fast_yaw_ - s_yaw)) > 135.0) return {true, angwrap(*move_yaw_ + 180.0)};
  return {true, *move_yaw_};
}

double HeadingTurner::update(double gap) {
  const double m = std::fabs(gap);
  // With the defaults a turn starts above 10 degrees and lasts until 3, so a gap of 8 gives 0 at
  // rest but 1 during a turn.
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
  // A field missing from RIG_FIELDS would keep its Rig default here instead of being blended.
  for (auto field : RIG_FIELDS) out.*field = lerp(hip.*field, aim.*field, t);
  return out;
}

}  // namespace hx::rig
