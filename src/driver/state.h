// The driver's run state and the stages of one frame. One `Run` lives for one call of run():
// the settings it reads (rebuilt only when the settings snapshot changes), the state groups of
// look, aim, movement, reload and scene, and the per-frame values that later stages of the
// same frame read. Every stage is a function of the run, called in the frame's order.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "base/belief.h"
#include "base/clock.h"
#include "driver/controls.h"
#include "driver/pacing.h"
#include "driver/walls.h"
#include "input/input.h"
#include "maps/release.h"
#include "record/recorder.h"
#include "rig/rig.h"

// Only named here: the stages that talk to them include their headers themselves, so a change
// to the settings store, the sockets or the telemetry rebuilds only those.
namespace hx::net {
class Datagram;
}
namespace hx::pine {
class Link;
}
namespace hx::settings {
class Snapshot;
class Store;
}  // namespace hx::settings

namespace hx::driver {

struct Telemetry;
using Clock = hx::Clock;

// The rig's vocabulary, which every stage of the frame speaks.
using rig::angwrap;
using rig::blend_view;
using rig::clamp_eye_to_walls;
using rig::collide_move;
using rig::compute_modern_movement;
using rig::decay_look;
using rig::eye_and_look;
using rig::EyeClamp;
using rig::EyeLook;
using rig::Follow;
using rig::FollowHeading;
using rig::FreeLook;
using rig::HeadingTurner;
using rig::lerp;
using rig::Movement;
using rig::point_in_walls;
using rig::Presets;
using rig::release_free_look;
using rig::resolve_presets;
using rig::Rig;
using rig::RIG_AIM_KEYS;
using rig::RIG_ALT_KEYS;
using rig::RIG_DEFAULTS;
using rig::RIG_FIELDS;
using rig::RIG_KEYS;
using rig::smooth_alpha;
using rig::v3dist;
using rig::view_elevation_deg;

inline constexpr double REFREEZE_DIST = 25.0;
inline constexpr int NO_CUT = -1;
inline constexpr double HEADING_EPS = 0.4;

enum class RotateMode { follow, manual };
enum class TurnMode { off, moving, always };

// The settings the frame reads, taken from one snapshot.
struct Settings {
  // loop
  bool debug_log = false;
  bool door_hold = true;
  // look and framing
  double shoulder = 50.0;
  double shoulder_swap_time = 0.18;
  bool kbm = false;
  input::PadSlot pad_slot;
  std::string recenter_button, swap_shoulder_button, switch_view_button, reveal_button,
      capture_button;
  double recenter_time = 0.25, reveal_time = 1.6;
  bool invert_pitch = false, invert_stick = false;
  double mouse_sensitivity = 0.15, aim_sensitivity = 0.55;
  double pitch_speed = 90.0, stick_speed = 140.0, pitch_min = -35.0, pitch_max = 70.0;
  double gun_pitch_max = 45.0, aim_zero_deg = -0.1;
  bool modern_aim = true, aim_pitch_lock = true;
  double follow_hold = 0.18;
  bool aim_free_look = true;
  RotateMode rotate_mode = RotateMode::follow;
  double free_look_return = 1.2;
  bool aim_follow = true;
  double aim_follow_strength = 0.3, follow_strength = 0.12;
  std::int64_t follow_dir = 1;
  double yaw_offset = 0.0;
  bool aim_snap_behind = true;
  double aim_snap_speed = 0.5;
  Presets presets, presets_alt;
  double aim_shoulder_min = 75.0, fov_scale = 0.0;
  bool cam_collision = false;
  double cam_margin = 55.0;
  bool cam_ignore_props = true;
  double cam_block_top = 25.0, cam_hold = 0.12, cam_snap = 0.0, cam_recover = 0.1;
  double near_clip = 0.0, far_clip = 0.0;
  // aim
  bool free_aim = true;
  std::string aim_button;  // as the device mode reads it
  double aim_blend_in = 0.25, aim_blend_out = 0.25;
  std::string shoot_button;
  std::optional<double> aim_strafe_speed;
  std::string crosshair_cfg;  // the "CFG ..." datagram of the crosshair style
  // movement
  std::string sprint_button;
  bool sprint_toggle = true;
  TurnMode turn_to_camera = TurnMode::off;
  bool own_turn = false;
  double turn_speed = 165.0, turn_deadzone = 10.0, modern_aim_deadzone = 12.0;
  // reload
  std::string reload_button;
  bool reload_animated = true;
  // scene
  bool cut_match = true;
  double cut_match_radius = 250.0;
  std::int64_t cut_match_max_cuts = 6;
  bool char_light = false;
  Rgb char_light_color{};
  double draw_distance = 1.0;
  bool show_room_objects = true, show_hidden_objects = false, wall_fix = true;
};

// Fills `s` from a snapshot, reusing its strings' storage.
void read_settings_into(const settings::Snapshot& snap, Settings& s);

struct Pos2 {
  double x = 0.0, z = 0.0;
};

struct LoopState {
  bool level_live = false;
  double last = 0.0;
  double t_start = 0.0;
  double last_log = 0.0;
  double last_stat_t = 0.0;
  std::optional<Pos2> last_good_pos, prev_ppos;
  std::optional<Vec3> last_written;
  int div_count = 0;
  bool shadow_on = false;
  double shadow_check_t = 0.0;
  std::optional<maps::CameraPose> orig;
  bool input_loaded = false;
  bool frame_open = false;  // the map batches this frame's traffic
  bool paced = false;       // next_deadline holds a schedule
  double next_deadline = 0.0;
  Clock::time_point frame_read_at{};  // when the batched read of the open frame was answered
  bool lock_told = false;             // the lock to the game's frames was told
  // Live frames that read the frame counter while the lock never held; -1 once it has held,
  // or once its want was told.
  int frames_unlocked = 0;
};

struct CameraState {
  double cam_yaw = 0.0, pitch = 0.0, look_off = 0.0;
  std::optional<double> shoulder_target, shoulder_sign;
  bool alt_view = false;
  double recenter_timer = 0.0, cam_t = 1.0, cam_hold_timer = 0.0, reveal_t = 1.0;
  int reveal_dir = 0;
  bool capture_on = true;
  bool prev_recenter = false, prev_swap = false, prev_switch = false, prev_capture = false,
       prev_reveal = false;
  FollowHeading follow;
};

struct AimState {
  double aim_amt = 0.0;
  bool aim_prev = false;
  // Beliefs of what the game holds: the free-aim patch, and a gun elevation back at level.
  hx::Belief<bool> free_aim{false};
  hx::Belief<bool> gun_level{true};
  std::array<char, 256> xh_sent{};
  std::size_t xh_sent_len = 0;
  bool xh_sent_known = false;
  net::Datagram* socket = nullptr;  // the run's crosshair socket; null when none could be opened
};

struct MoveState {
  bool sprint_on = false, prev_sprint = false, was_moving = false;
  // Unknown at attach: a run that died may have left its hold in the game.
  hx::Belief<std::uint32_t> vhold;
  std::optional<double> steer_yaw;
  hx::Belief<bool> heading_frozen{false};
};

struct ReloadState {
  hx::Belief<bool> patched{false};
  // The cave has no room: the instant reload serves for the rest of the run.
  bool reload_patch_failed = false;
  bool patch_warned = false;  // a failure to apply the patch was told
  bool prev_reload = false, prev_aim_bind = false, prev_move = false, reload_drops_aim = false;
  double reload_grace = 0.0;
  bool reload_pending = false;
  double reload_pending_t = 0.0;
};

struct SceneState {
  hx::Belief<double> cull_scale{1.0};
  bool cull_warned = false;
  std::optional<int> last_cut;  // absent = -1
  double last_union_t = 0.0;
  hx::Belief<bool> objall{false};
  hx::Belief<bool> walls_shown{false};
  bool objall_repaired = false;
  std::optional<maps::Rgba> entity_light_orig;
  std::optional<int> cut_forced, cut_cand;  // the cut the driver pins (its intent)
  hx::Belief<int> cut_pin{NO_CUT};          // the pin the game holds
  double cut_cand_t = 0.0;
  double pin_t = 0.0;  // when the driver last pinned a cut
  std::optional<std::map<int, Vec3>> cut_eyes_cache;
  int cut_eyes_n = -1;
  double cut_eyes_t = 0.0;
};

// Values one frame computes for its later stages.
struct FrameValues {
  double now = 0.0, dt = 0.0;
  bool ui_now = false;
  // look input
  double rx = 0.0, ry = 0.0, mdx = 0.0, mdy = 0.0;
  input::PadSlot pad_slot;
  bool kbm = false, focused = false, looking = false;
  double behind = 180.0;
  // aim
  bool aiming = false, aim_real = false, aiming_now = false;
  double aim_trim = 0.0, gun_limit = 45.0, aim_zero = -0.1;
  // player
  double px = 0.0, py = 0.0, pz = 0.0, player_yaw = 0.0;
  // movement
  double lx = 0.0, ly = 0.0;
  bool input_moving = false;
  std::uint16_t press = 0, suppress = 0;
  bool centre_stick = false;
  double view_yaw = 0.0;
  bool aim_steer = false, steering = false;
  // camera
  Follow follow;
  Rig eff;
  bool fov_written = false;
  Vec3 eye, look;
  int clamp_wall = -1;  // index in the room's walls of the one the eye was pulled in for
};

struct Run {
  Run(maps::Release& game, input::Input* in, Clock& clk, std::stop_token stop_token,
      std::ostream& o, std::uint16_t port, bool debug, Telemetry& tel, settings::Store& store,
      pine::Link& pine_link);

  maps::Release& release;
  // The release's roles, taken once: the optional ones are null where it lacks them.
  maps::Roles roles;
  maps::Camera& camera;
  maps::Player& player;
  maps::FrameBatch& frames;
  WallReader walls;     // the room's walls, through the release's pointer and memory
  input::Input* input;  // null: no input subsystem
  Clock& clock;
  std::stop_token stop;  // asked: the run ends at its next check, and sleeps no more
  std::ostream& out;
  std::uint16_t crosshair_port;
  bool force_debug;
  Telemetry& telemetry;  // the frame's view and the console lines, for watchers
  settings::Store& settings;
  pine::Link& link;  // the release's link: which emulator it found and the debug rate line
  std::uint64_t frames_shown = 0;
  bool batch_frames = true;
  bool lock_frames = true;  // the camera timed to the game's frames
  GameFrameTiming timing;

  std::shared_ptr<const settings::Snapshot> snapshot;
  Settings cfg;
  bool debug = false;

  // What the driver believes the game holds, committed when the frame's messages went through.
  hx::Ledger ledger;

  LoopState loop;
  CameraState cam;
  AimState aim;
  MoveState move;
  ReloadState reload;
  SceneState scene;
  FrameValues frame;

  // Failures a frame can live with, each told once per run.
  std::array<const char*, 32> told{};

  // Seconds on the run's clock, and sleeping on it; once a stop is asked nothing sleeps, so the
  // hand-back follows at once (the steady clock also cuts a sleep short that the stop finds).
  double now() const { return hx::seconds(clock.now()); }
  void sleep(hx::Clock::duration d) const {
    if (!stop_requested()) clock.sleep_for(d);
  }
  bool stop_requested() const {
    if (timeline == nullptr) return stop.stop_requested();
    if (!stop_seen) stop_seen = timeline->stop_seen(stop.stop_requested());
    return stop_seen;
  }
  // A recording or a replay of the run: the frame boundaries go to it and the stop checks
  // through it. Once it has said stop, or has no frame left, the run stops.
  record::Timeline* timeline = nullptr;
  mutable bool stop_seen = false;
  double since_start() const { return frame.now - loop.t_start; }
  // Prints one line (the newline is added).
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // "[evt]" line stamped with the seconds since attach, debug only.
  void event(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Whether the bind is held now and may be read (keyboard binds need the emulator in front).
  bool bind_held(const std::string& code) const;
  // Runs a step whose failure the frame can live with (the step is tried again next frame):
  // the first failure of `what` in the run is told, later ones are not. True when it ran.
  template <class Fn>
  bool tolerate(const char* what, Fn&& fn) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      tell_once(what, e.what());
      return false;
    }
  }
  void tell_once(const char* what, const char* error);
};

// ---- stages (frame order) ----
void stage_settings(Run& r);
bool stage_level_gate(Run& r);
void stage_reload_patch(Run& r);
void stage_draw_distance(Run& r);
void stage_object_union(Run& r);
void stage_hidden_objects(Run& r);
void stage_wall_fix(Run& r);
void stage_free_aim_switch(Run& r);
void stage_char_light(Run& r);
void stage_frame_time(Run& r);
void stage_shoulder_easing(Run& r);
void stage_ui_open(Run& r);
void stage_nan_guard(Run& r);
void stage_look_input(Run& r);
void stage_edge_buttons(Run& r);
void stage_aim_state(Run& r);
void stage_position(Run& r);
void stage_door_hold(Run& r);
void stage_look(Run& r);
void stage_move_axes(Run& r);
void stage_injection(Run& r);
void stage_follow_filter(Run& r);
void stage_free_look_release(Run& r);
void stage_steering_decision(Run& r);
void stage_follow_camera(Run& r);
void stage_aim_snap(Run& r);
void stage_recenter(Run& r);
void stage_rig_blend(Run& r);
void stage_eye_and_look(Run& r);
void stage_eye_collision(Run& r);
void stage_reveal(Run& r);
// The camera carried to the game's read that takes it, the game's frames learnt from its
// frame counter (see pacing.h).
void stage_time_to_game(Run& r);
void stage_camera_write(Run& r);
void stage_cut_match(Run& r);
void stage_crosshair(Run& r);
void stage_clip_planes(Run& r);
void stage_steering(Run& r);
void stage_debug_lines(Run& r);
// Publishes the frame's view (or, while no level is live, that there is none).
void publish_view(Run& r);

// Parts of the injection block, in its order.
void inject_sprint(Run& r);
void inject_reload(Run& r);
void inject_fire_and_aim(Run& r);
void inject_aim_release(Run& r);

// The gun elevation for the current pitch.
double gun_elevation(const Run& r);

}  // namespace hx::driver
