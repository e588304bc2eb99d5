// The driver's skeleton: attach, the frame as a table of stages, the level gate, frame time,
// the position read, door hold and re-freeze, recovery from a failed frame, the hand-back and
// the console lines. The stages of look, aim, movement, reload and scene live in their own
// files and work on the same run record.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "driver/exit_hand_back.h"
#include "driver/run.h"
#include "driver/state.h"
#include "driver/telemetry.h"
#include "driver/waking_clock.h"
#include "driver/walls.h"
#include "net/socket.h"
#include "patch/patcher.h"
#include "pine/link.h"
#include "settings/store.h"

namespace hx::driver {

namespace {

constexpr double FRAME_PERIOD = 0.004;
constexpr std::chrono::milliseconds IDLE_SLEEP{200};
constexpr std::chrono::milliseconds RECOVER_SLEEP{400};
constexpr double MAX_DT = 0.1;
constexpr double POSITION_JUMP = 800.0;
constexpr double LOG_EVERY = 0.2;
constexpr std::chrono::milliseconds FROZEN_SAMPLE{600};
constexpr std::chrono::milliseconds FROZEN_POLL{40};

double horizontal(const Pos2& a, double x, double z) { return std::hypot(a.x - x, a.z - z); }

// ---- attach -------------------------------------------------------------------------------

void warn_unknown_originals(Run& r) {
  const auto missing = r.camera.code_restore_status().missing;
  if (missing.empty()) return;
  std::string list;
  char buf[16];
  for (auto addr : missing) {
    std::snprintf(buf, sizeof buf, "0x%08x", addr);
    if (!list.empty()) list += ", ";
    list += buf;
  }
  r.say("[!] the engine's camera code is already patched and we have no copy");
  r.say("    of the original instructions for: %s", list.c_str());
  r.say("    A previous run must have died without restoring them. Load a");
  r.say("    save state (or reboot the game) to bring the original code back,");
  r.say("    then start this again \xe2\x80\x94 it will capture and remember them.");
}

void freeze_and_show(Run& r) {
  r.camera.freeze_camera(true);
  if (r.roles.visibility) r.roles.visibility->show_all_objects();
}

void start_input_shadow(Run& r) {
  if (!r.roles.injection) return;
  try {
    r.roles.injection->start_input_shadow();
    r.loop.shadow_on = true;
  } catch (const std::exception& e) {
    r.say("[!] input shadow unavailable: %s", e.what());
  }
}

// The camera source sampled on the run's clock: any change while we hold it frozen means the
// emulator still runs a cached copy of the old camera code.
bool camera_holds_still(Run& r) {
  const auto first = r.camera.read_camera_source();
  const long polls = static_cast<long>(FROZEN_SAMPLE / FROZEN_POLL);
  for (long i = 0; i < polls && !r.stop_requested(); ++i) {
    r.sleep(FROZEN_POLL);
    if (r.camera.read_camera_source() != first) return false;
  }
  return true;
}

void warn_if_not_frozen(Run& r) {
  if (camera_holds_still(r)) return;
  r.say("[!] camera not fully frozen - PCSX2 kept a cached translation of");
  r.say("    the camera code. Stopping and starting the mod again usually");
  r.say("    clears it. Driving anyway; the camera may jitter until it does.");
}

void print_banner(Run& r) {
  r.say("Halvex OTS active.   [Ctrl-C] quit");
  r.say("  In-game actions are whatever the launcher's Binds panel says they are.");
  r.say("  On keyboard & mouse the pointer is hidden and pinned inside PCSX2 while");
  r.say("  this runs - the 'Free cursor' bind (C unless you changed it) is how");
  r.say("  you get it back.");
}

// Attach steps from the camera freeze on; every exit after the first of them hands back.
void attach_in_game(Run& r) {
  freeze_and_show(r);
  start_input_shadow(r);
  warn_if_not_frozen(r);
  r.loop.orig = r.camera.read_camera();
  r.cam.cam_yaw = r.player.player_yaw_deg() + 180.0;
  r.cam.pitch = 0.0;
  r.loop.last = r.loop.t_start = r.loop.last_stat_t = r.now();
  print_banner(r);
}

// ---- hand-back ----------------------------------------------------------------------------

// The hand-back, one step per role the release has, in an order that never leaves the game
// with a hook into a cave that is gone: every step is tried whatever the others did, and a
// failed one is told with what failed.
struct HandBackStep {
  const char* what;
  bool (*applies)(const Run& r);
  void (*run)(Run& r);
};

constexpr HandBackStep HAND_BACK_STEPS[] = {
    {"input shadow", [](const Run& r) { return r.roles.injection && r.loop.shadow_on; },
     [](Run& r) { r.roles.injection->stop_input_shadow(); }},
    {"auto-aim tier", [](const Run& r) { return r.roles.actions != nullptr; },
     [](Run& r) { r.roles.actions->set_aim_tier(2); }},
    {"character light",
     [](const Run& r) { return r.roles.visibility && r.scene.entity_light_orig.has_value(); },
     [](Run& r) {
       const auto c = *r.scene.entity_light_orig;
       r.roles.visibility->set_entity_light(c.r, c.g, c.b, c.a);
     }},
    {"pinned cut", [](const Run& r) { return r.roles.cuts != nullptr; },
     [](Run& r) { r.roles.cuts->release_cut(); }},
    {"gun elevation", [](const Run& r) { return r.roles.aim && r.aim.free_aim.may_hold(true); },
     [](Run& r) { r.roles.aim->set_aim_angle_deg(0.0); }},
    {"free aim", [](const Run& r) { return r.roles.aim != nullptr; },
     [](Run& r) { r.roles.aim->free_aim(false); }},
    {"hidden objects", [](const Run& r) { return r.roles.visibility != nullptr; },
     [](Run& r) { r.roles.visibility->show_hidden_objects(false); }},
    {"draw distance", [](const Run& r) { return r.roles.visibility != nullptr; },
     [](Run& r) { r.roles.visibility->restore_cull(); }},
    {"wall fix", [](const Run& r) { return r.roles.visibility != nullptr; },
     [](Run& r) { r.roles.visibility->show_all_walls(false); }},
    {"reload cave", [](const Run& r) { return r.roles.reload != nullptr; },
     [](Run& r) { r.roles.reload->reload_patch(false); }},
    {"held action", [](const Run& r) { return r.roles.actions != nullptr; },
     [](Run& r) { r.roles.actions->set_virtual_hold(0); }},
    {"heading hold", [](const Run& r) { return r.roles.steering != nullptr; },
     [](Run& r) { r.roles.steering->freeze_heading(false); }},
};

void hand_back_roles(Run& r) {
  for (const HandBackStep& step : HAND_BACK_STEPS) {
    if (!step.applies(r)) continue;
    try {
      step.run(r);
    } catch (const std::exception& e) {
      r.say("[!] hand-back: %s not restored: %s", step.what, e.what());
    }
  }
}

// What a failed camera restore is called in the console: the patcher's own failure by name.
std::string error_name(const std::exception& e) {
  if (dynamic_cast<const patch::RestoreIncomplete*>(&e)) return "RestoreIncomplete";
  return "error";
}

void hand_back(Run& r) {
  if (r.input) r.input->release_capture();
  // A link lost in the last frame would fail every step below; hook() reconnects if needed.
  r.tolerate("reconnect", [&] { r.release.hook(); });
  hand_back_roles(r);
  std::optional<std::string> unfreeze_error;
  try {
    r.camera.freeze_camera(false);
  } catch (const std::exception& e) {
    unfreeze_error = error_name(e) + ": " + e.what();
  }
  if (r.loop.orig) {
    r.tolerate("camera pose",
               [&] { r.camera.write_camera(r.loop.orig->eye, r.loop.orig->target); });
  }
  std::vector<std::uint32_t> still_patched;
  r.tolerate("camera restore status",
             [&] { still_patched = r.camera.code_restore_status().missing; });
  r.say("%s", "");
  if (unfreeze_error) {
    r.say("[!] STOPPED WITHOUT FULLY RESTORING THE ENGINE'S CAMERA CODE:");
    r.say("    %s", unfreeze_error->c_str());
    r.say("    PCSX2 may be left with no camera at all. Load a save state or");
    r.say("    reboot the game, then start and stop the driver once cleanly.");
  } else if (!still_patched.empty()) {
    r.say("stopped, but the engine's camera handlers are STILL patched");
    r.say("(no copy of their original code). Load a save state or reboot the");
    r.say("game to get the vanilla camera back.");
  } else {
    r.say("stopped; camera handed back to the engine.");
  }
}

// ---- frame ----------------------------------------------------------------------------------

// A frame is one transaction: the driver's beliefs of what the game holds (and the map's) are
// committed when the frame's messages all went through, and forgotten when one failed, so the
// next good frame writes again whatever it wants.
//
// A map that batches gathers the frame's reads in one request at its start and its writes in
// one at its end. With collision on, the room's wall pointer is read in the same request (the
// walls are read through the frame).
void open_frame(Run& r) {
  r.ledger.begin();
  if (!r.batch_frames) return;
  const hx::MemRange wall_word{r.release.facts().wall_table_ptr, 4};
  const auto sent = r.clock.now();
  r.loop.frame_open = r.frames.begin_frame(r.cfg.cam_collision ? std::span(&wall_word, 1)
                                                               : std::span<const hx::MemRange>{});
  r.loop.frame_read_at = sent + (r.clock.now() - sent) / 2;
}

// Sends the frame's writes; a failure propagates and drop_frame() forgets what they carried.
void close_frame(Run& r) {
  if (r.loop.frame_open) {
    r.loop.frame_open = false;
    r.frames.end_frame();
  }
  r.ledger.commit();
}

// A frame that failed: nothing it queued is sent, and nothing it wrote is taken as landed.
void drop_frame(Run& r) {
  r.ledger.rollback();
  r.timing.reset_motion();
  if (!r.loop.frame_open) return;
  r.loop.frame_open = false;
  r.tolerate("frame abort", [&] { r.frames.abort_frame(); });
}

// Frames end on deadlines one period apart on the run's clock, so the time a frame's work
// takes comes out of its sleep. A frame that ends more than a period late (a stall, or the
// first frame after an idle or failed one) starts a new schedule from now instead of running
// the missed frames back to back.
void pace(Run& r) {
  r.timing.frame_sent(r.clock.now());
  const double now = r.now();
  double next = r.loop.next_deadline + FRAME_PERIOD;
  if (!r.loop.paced || next < now - FRAME_PERIOD) next = now + FRAME_PERIOD;
  r.loop.next_deadline = next;
  r.loop.paced = true;
  r.sleep(hx::from_seconds(std::max(0.0, next - now)));
}

void recover_from(Run& r, const std::exception& e) {
  if (r.debug) r.say("[dbg] HICCUP: %s", e.what());
  r.sleep(RECOVER_SLEEP);
  // Tried again after the next failed frame.
  r.tolerate("reconnect", [&] {
    r.release.hook();
    r.camera.freeze_camera(true);
  });
}

void run_frame(Run& r) {
  stage_settings(r);
  open_frame(r);
  if (!stage_level_gate(r)) return;
  stage_reload_patch(r);
  stage_draw_distance(r);
  stage_object_union(r);
  stage_hidden_objects(r);
  stage_wall_fix(r);
  stage_free_aim_switch(r);
  stage_char_light(r);
  stage_frame_time(r);
  stage_shoulder_easing(r);
  stage_ui_open(r);
  stage_nan_guard(r);
  stage_look_input(r);
  stage_edge_buttons(r);
  stage_aim_state(r);
  stage_position(r);
  stage_door_hold(r);
  stage_look(r);
  stage_move_axes(r);
  stage_injection(r);
  stage_follow_filter(r);
  stage_free_look_release(r);
  stage_steering_decision(r);
  stage_follow_camera(r);
  stage_aim_snap(r);
  stage_recenter(r);
  stage_rig_blend(r);
  stage_eye_and_look(r);
  stage_eye_collision(r);
  stage_reveal(r);
  stage_time_to_game(r);
  stage_camera_write(r);
  stage_cut_match(r);
  r.loop.last_written = r.frame.eye;
  stage_crosshair(r);
  stage_clip_planes(r);
  stage_steering(r);
  stage_debug_lines(r);
  close_frame(r);
  publish_view(r);
  pace(r);
}

// A frame boundary on the run's timeline, where it has one; a timeline with no frame left ends
// the run.
void frame_boundary(Run& r, bool key = false) {
  if (r.timeline != nullptr && !r.timeline->begin_frame(key)) r.stop_seen = true;
}

void frame_loop(Run& r) {
  for (;;) {
    frame_boundary(r);
    if (r.stop_requested()) break;
    try {
      run_frame(r);
    } catch (const std::exception& e) {
      drop_frame(r);
      recover_from(r, e);
    }
  }
}

void level_lost(Run& r) {
  r.loop.level_live = false;
  r.event("NO LEVEL - idling, camera and pad handed back");
  r.scene.cut_forced.reset();
  r.scene.cut_cand.reset();
  r.loop.last_written.reset();
  r.move.steer_yaw.reset();
}

// While no level is live the game gets its pad and its cuts back: no hold, no transform, her
// heading free, no pinned cut. Stated every idle frame, written only where the game is not
// known to hold it already, so a release whose message failed goes out again.
void release_while_idle(Run& r) {
  auto& w = r.ledger;
  if (auto* actions = r.roles.actions) {
    w.write(r.move.vhold, 0u, [&] { actions->set_virtual_hold(0); });
  }
  if (auto* steering = r.roles.steering) {
    w.write(r.move.heading_frozen, false, [&] { steering->freeze_heading(false); });
  }
  if (r.roles.cuts) {
    w.write(r.scene.cut_pin, NO_CUT, [&] {
      if (!r.roles.cuts->release_cut()) throw std::runtime_error("cut not released");
    });
  }
  if (r.roles.injection) r.roles.injection->set_input_transform();
}

void level_found(Run& r) {
  r.loop.level_live = true;
  r.cam.follow.reset();
  r.cam.cam_yaw = r.player.player_yaw_deg() + 180.0;
  r.cam.look_off = 0.0;
  r.cam.pitch = 0.0;
  r.move.steer_yaw.reset();
  r.loop.last_written.reset();
  r.loop.last_good_pos.reset();
  r.loop.prev_ppos.reset();
  r.loop.last = r.now();
  r.timing.reset_motion();
  r.event("LEVEL LIVE - rig seeded from her position");
}

}  // namespace

namespace {

// The roles every release plays; a map without one is a programming error.
template <class Role>
Role& required(Role* role, const char* what) {
  if (role == nullptr) throw std::logic_error(std::string("a release without its ") + what);
  return *role;
}

}  // namespace

Run::Run(maps::Release& game, input::Input* in, Clock& clk, std::stop_token stop_token,
         std::ostream& o, std::uint16_t port, bool debug, Telemetry& tel, settings::Store& store,
         pine::Link& pine_link)
    : release(game),
      roles(game.roles()),
      camera(required(roles.camera, "camera")),
      player(required(roles.player, "player")),
      frames(required(roles.frames, "frame batching")),
      walls(frames.memory(), game.facts().wall_table_ptr, clk),
      input(in),
      clock(clk),
      stop(std::move(stop_token)),
      out(o),
      crosshair_port(port),
      force_debug(debug),
      telemetry(tel),
      settings(store),
      link(pine_link) {}

void Run::tell_once(const char* what, const char* error) {
  for (const char*& told_what : told) {
    if (told_what != nullptr && std::strcmp(told_what, what) == 0) return;
    if (told_what == nullptr) {
      told_what = what;
      say("[!] %s failed: %s", what, error);
      return;
    }
  }
  say("[!] %s failed: %s", what, error);  // more kinds than the table holds: told each time
}

void Run::say(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(n) < sizeof buf) {
    va_end(again);
    out.write(buf, n);
    telemetry.log.append(std::string_view(buf, static_cast<std::size_t>(n)));
  } else {
    // A longer line (the list of patched sites) is written whole.
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), fmt, again);
    va_end(again);
    out.write(line.data(), n);
    telemetry.log.append(std::string_view(line.data(), static_cast<std::size_t>(n)));
  }
  out.put('\n');
  out.flush();
}

void Run::event(const char* fmt, ...) {
  if (!debug) return;
  char text[400];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  say("[evt] %7.2f  %s", now() - loop.t_start, text);
}

bool Run::bind_held(const std::string& code) const {
  if (code.empty() || !input || !bind_is_readable(code, frame.focused)) return false;
  try {
    return input->button_held(code);
  } catch (...) {
    return false;
  }
}

// ---- skeleton stages ------------------------------------------------------------------------

// The settings are taken from outside like the game's memory: a recorded run notes each
// snapshot it goes by, and a replayed one goes by the noted settings from the same frame on.
void stage_settings(Run& r) {
  if (r.timeline != nullptr) {
    if (const auto text = r.timeline->recorded_settings())
      r.settings.write_text(std::string(*text));
  }
  auto snap = r.settings.load();
  if (snap != r.snapshot) {
    read_settings_into(*snap, r.cfg);
    r.snapshot = std::move(snap);
    if (r.timeline != nullptr) r.timeline->settings_changed(r.snapshot->text());
  }
  r.debug = r.cfg.debug_log || r.force_debug;
}

// A failed read of the level is a failed frame, never "no level": the rig keeps her orbit
// through a link fault.
bool stage_level_gate(Run& r) {
  const bool live = r.player.level_ready();
  if (!live) {
    if (r.loop.level_live) level_lost(r);
    release_while_idle(r);
    close_frame(r);
    publish_view(r);
    r.sleep(IDLE_SLEEP);
    return false;
  }
  if (!r.loop.level_live) level_found(r);
  return true;
}

void stage_frame_time(Run& r) {
  const double now = r.now();
  r.frame.now = now;
  r.frame.dt = std::clamp(now - r.loop.last, 0.0, MAX_DT);
  r.loop.last = now;
}

void stage_ui_open(Run& r) {
  r.frame.ui_now = false;
  r.tolerate("menu check", [&] { r.frame.ui_now = r.player.ui_open(); });
}

void stage_nan_guard(Run& r) {
  if (std::isnan(r.cam.cam_yaw)) r.cam.cam_yaw = r.player.player_yaw_deg() + 180.0;
  if (std::isnan(r.cam.pitch)) r.cam.pitch = 0.0;
}

void stage_position(Run& r) {
  auto p = r.player.player_pos();
  r.frame.player_yaw = r.player.player_yaw_deg();
  if (r.loop.last_good_pos &&
      (p.x == 0.0 || p.z == 0.0 || horizontal(*r.loop.last_good_pos, p.x, p.z) > POSITION_JUMP)) {
    p = r.player.player_pos_now();  // a torn read comes back once; the game says what it holds
  }
  r.frame.px = p.x;
  r.frame.py = p.y;
  r.frame.pz = p.z;
  r.loop.last_good_pos = Pos2{p.x, p.z};
  if (r.debug && r.loop.prev_ppos && horizontal(*r.loop.prev_ppos, p.x, p.z) > POSITION_JUMP) {
    r.event("ROOM/CUT JUMP        pos=(%6.0f,%6.0f)", p.x, p.z);
  }
  r.loop.prev_ppos = Pos2{p.x, p.z};
}

void stage_door_hold(Run& r) {
  maps::CameraWatch* watch = r.roles.camera_watch;
  if (!r.cfg.door_hold || !(watch || r.loop.last_written)) return;
  bool diverged;
  if (watch) {
    diverged = !watch->camera_holds();
  } else {
    diverged = v3dist(r.camera.read_camera().eye, *r.loop.last_written) > REFREEZE_DIST;
  }
  if (!diverged) {
    r.loop.div_count = 0;
    return;
  }
  if (++r.loop.div_count < 2) return;
  freeze_and_show(r);
  r.loop.div_count = 0;
  r.event("CAM-TAKEN+REFREEZE  pos=(%6.0f,%6.0f)", r.frame.px, r.frame.pz);
}

void stage_debug_lines(Run& r) {
  if (!r.debug || r.frame.now - r.loop.last_log < LOG_EVERY) return;
  r.loop.last_log = r.frame.now;
  const auto& e = r.frame.eff;
  r.say(
      "[dbg] pos=(%6.0f,%6.0f) face=%6.1f move=%s base=%6.1f cam=%6.1f off=%+6.1f "
      "pitch=%+5.1f aim=%4.2f h=%5.1f drop=%+5.1f fov=%4.1f",
      r.frame.px, r.frame.pz, r.frame.player_yaw, r.frame.follow.moving ? "Y" : "n",
      r.frame.follow.base_yaw, angwrap(r.cam.cam_yaw), r.cam.look_off, r.cam.pitch, r.aim.aim_amt,
      e.height, e.look_drop, e.fov_deg);
  const pine::Stats s = r.link.take_stats();
  const double t = std::max(0.001, r.frame.now - r.loop.last_stat_t);
  r.say("[pine] %5.0f ops/s  %6.1f KB/s  (r %d  w %d)", static_cast<double>(s.reads + s.writes) / t,
        static_cast<double>(s.read_bytes + s.written_bytes) / t / 1024.0, static_cast<int>(s.reads),
        static_cast<int>(s.writes));
  r.loop.last_stat_t = r.frame.now;
}

// ---- the frame's view for watchers ------------------------------------------------------------

namespace {

ViewPoint view_point(const Vec3& v) {
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

// Squared horizontal distance from (x, z) to a wall's segment.
double wall_distance2(const rig::Wall& w, double x, double z) {
  const auto& s = w.segment;
  const double dx = s.x1 - s.x0;
  const double dz = s.z1 - s.z0;
  const double len2 = dx * dx + dz * dz;
  double u = len2 > 0.0 ? ((x - s.x0) * dx + (z - s.z0) * dz) / len2 : 0.0;
  u = std::clamp(u, 0.0, 1.0);
  const double px = s.x0 + u * dx - x;
  const double pz = s.z0 + u * dz - z;
  return px * px + pz * pz;
}

// The VIEW_WALLS walls nearest her, nearest first, with the clamping one always among them.
void pick_walls(const Run& r, FrameView& v) {
  const auto& walls = r.walls.last();
  std::array<std::pair<double, int>, VIEW_WALLS> best{};
  std::size_t n = 0;
  const std::uint32_t props = r.cfg.cam_ignore_props ? r.release.facts().prop_flags : 0u;
  for (std::size_t i = 0; i < walls.size(); ++i) {
    double d = wall_distance2(walls[i], r.frame.px, r.frame.pz);
    if (static_cast<int>(i) == r.frame.clamp_wall) d = -1.0;
    if (n == VIEW_WALLS && d >= best[n - 1].first) continue;
    std::size_t at = n < VIEW_WALLS ? n++ : n - 1;
    while (at > 0 && best[at - 1].first > d) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = {d, static_cast<int>(i)};
  }
  v.wall_count = static_cast<std::uint32_t>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& w = walls[static_cast<std::size_t>(best[k].second)];
    auto& out = v.walls[k];
    out.x0 = static_cast<float>(w.segment.x0);
    out.z0 = static_cast<float>(w.segment.z0);
    out.x1 = static_cast<float>(w.segment.x1);
    out.z1 = static_cast<float>(w.segment.z1);
    out.clamped = best[k].second == r.frame.clamp_wall ? 1 : 0;
    out.prop = (props & w.flags) != 0 ? 1 : 0;
  }
}

}  // namespace

void publish_view(Run& r) {
  FrameView v;
  v.frame = ++r.frames_shown;
  v.t = r.now() - r.loop.t_start;
  v.live = r.loop.level_live ? 1 : 0;
  v.collision = r.cfg.cam_collision ? 1 : 0;
  v.cut_match = r.cfg.cut_match ? 1 : 0;
  v.game_hz = static_cast<float>(r.timing.lock().game_hz());
  v.frame_locked = r.timing.lock().locked() ? 1 : 0;
  if (r.loop.level_live) {
    v.player = {static_cast<float>(r.frame.px), static_cast<float>(r.frame.py),
                static_cast<float>(r.frame.pz)};
    v.facing = static_cast<float>(r.frame.player_yaw);
    v.cam_yaw = static_cast<float>(angwrap(r.cam.cam_yaw));
    v.pitch = static_cast<float>(r.cam.pitch);
    v.aim_amt = static_cast<float>(r.aim.aim_amt);
    v.aiming = r.frame.aiming ? 1 : 0;
    v.free_aim = r.aim.free_aim.holds(true) ? 1 : 0;
    v.boom_t = static_cast<float>(r.cam.cam_t);
    v.eye = view_point(r.frame.eye);
    v.look = view_point(r.frame.look);
    const auto& s = r.scene;
    const auto cut = s.cut_forced ? s.cut_forced : s.cut_cand;
    if (r.cfg.cut_match && cut && s.cut_eyes_cache) {
      const auto it = s.cut_eyes_cache->find(*cut);
      if (it != s.cut_eyes_cache->end()) {
        v.has_cut = 1;
        v.cut = static_cast<std::int16_t>(*cut);
        v.cut_pinned = s.cut_forced ? 1 : 0;
        v.cut_eye = view_point(it->second);
      }
    }
    if (r.cfg.cam_collision) pick_walls(r, v);
  }
  r.frame.clamp_wall = -1;
  r.telemetry.view.publish(v);
}

// ---- entry ----------------------------------------------------------------------------------

void run(maps::Release& game, input::Input* input, const RunOptions& options) {
  // A stop asked for before the run began ends it here, with nothing in the game changed.
  if (options.stop.stop_requested()) return;
  WakingClock steady(options.stop);
  Clock& clock = options.clock ? *options.clock : steady;
  std::ostream& out = options.out ? *options.out : std::cout;
  // Made before the run record that points at it, so it outlives that record.
  net::Datagram crosshair_socket;
  Run r(game, input, clock, options.stop, out, options.crosshair_port, options.force_debug,
        options.telemetry, options.settings, options.link);
  r.batch_frames = options.batch_frames;
  r.lock_frames = options.lock_to_game_frames;
  r.timeline = options.timeline;
  frame_boundary(r, true);  // the attach is frame 0
  r.loop.input_loaded = r.input != nullptr;
  r.tolerate("crosshair socket", [&] {
    crosshair_socket = net::Datagram::open();
    r.aim.socket = &crosshair_socket;
  });
  if (!r.release.hook()) throw std::runtime_error(PINE_NOT_CONNECTED);
  // Which PCSX2 the link found: the first thing to know when a player has more than one.
  if (const auto found = r.link.found()) r.say("Connected to %s.", pine::describe(*found).c_str());
  r.loop.t_start = r.loop.last = r.loop.last_stat_t = r.now();
  stage_settings(r);
  // Which game is running, asked once, so a recording of the run holds it and its report names it.
  r.release.game_id();
  warn_unknown_originals(r);
  std::exception_ptr error;
  {
    // From the first change to the game on, an exit() from inside a frame (Xlib's, say) still
    // hands back: the exit hook runs this on this thread. Disarmed before the run's own.
    ExitHandBack armed([&r] {
      drop_frame(r);
      hand_back(r);
    });
    try {
      attach_in_game(r);
      frame_loop(r);
    } catch (...) {
      error = std::current_exception();
    }
  }
  frame_boundary(r);
  hand_back(r);
  if (error) std::rethrow_exception(error);
}

}  // namespace hx::driver
