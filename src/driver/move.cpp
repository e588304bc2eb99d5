// Movement: the move axes, the injection block that builds the frame's pressed and stripped
// buttons (sprint here, reload and aim in their own files), the steering decision, and the
// heading freeze and steering of the character toward the camera.
#include <algorithm>
#include <cmath>

#include "driver/state.h"

namespace hx::driver {

namespace {

// Reads the move axes and from them settles the sprint and the heading she is turned to. The
// injection stage collects buttons to press and strip into two masks in the frame values, then
// hands both to the game in one call. Steering runs in two steps: the decision stage sets the view
// yaw and the steering flags, and the later steering stage turns her toward that yaw or gives way.
// The axes stage has to come first, since sprint and steering both read its results.
constexpr double MOVING = 0.1;
constexpr double UPKEEP_EVERY = 1.0;
constexpr std::uint8_t STICK_CENTRE = 127;

// Adds up frame time and acts once the sum passes one second: with frames of 0.25 s, the fifth
// (1.25) does the work. A patch is ensured again only while its belief says it is in place.
void injection_upkeep(Run& r) {
  auto& loop = r.loop;
  loop.shadow_check_t += r.frame.dt;
  if (loop.shadow_check_t <= UPKEEP_EVERY) return;
  // Reset before the calls below, so a check that throws waits another interval instead of failing
  // every frame.
  loop.shadow_check_t = 0.0;
  maps::Injection& injection = *r.roles.injection;
  if (!injection.input_shadow_healthy()) {
    injection.reinstall_input_shadow();
    r.say("[*] input shadow re-installed (save-state load?)");
  }
  if (r.aim.free_aim.holds(true)) r.roles.aim->ensure_free_aim();
  if (r.scene.walls_shown.holds(true)) r.roles.visibility->ensure_walls_shown();
  if (r.reload.patched.holds(true)) r.roles.reload->ensure_reload_patch();
}

// Pushes `steer_yaw` toward `target` at the turn speed and writes it when she is not already
// facing it.
void steer_heading(Run& r, double target) {
  auto& m = r.move;
  if (!m.steer_yaw) m.steer_yaw = r.player.player_heading_deg();
  // At 165 degrees a second and a frame of 0.02 s the step is 3.3 degrees. The floor of 1.0 keeps
  // a zero or negative setting from stopping the turn or upsetting the clamp's bounds.
  const double step = std::max(1.0, r.cfg.turn_speed) * r.frame.dt;
  // The difference is wrapped before it is clamped, so she turns the short way: from 170 toward
  // -170 it is 20, not -340, and one step of 3.3 gives 173.3.
  m.steer_yaw = angwrap(*m.steer_yaw + std::clamp(angwrap(target - *m.steer_yaw), -step, step));
  // A failed read of her heading writes the step anyway: a write too many costs nothing.
  double live = *m.steer_yaw;
  r.tolerate("heading read", [&] { live = r.player.player_heading_deg(); });
  if (std::abs(angwrap(*m.steer_yaw - live)) >= HEADING_EPS) {
    r.player.set_player_heading(*m.steer_yaw);
  }
}

void drop_steering(Run& r) {
  r.frame.steering = false;
  r.move.steer_yaw.reset();
}

// True means steering must give way this frame. Without a steering role, only aiming and an open
// UI can hold it back.
bool steering_guarded(Run& r) {
  const auto& f = r.frame;
  if ((f.aiming || f.aiming_now) && !f.aim_steer) return true;
  if (f.ui_now) return true;
  maps::Steering* steering = r.roles.steering;
  if (!steering) return false;
  bool controllable = true;  // unknown: she is taken as free to steer
  r.tolerate("control check",
             [&] { controllable = steering->player_controllable(f.input_moving); });
  return !controllable;
}

void apply_heading_freeze(Run& r) {
  maps::Steering* steering = r.roles.steering;
  if (!steering) return;
  const bool wanted = r.frame.steering && r.cfg.own_turn;
  r.tolerate("heading hold", [&] {
    r.ledger.write(r.move.heading_frozen, wanted, [&] { steering->freeze_heading(wanted); });
  });
}

}  // namespace

void stage_move_axes(Run& r) {
  auto& f = r.frame;
  f.lx = f.ly = 0.0;
  if (r.input) {
    const auto axes = read_move_axes(*r.input, f.pad_slot, f.kbm && f.focused);
    f.lx = axes.lx;
    f.ly = axes.ly;
  }
  // Each axis is tested alone and strictly, so a push of 0.09 on both does not count as moving.
  f.input_moving = std::abs(f.lx) > MOVING || std::abs(f.ly) > MOVING;
}

void stage_injection(Run& r) {
  if (!r.loop.shadow_on) return;
  auto& f = r.frame;
  r.tolerate("button injection", [&] {
    injection_upkeep(r);
    // The parts below only OR bits in, so both masks must start empty.
    f.press = f.suppress = 0;
    if (!r.player.ui_open()) {
      inject_sprint(r);
      inject_reload(r);
      inject_fire_and_aim(r);
    }
    inject_aim_release(r);
    // Read after inject_reload, which may have just raised or cleared the flag.
    f.centre_stick = r.reload.reload_drops_aim;
    const auto stick = f.centre_stick ? std::optional<std::uint8_t>(STICK_CENTRE) : std::nullopt;
    r.roles.injection->set_input_transform(f.press, f.suppress, stick, stick);
  });
}

void inject_sprint(Run& r) {
  auto& f = r.frame;
  auto& m = r.move;
  const auto& code = r.cfg.sprint_button;
  const std::uint16_t dash = r.roles.injection->dash_button_for().bit;
  if (!code.empty() && dash != 0 && !f.ui_now) f.suppress |= dash;
  const bool held = r.bind_held(code);
  if (r.cfg.sprint_toggle) {
    // Only the press edge flips the toggle. Pressed while standing still, it stays on until she
    // moves; pressed in the frame she stops, the next line turns it off again.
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
    if (r.roles.actions) {
      const auto bits = r.roles.injection->action_bits();
      hold = bits.dash | bits.forward;
    }
  }
  if (auto* actions = r.roles.actions) {
    // A hold of zero goes through the ledger too, which is how an earlier hold is released.
    r.ledger.write(m.vhold, hold, [&] { actions->set_virtual_hold(hold); });
  }
}

void stage_steering_decision(Run& r) {
  auto& f = r.frame;
  const auto& s = r.cfg;
  f.behind = s.follow_dir >= 0 ? 180.0 : 0.0;
  f.view_yaw = angwrap(r.cam.cam_yaw - f.behind);
  f.aim_steer = (f.aiming || f.aiming_now) && s.modern_aim && !f.ui_now;
  f.steering = s.turn_to_camera != TurnMode::off || f.aim_steer;
}

void stage_steering(Run& r) {
  auto& f = r.frame;
  apply_heading_freeze(r);
  if (f.steering && steering_guarded(r)) drop_steering(r);
  // Forgetting the steered yaw makes the next push start from her live heading, not from a stale
  // one.
  if (!f.steering) {
    r.move.steer_yaw.reset();
    return;
  }
  r.tolerate("steering", [&] {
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
    if (pushing) {
      steer_heading(r, target);
    } else {
      r.move.steer_yaw.reset();
    }
  });
}

}  // namespace hx::driver
