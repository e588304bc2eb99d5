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
#include <thread>
#include <typeinfo>

#include "driver/exit_hand_back.h"
#include "driver/state.h"
#include "driver/walls.h"
#include "patch/patcher.h"

namespace hx::driver {

namespace {

using maps::Op;

class SteadyClock final : public Clock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

constexpr double FRAME_PERIOD = 0.004;
constexpr double IDLE_SLEEP = 0.2;
constexpr double RECOVER_SLEEP = 0.4;
constexpr double MAX_DT = 0.1;
constexpr double POSITION_JUMP = 800.0;
constexpr double LOG_EVERY = 0.2;
constexpr double FROZEN_SAMPLE = 0.6;
constexpr double FROZEN_POLL = 0.04;

double horizontal(const Pos2& a, double x, double z) { return std::hypot(a.x - x, a.z - z); }

bool stop_requested() { return STOP_REQUESTED.load(); }

// ---- attach -------------------------------------------------------------------------------

void warn_unknown_originals(Run& r) {
  if (!r.has(Op::code_restore_status)) return;
  const auto missing = r.A.code_restore_status().missing;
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
  r.A.freeze_camera(true);
  if (r.has(Op::show_all_objects)) r.A.show_all_objects();
}

void start_input_shadow(Run& r) {
  if (!r.has(Op::input_shadow)) return;
  try {
    r.A.start_input_shadow();
    r.loop.shadow_on = true;
  } catch (const std::exception& e) {
    r.say("[!] input shadow unavailable: %s", e.what());
  }
}

// The camera source sampled on the run's clock (the map's own check sleeps on the wall clock,
// which a stepped clock never sees): any change while we hold it frozen means the emulator
// still runs a cached copy of the old camera code.
bool camera_holds_still(Run& r) {
  const auto first = r.A.read_camera_source();
  const auto polls = std::lround(FROZEN_SAMPLE / FROZEN_POLL);
  for (long i = 0; i < polls && !stop_requested(); ++i) {
    r.clock.sleep(FROZEN_POLL);
    if (r.A.read_camera_source() != first) return false;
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
  r.loop.orig = r.A.read_camera();
  r.cam.cam_yaw = r.A.player_yaw_deg() + 180.0;
  r.cam.pitch = 0.0;
  r.loop.last = r.loop.t_start = r.loop.last_stat_t = r.clock.now();
  print_banner(r);
}

// ---- hand-back ----------------------------------------------------------------------------

// One hand-back step: skipped when the map lacks it, its errors ignored. A map that claims an
// operation and then refuses it as missing is a broken contract, and says so.
template <class Fn>
void hand_back_step(Run& r, Op op, Fn&& fn) {
  if (!r.has(op)) return;
  try {
    fn();
  } catch (const maps::NotProvided& e) {
    r.say("[!] hand-back: %s", e.what());
  } catch (const std::exception&) {
  }
}

std::string error_type_name(const std::exception& e) {
  if (dynamic_cast<const patch::RestoreIncomplete*>(&e)) return "RestoreIncomplete";
  return typeid(e).name();
}

void hand_back(Run& r) {
  auto& A = r.A;
  if (r.input) r.input->release_capture();
  // A link lost in the last frame would fail every step below; hook() reconnects if needed.
  try {
    A.hook();
  } catch (const std::exception&) {
  }
  if (r.loop.shadow_on) hand_back_step(r, Op::input_shadow, [&] { A.stop_input_shadow(); });
  hand_back_step(r, Op::set_aim_tier, [&] { A.set_aim_tier(2); });
  if (r.scene.entity_light_orig) {
    const auto c = *r.scene.entity_light_orig;
    hand_back_step(r, Op::set_entity_light, [&] { A.set_entity_light(c.r, c.g, c.b, c.a); });
  }
  hand_back_step(r, Op::release_cut, [&] { A.release_cut(); });
  hand_back_step(r, Op::free_aim, [&] {
    if (r.aim.free_aim.may_hold(true) && r.has(Op::set_aim_angle_deg)) {
      try {
        A.set_aim_angle_deg(0.0);
      } catch (const std::exception&) {
      }
    }
    A.free_aim(false);
  });
  hand_back_step(r, Op::show_hidden_objects, [&] { A.show_hidden_objects(false); });
  hand_back_step(r, Op::restore_cull, [&] { A.restore_cull(); });
  hand_back_step(r, Op::show_all_walls, [&] { A.show_all_walls(false); });
  hand_back_step(r, Op::reload_patch, [&] { A.reload_patch(false); });
  hand_back_step(r, Op::set_virtual_hold, [&] { A.set_virtual_hold(0); });
  hand_back_step(r, Op::freeze_heading, [&] { A.freeze_heading(false); });
  std::optional<std::string> unfreeze_error;
  try {
    A.freeze_camera(false);
  } catch (const std::exception& e) {
    unfreeze_error = error_type_name(e) + ": " + e.what();
  }
  if (r.loop.orig) {
    try {
      A.write_camera(r.loop.orig->eye, r.loop.orig->target);
    } catch (const std::exception&) {
    }
  }
  std::vector<std::uint32_t> still_patched;
  hand_back_step(r, Op::code_restore_status,
                 [&] { still_patched = A.code_restore_status().missing; });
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
  const auto walls = r.cfg.cam_collision ? driver::wall_ptr() : std::nullopt;
  const hx::MemRange wall_word{walls.value_or(0), 4};
  r.loop.frame_open =
      r.A.begin_frame(walls ? std::span(&wall_word, 1) : std::span<const hx::MemRange>{});
}

// Sends the frame's writes; a failure propagates and drop_frame() forgets what they carried.
void close_frame(Run& r) {
  if (r.loop.frame_open) {
    r.loop.frame_open = false;
    r.A.end_frame();
  }
  r.ledger.commit();
}

// A frame that failed: nothing it queued is sent, and nothing it wrote is taken as landed.
void drop_frame(Run& r) {
  r.ledger.rollback();
  if (!r.loop.frame_open) return;
  r.loop.frame_open = false;
  try {
    r.A.abort_frame();
  } catch (const std::exception&) {
  }
}

// Frames end on deadlines one period apart on the run's clock, so the time a frame's work
// takes comes out of its sleep. A frame that ends more than a period late (a stall, or the
// first frame after an idle or failed one) starts a new schedule from now instead of running
// the missed frames back to back.
void pace(Run& r) {
  const double now = r.clock.now();
  double next = r.loop.next_deadline + FRAME_PERIOD;
  if (!r.loop.paced || next < now - FRAME_PERIOD) next = now + FRAME_PERIOD;
  r.loop.next_deadline = next;
  r.loop.paced = true;
  r.clock.sleep(std::max(0.0, next - now));
}

void recover_from(Run& r, const std::exception& e) {
  if (r.debug) r.say("[dbg] HICCUP: %s: %s", error_type_name(e).c_str(), e.what());
  r.clock.sleep(RECOVER_SLEEP);
  try {
    r.A.hook();
    r.A.freeze_camera(true);
  } catch (const std::exception&) {
  }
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
  stage_camera_write(r);
  stage_cut_match(r);
  r.loop.last_written = r.f.eye;
  stage_crosshair(r);
  stage_clip_planes(r);
  stage_steering(r);
  stage_debug_lines(r);
  close_frame(r);
  publish_view(r);
  pace(r);
}

void frame_loop(Run& r) {
  while (!stop_requested()) {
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
  auto& A = r.A;
  auto& w = r.ledger;
  if (r.has(Op::set_virtual_hold)) {
    w.write(r.move.vhold, 0u, [&] { A.set_virtual_hold(0); });
  }
  if (r.has(Op::freeze_heading)) {
    w.write(r.move.heading_frozen, false, [&] { A.freeze_heading(false); });
  }
  if (r.has(Op::release_cut)) {
    w.write(r.scene.cut_pin, NO_CUT, [&] {
      if (!A.release_cut()) throw std::runtime_error("cut not released");
    });
  }
  if (r.has(Op::input_shadow)) A.set_input_transform();
}

void level_found(Run& r) {
  r.loop.level_live = true;
  r.cam.follow.reset();
  r.cam.cam_yaw = r.A.player_yaw_deg() + 180.0;
  r.cam.look_off = 0.0;
  r.cam.pitch = 0.0;
  r.move.steer_yaw.reset();
  r.loop.last_written.reset();
  r.loop.last_good_pos.reset();
  r.loop.prev_ppos.reset();
  r.loop.last = r.clock.now();
  r.event("LEVEL LIVE - rig seeded from her position");
}

}  // namespace

Clock& system_clock() {
  static SteadyClock clock;
  return clock;
}

void make_process_objects() {
  system_clock();
  pine::client();
  pine::process_memory();
  invalidate_walls();  // makes the wall reader
  settings::maps_default_store();
}

std::optional<pine::Stats> hx_pine_stats() {
  try {
    const auto s = pine::stats();
    pine::reset_stats();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
  say("[evt] %7.2f  %s", clock.now() - loop.t_start, text);
}

bool Run::bind_held(const std::string& code) const {
  if (code.empty() || !input || !bind_is_readable(code, f.focused)) return false;
  try {
    return input->button_held(code);
  } catch (...) {
    return false;
  }
}

// ---- skeleton stages ------------------------------------------------------------------------

void stage_settings(Run& r) {
  auto snap = r.settings.load();
  if (snap != r.snapshot) {
    read_settings_into(*snap, r.cfg);
    r.snapshot = std::move(snap);
  }
  r.debug = r.cfg.debug_log || r.force_debug;
}

// A failed read of the level is a failed frame, never "no level": the rig keeps her orbit
// through a link fault.
bool stage_level_gate(Run& r) {
  const bool live = !r.has(Op::level_ready) || r.A.level_ready();
  if (!live) {
    if (r.loop.level_live) level_lost(r);
    release_while_idle(r);
    close_frame(r);
    publish_view(r);
    r.clock.sleep(IDLE_SLEEP);
    return false;
  }
  if (!r.loop.level_live) level_found(r);
  return true;
}

void stage_frame_time(Run& r) {
  const double now = r.clock.now();
  r.f.now = now;
  r.f.dt = std::clamp(now - r.loop.last, 0.0, MAX_DT);
  r.loop.last = now;
}

void stage_ui_open(Run& r) {
  r.f.ui_now = false;
  if (!r.has(Op::ui_open)) return;
  try {
    r.f.ui_now = r.A.ui_open();
  } catch (const std::exception&) {
  }
}

void stage_nan_guard(Run& r) {
  if (std::isnan(r.cam.cam_yaw)) r.cam.cam_yaw = r.A.player_yaw_deg() + 180.0;
  if (std::isnan(r.cam.pitch)) r.cam.pitch = 0.0;
}

void stage_position(Run& r) {
  auto p = r.A.player_pos();
  r.f.player_yaw = r.A.player_yaw_deg();
  if (r.loop.last_good_pos &&
      (p.x == 0.0 || p.z == 0.0 || horizontal(*r.loop.last_good_pos, p.x, p.z) > POSITION_JUMP)) {
    p = r.A.player_pos_now();  // a torn read comes back once; the game says what it holds
  }
  r.f.px = p.x;
  r.f.py = p.y;
  r.f.pz = p.z;
  r.loop.last_good_pos = Pos2{p.x, p.z};
  if (r.debug && r.loop.prev_ppos && horizontal(*r.loop.prev_ppos, p.x, p.z) > POSITION_JUMP) {
    r.event("ROOM/CUT JUMP        pos=(%6.0f,%6.0f)", p.x, p.z);
  }
  r.loop.prev_ppos = Pos2{p.x, p.z};
}

void stage_door_hold(Run& r) {
  const bool holds_op = r.has(Op::camera_holds);
  if (!r.cfg.door_hold || !(holds_op || r.loop.last_written)) return;
  bool diverged;
  if (holds_op) {
    diverged = !r.A.camera_holds();
  } else {
    diverged = v3dist(r.A.read_camera().eye, *r.loop.last_written) > REFREEZE_DIST;
  }
  if (!diverged) {
    r.loop.div_count = 0;
    return;
  }
  if (++r.loop.div_count < 2) return;
  freeze_and_show(r);
  r.loop.div_count = 0;
  r.event("CAM-TAKEN+REFREEZE  pos=(%6.0f,%6.0f)", r.f.px, r.f.pz);
}

void stage_debug_lines(Run& r) {
  if (!r.debug || r.f.now - r.loop.last_log < LOG_EVERY) return;
  r.loop.last_log = r.f.now;
  try {
    const auto& e = r.f.eff;
    r.say(
        "[dbg] pos=(%6.0f,%6.0f) face=%6.1f move=%s base=%6.1f cam=%6.1f off=%+6.1f "
        "pitch=%+5.1f aim=%4.2f h=%5.1f drop=%+5.1f fov=%4.1f",
        r.f.px, r.f.pz, r.f.player_yaw, r.f.follow.moving ? "Y" : "n", r.f.follow.base_yaw,
        angwrap(r.cam.cam_yaw), r.cam.look_off, r.cam.pitch, r.aim.aim_amt, e.height, e.look_drop,
        e.fov_deg);
    if (const auto s = hx_pine_stats()) {
      const double t = std::max(0.001, r.f.now - r.loop.last_stat_t);
      r.say("[pine] %5.0f ops/s  %6.1f KB/s  (r %d  w %d)",
            static_cast<double>(s->reads + s->writes) / t,
            static_cast<double>(s->read_bytes + s->written_bytes) / t / 1024.0,
            static_cast<int>(s->reads), static_cast<int>(s->writes));
      r.loop.last_stat_t = r.f.now;
    }
  } catch (const std::exception&) {
  }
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
  const auto& walls = r.cam.walls;
  std::array<std::pair<double, int>, VIEW_WALLS> best{};
  std::size_t n = 0;
  const std::uint32_t props = r.cfg.cam_ignore_props ? driver::prop_flag() : 0u;
  for (std::size_t i = 0; i < walls.size(); ++i) {
    double d = wall_distance2(walls[i], r.f.px, r.f.pz);
    if (static_cast<int>(i) == r.f.clamp_wall) d = -1.0;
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
    out.clamped = best[k].second == r.f.clamp_wall ? 1 : 0;
    out.prop = (props & w.flags) != 0 ? 1 : 0;
  }
}

}  // namespace

void publish_view(Run& r) {
  FrameView v;
  v.frame = ++r.frames_shown;
  v.t = r.clock.now() - r.loop.t_start;
  v.live = r.loop.level_live ? 1 : 0;
  v.collision = r.cfg.cam_collision ? 1 : 0;
  v.cut_match = r.cfg.cut_match ? 1 : 0;
  if (r.loop.level_live) {
    v.player = {static_cast<float>(r.f.px), static_cast<float>(r.f.py), static_cast<float>(r.f.pz)};
    v.facing = static_cast<float>(r.f.player_yaw);
    v.cam_yaw = static_cast<float>(angwrap(r.cam.cam_yaw));
    v.pitch = static_cast<float>(r.cam.pitch);
    v.aim_amt = static_cast<float>(r.aim.aim_amt);
    v.aiming = r.f.aiming ? 1 : 0;
    v.free_aim = r.aim.free_aim.holds(true) ? 1 : 0;
    v.boom_t = static_cast<float>(r.cam.cam_t);
    v.eye = view_point(r.f.eye);
    v.look = view_point(r.f.look);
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
  r.f.clamp_wall = -1;
  r.telemetry.view.publish(v);
}

// ---- entry ----------------------------------------------------------------------------------

void run(maps::GameMap& A, input::Input* input, const RunOptions& options) {
  // A stop asked for before the run began ends it here, with nothing in the game changed.
  if (STOP_REQUESTED.exchange(false)) return;
  Clock& clock = options.clock ? *options.clock : system_clock();
  std::ostream& out = options.out ? *options.out : std::cout;
  Run r(A, input, clock, out, options.crosshair_port, options.force_debug, options.telemetry,
        options.settings);
  r.batch_frames = options.batch_frames;
  r.loop.input_loaded = r.input != nullptr;
  try {
    r.aim.socket = net::Datagram::open();
  } catch (const std::exception&) {
  }
  if (!A.hook()) throw std::runtime_error(PINE_NOT_CONNECTED);
  r.loop.t_start = r.loop.last = r.loop.last_stat_t = clock.now();
  stage_settings(r);
  warn_unknown_originals(r);
  try {
    driver::select_game(A);
  } catch (const std::exception&) {
  }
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
  hand_back(r);
  if (error) std::rethrow_exception(error);
  // This run acted on the stop: the next one starts without it.
  STOP_REQUESTED.store(false);
}

}  // namespace hx::driver
