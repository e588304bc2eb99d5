// Movement: the move axes, the injection block that builds the frame's pressed and stripped
// buttons (sprint here, reload and aim in their own files), the steering decision, and the
// heading freeze and steering of the character toward the camera.
#include <algorithm>
#include <cmath>

#include "driver/state.h"

namespace hx::driver {

namespace {

using maps::Op;

constexpr double MOVING = 0.1;
constexpr double UPKEEP_EVERY = 1.0;
constexpr std::uint8_t STICK_CENTRE = 127;

template <class Fn>
void if_provided(Run& r, Op op, Fn&& fn) {
  if (r.has(op)) fn();
}

void injection_upkeep(Run& r) {
  auto& loop = r.loop;
  loop.shadow_check_t += r.f.dt;
  if (loop.shadow_check_t <= UPKEEP_EVERY) return;
  loop.shadow_check_t = 0.0;
  auto& A = r.A;
  if (r.has(Op::input_shadow_healthy) && !A.input_shadow_healthy() &&
      r.has(Op::reinstall_input_shadow)) {
    A.reinstall_input_shadow();
    r.say("[*] input shadow re-installed (save-state load?)");
  }
  if (r.aim.free_aim.holds(true)) {
    if_provided(r, Op::ensure_free_aim, [&] { A.ensure_free_aim(); });
  }
  if (r.scene.walls_shown.holds(true)) {
    if_provided(r, Op::ensure_walls_shown, [&] { A.ensure_walls_shown(); });
  }
  if (r.reload.patched.holds(true)) {
    if_provided(r, Op::ensure_reload_patch, [&] { A.ensure_reload_patch(); });
  }
}

// Pushes `steer_yaw` toward `target` at the turn speed and writes it when she is not already
// facing it.
void steer_heading(Run& r, double target) {
  auto& m = r.move;
  if (!m.steer_yaw) m.steer_yaw = r.A.player_heading_deg();
  const double step = std::max(1.0, r.cfg.turn_speed) * r.f.dt;
  m.steer_yaw = angwrap(*m.steer_yaw + std::clamp(angwrap(target - *m.steer_yaw), -step, step));
  double live = *m.steer_yaw;
  try {
    live = r.A.player_heading_deg();
  } catch (const std::exception&) {
  }
  if (std::abs(angwrap(*m.steer_yaw - live)) >= HEADING_EPS) r.A.set_player_heading(*m.steer_yaw);
}

void steer_tank(Run& r, bool pushing, double target) {
  auto& turner = r.move.turner;
  turner.deadzone = std::max(1.0, r.cfg.turn_deadzone);
  if (!pushing) target = r.f.player_yaw;
  const double gap = angwrap(target - r.f.player_yaw);
  const double turn = turner.update(gap);
  const bool forward = pushing && r.cfg.turn_to_camera != TurnMode::always && std::abs(gap) < 90.0;
  r.A.set_move_input(forward ? 1.0 : 0.0, turn);
}

void drop_steering(Run& r) {
  r.f.steering = false;
  r.move.steer_yaw.reset();
}

bool steering_guarded(Run& r) {
  const auto& f = r.f;
  if ((f.aiming || f.aiming_now) && !f.aim_steer) return true;
  if (f.ui_now) return true;
  if (!r.has(Op::player_controllable)) return false;
  try {
    return !r.A.player_controllable(f.input_moving);
  } catch (const std::exception&) {
    return false;
  }
}

void apply_heading_freeze(Run& r) {
  if (!r.has(Op::freeze_heading)) return;
  const bool wanted = r.f.steering && r.has(Op::set_player_heading) && r.cfg.own_turn;
  try {
    r.ledger.write(r.move.heading_frozen, wanted, [&] { r.A.freeze_heading(wanted); });
  } catch (const std::exception&) {
  }
}

}  // namespace

void stage_move_axes(Run& r) {
  auto& f = r.f;
  f.lx = f.ly = 0.0;
  if (r.input) {
    const auto axes = read_move_axes(*r.input, f.pad_slot, f.kbm && f.focused);
    f.lx = axes.lx;
    f.ly = axes.ly;
  }
  f.input_moving = std::abs(f.lx) > MOVING || std::abs(f.ly) > MOVING;
}

void stage_injection(Run& r) {
  if (!r.loop.shadow_on) return;
  auto& f = r.f;
  try {
    injection_upkeep(r);
    f.press = f.suppress = 0;
    bool ui = false;
    if (r.has(Op::ui_open)) ui = r.A.ui_open();
    if (!ui) {
      inject_sprint(r);
      inject_reload(r);
      inject_fire_and_aim(r);
    }
    inject_aim_release(r);
    f.centre_stick = r.reload.reload_drops_aim;
    const auto stick = f.centre_stick ? std::optional<std::uint8_t>(STICK_CENTRE) : std::nullopt;
    r.A.set_input_transform(f.press, f.suppress, stick, stick);
  } catch (const std::exception&) {
  }
}

void inject_sprint(Run& r) {
  auto& f = r.f;
  auto& m = r.move;
  const auto& code = r.cfg.sprint_button;
  const std::uint16_t dash = r.has(Op::dash_button_for) ? r.A.dash_button_for().bit : 0x2000;
  if (!code.empty() && dash != 0 && !f.ui_now) f.suppress |= dash;
  const bool held = r.bind_held(code);
  if (r.cfg.sprint_toggle) {
    if (held && !m.prev_sprint) m.sprint_on = !m.sprint_on;
    if (m.was_moving && !f.input_moving) m.sprint_on = false;
  } else {
    m.sprint_on = held;
  }
  m.was_moving = f.input_moving;
  m.prev_sprint = held;
  std::uint32_t hold = 0;
  if (m.sprint_on && f.input_moving) {
    f.press |= dash;
    if (r.has(Op::set_virtual_hold)) {
      const auto bits = r.A.action_bits();
      hold = bits.dash | bits.forward;
    }
  }
  if (r.has(Op::set_virtual_hold)) {
    r.ledger.write(m.vhold, hold, [&] { r.A.set_virtual_hold(hold); });
  }
}

void stage_steering_decision(Run& r) {
  auto& f = r.f;
  const auto& s = r.cfg;
  f.behind = s.follow_dir >= 0 ? 180.0 : 0.0;
  f.view_yaw = angwrap(r.cam.cam_yaw - f.behind);
  const bool heading = r.has(Op::set_player_heading);
  f.aim_steer = (f.aiming || f.aiming_now) && s.modern_aim && heading && !f.ui_now;
  f.steering =
      (s.turn_to_camera != TurnMode::off || f.aim_steer) && (heading || r.has(Op::set_move_input));
}

void stage_steering(Run& r) {
  auto& f = r.f;
  apply_heading_freeze(r);
  if (f.steering && steering_guarded(r)) drop_steering(r);
  if (!f.steering) {
    r.move.steer_yaw.reset();
    return;
  }
  try {
    bool pushing;
    double target;
    if (f.aim_steer) {
      target = f.view_yaw;
      pushing = std::abs(f.rx) > 0.12 ||
                std::abs(angwrap(f.view_yaw - f.player_yaw)) > r.cfg.modern_aim_deadzone;
    } else if (r.cfg.turn_to_camera == TurnMode::always) {
      target = f.view_yaw;
      pushing = true;
    } else {
      const auto mv = compute_modern_movement(f.lx, f.ly, f.view_yaw, f.player_yaw);
      pushing = mv.active;
      target = mv.desired;
    }
    if (r.has(Op::set_player_heading)) {
      if (pushing) {
        steer_heading(r, target);
      } else {
        r.move.steer_yaw.reset();
      }
    } else {
      steer_tank(r, pushing, target);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace hx::driver
