// One-button reload: keeps the animated-reload patch in the state the settings ask for, and
// turns one press of the reload bind into one reload, lowering the aim first when needed.
#include <algorithm>

#include "driver/state.h"

namespace hx::driver {

namespace {

// Runs one reload as a small state machine kept in the reload state. A press raises two flags: one
// asks for the reload, the other keeps the aim down. The request waits for the aim state to end,
// starts the reload or gives up, and the aim stays down until the action is over. Separately, a
// stage earlier in the frame applies or removes the animation patch.
constexpr double WAIT_LIMIT = 1.2;
constexpr double GRACE = 0.6;

// Only a newly begun aim or movement cancels. Aim already held when reload was pressed shows no
// edge and leaves the request alone.
void cancel_if_interrupted(Run& r) {
  auto& s = r.reload;
  const auto& f = r.frame;
  const bool by_aim = f.aiming && !s.prev_aim_bind;
  const bool by_move = f.input_moving && !s.prev_move;
  if ((by_aim || by_move) && (s.reload_drops_aim || s.reload_pending)) {
    s.reload_drops_aim = s.reload_pending = false;
    r.event("reload: cancelled by %s", by_aim ? "aim" : "movement");
  }
  s.prev_aim_bind = f.aiming;
  s.prev_move = f.input_moving;
}

// Keeps the aim down while a request is pending, then through the grace, then until the action
// ends. With frames of 0.25 s the grace runs 0.6, 0.35, 0.1, 0, and only the next call asks
// whether she is busy, so an early "not busy" cannot end the hold.
void release_hold_down(Run& r) {
  auto& s = r.reload;
  if (!s.reload_drops_aim || s.reload_pending) return;
  if (s.reload_grace > 0) {
    s.reload_grace = std::max(0.0, s.reload_grace - r.frame.dt);
    return;
  }
  if (!r.roles.aim->busy_with_action()) s.reload_drops_aim = false;
}

void request_on_press(Run& r) {
  auto& s = r.reload;
  if (!r.roles.reload) return;
  if (r.roles.aim && r.roles.aim->busy_with_action()) {
    r.event("reload: ignored, a combine is already running (+0x54B = 28)");
  } else if (!r.roles.reload->find_reload()) {
    r.event("reload: nothing to do - magazine full, or no matching ammo carried");
  } else {
    s.reload_drops_aim = s.reload_pending = true;
    s.reload_pending_t = 0.0;
  }
}

void run_pending(Run& r) {
  auto& s = r.reload;
  s.reload_pending_t += r.frame.dt;
  if (!r.roles.aim->in_aim_state()) {
    // Cleared before the attempt, so a reload that throws is not repeated every frame.
    s.reload_pending = false;
    try {
      const auto what = r.roles.reload->do_reload();
      s.reload_grace = GRACE;
      r.event("reload: %s", what ? what->c_str() : "nothing to do");
    } catch (const std::exception& e) {
      r.say("[!] reload failed: %s", e.what());
    }
  } else if (s.reload_pending_t > WAIT_LIMIT) {
    s.reload_pending = s.reload_drops_aim = false;
    r.event("reload: gave up waiting for the aim state to end");
  }
}

}  // namespace

void stage_reload_patch(Run& r) {
  auto& s = r.reload;
  if (!r.roles.reload) return;
  bool wanted = !r.cfg.reload_button.empty() && r.cfg.reload_animated && !s.reload_patch_failed;
  if (s.patched.holds(wanted)) return;
  try {
    std::optional<std::string> problem;
    if (wanted) problem = r.roles.reload->cave_space_problem();
    // A space problem counts only while the patch is not ready. Falling back also clears `wanted`,
    // which the write below captures by reference.
    if (wanted && problem && !r.roles.reload->reload_patch_ready()) {
      r.say("[!] animated reload: %s", problem->c_str());
      r.say(
          "    falling back to the instant reload (reload still works, it just skips the "
          "animation)");
      s.reload_patch_failed = true;
      wanted = false;
    }
    r.ledger.write(s.patched, wanted, [&] { r.roles.reload->reload_patch(wanted); });
    s.patch_warned = false;
  } catch (const std::exception& e) {
    // Tried again next frame (a lost link heals); told once.
    if (!s.patch_warned) r.say("[!] animated reload unavailable: %s", e.what());
    s.patch_warned = true;
  }
}

void inject_reload(Run& r) {
  auto& s = r.reload;
  const auto& code = r.cfg.reload_button;
  const bool held = r.bind_held(code);
  if (held) r.frame.suppress |= sce_bit_for_bind(code);
  cancel_if_interrupted(r);
  release_hold_down(r);
  if (held && !s.prev_reload) request_on_press(r);
  s.prev_reload = held;
  // Runs in the same frame as the press, so with no aim to lower the reload starts at once.
  if (s.reload_pending) run_pending(r);
}

}  // namespace hx::driver
