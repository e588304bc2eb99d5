// A release of the game as the driver sees it: its facts (key, serial, where its walls live) and
// the roles it plays, each a small interface the driver takes once when it attaches. A role the
// release lacks is null, so a caller leaves that feature off and the page lists it as missing;
// every call of a role a release has was decided by that release's map (there are no defaults
// to inherit). Roles throw on a failed read or write; the driver decides per stage what a
// failure means. All roles are called from the driver thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/memory.h"
#include "base/vec.h"

namespace hx::maps {

using Vec3 = hx::Vec3;

struct CameraPose {
  Vec3 eye;
  Vec3 target;
  friend bool operator==(const CameraPose&, const CameraPose&) = default;
};

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The engine words of a patch set that can be put back, and the sites whose word is unknown.
struct RestoreStatus {
  std::vector<std::uint32_t> restorable;
  std::vector<std::uint32_t> missing;
};

// The three action bits the driver names (the game's per-character decoded action word).
struct ActionBits {
  std::uint32_t dash = 0;
  std::uint32_t forward = 0;
  std::uint32_t fire = 0;
};

// An SCE button (active-high bit) and whether the driver may strip it from the player's input.
struct DashButton {
  std::uint16_t bit = 0;
  bool may_suppress = false;
};

struct ButtonForAction {
  std::uint16_t bit = 0;
  std::optional<std::string> name;
  bool may_suppress = false;
};

// One record of a release's item table.
struct Item {
  int slot = 0;            // record index in the table
  std::uint32_t addr = 0;  // EE address of the record
  std::uint32_t count = 0;
  int type = 0;              // item definition index
  std::optional<int> owner;  // carrier field when the map read it (character slot + 1)
};

// What a reload would do: load `weapon` from the first candidate the engine accepts.
struct ReloadPlan {
  Item weapon;
  Item ammo;  // the first candidate
  int cap = 0;
  std::vector<Item> candidates;
};

// ---- roles every release plays ----------------------------------------------------------------

// One driver frame's traffic in few messages: the frame's reads in one request at its start,
// answered from that reply; its writes queued until end_frame() sends them in one. A read the
// map could not know in advance costs one request more. When the batched read fails, each read
// of the frame it would have answered fails with its error, as that read's own call would have.
class FrameBatch {
 public:
  // `also_read` are ranges the caller reads itself through frame_memory() in the same frame.
  // False when the batched read failed (the frame's reads then fail one by one).
  virtual bool begin_frame(std::span<const hx::MemRange> also_read) = 0;
  // The memory a caller's own reads of the open frame go through; null when none is open.
  virtual hx::Memory* frame_memory() = 0;
  // The memory the release's roles read and write through outside a frame (the one it was
  // given, a recorder's or a replay's): a caller's own reads of the game go here too, so that
  // none of them passes the recording by.
  virtual hx::Memory& memory() = 0;
  // Sends the writes queued since begin_frame(); a failure propagates as a failed write does.
  virtual void end_frame() = 0;
  // Closes a frame that failed: nothing it queued is sent.
  virtual void abort_frame() = 0;
  // The game's frame counter, which advances once every game frame (menus included): from the
  // open frame's batched read, which takes it along, or read on its own when no frame is open.
  // Absent when the read failed.
  virtual std::optional<std::uint32_t> frame_counter() = 0;

 protected:
  ~FrameBatch() = default;
};

class Camera {
 public:
  // On: the engine stops writing its camera. Off: the engine's code goes back; throws
  // hx::patch::RestoreIncomplete when a site could not be written back.
  virtual void freeze_camera(bool on) = 0;
  // The sites of the camera's patch set whose engine word is unknown (a previous run died).
  virtual RestoreStatus code_restore_status() = 0;
  virtual CameraPose read_camera() = 0;
  // The bytes the engine's camera code writes each frame, as they are now: what a check that
  // the engine's camera has stopped compares.
  virtual std::vector<std::uint8_t> read_camera_source() = 0;
  // Writes eye and look point (world units); `up` is honoured where the release has one.
  virtual void write_camera(const Vec3& eye, const Vec3& target, const std::optional<Vec3>& up) = 0;
  void write_camera(const Vec3& eye, const Vec3& target) { write_camera(eye, target, {}); }
  virtual void write_fov_deg(double deg) = 0;
  virtual double read_fov_deg() = 0;
  // Horizontal projection scale.
  virtual void write_fov(double scale) = 0;
  // A side without a value is left alone.
  virtual void write_near_far(std::optional<double> near_clip, std::optional<double> far_clip) = 0;

 protected:
  ~Camera() = default;
};

// The bytes of read_camera_source() for a release whose camera source is its pose.
std::vector<std::uint8_t> pose_bytes(const CameraPose& pose);

class Player {
 public:
  virtual Vec3 player_pos() = 0;
  // Her position read from the game now, never from an open frame's snapshot: the second look
  // that confirms a suspicious value. A failed read throws.
  virtual Vec3 player_pos_now() = 0;
  // Degrees, 0 faces +z, +90 faces +x.
  virtual double player_yaw_deg() = 0;
  virtual double player_heading_deg() = 0;
  virtual void set_player_heading(double deg) = 0;
  // Tank input: forward > 0 walks on, turn > 0 turns right.
  virtual void set_move_input(double forward, double turn) = 0;
  // A failed read throws (a lost link is no answer).
  virtual bool level_ready() = 0;
  // A menu or inventory screen covers the game.
  virtual bool ui_open() = 0;

 protected:
  ~Player() = default;
};

// ---- roles a release may lack (null) ------------------------------------------------------------

// The camera block read back: whether it still holds what was last written. Without it the
// driver compares the eye it wrote with the one the game shows.
class CameraWatch {
 public:
  virtual bool camera_holds() = 0;

 protected:
  ~CameraWatch() = default;
};

// The player's pad as the game reads it, rewritten on its way in (SCE bits active-high).
class Injection {
 public:
  virtual bool start_input_shadow() = 0;
  virtual bool stop_input_shadow() = 0;
  // A bit in both masks ends up pressed; all defaults release everything. Stick bytes: 0x00
  // up or left, 0x7F centre, 0xFF down or right; a release that can only centre the stick
  // centres it for any override.
  virtual bool set_input_transform(std::uint16_t press, std::uint16_t suppress,
                                   std::optional<std::uint8_t> lx,
                                   std::optional<std::uint8_t> ly) = 0;
  bool set_input_transform(std::uint16_t press = 0, std::uint16_t suppress = 0) {
    return set_input_transform(press, suppress, std::nullopt, std::nullopt);
  }
  virtual bool input_shadow_healthy() = 0;
  virtual bool reinstall_input_shadow() = 0;
  virtual ActionBits action_bits() const = 0;
  virtual DashButton dash_button_for() = 0;
  virtual ButtonForAction button_for_action(std::uint32_t action_bits) = 0;

 protected:
  ~Injection() = default;
};

// The engine's decoded action word held from outside, and its auto-aim.
class ActionControl {
 public:
  virtual void set_virtual_hold(std::uint32_t action_bits) = 0;
  // Absent: the engine cannot say; the caller uses its aim bind's state.
  virtual std::optional<bool> is_aiming() = 0;
  virtual bool suppress_auto_aim() = 0;
  virtual void set_aim_tier(int tier) = 0;

 protected:
  ~ActionControl() = default;
};

// Her heading held against the engine's own turning.
class Steering {
 public:
  virtual void freeze_heading(bool on) = 0;
  virtual bool player_controllable(bool moving) = 0;

 protected:
  ~Steering() = default;
};

class Aim {
 public:
  virtual void free_aim(bool on) = 0;
  // Puts the free-aim patch back where the game dropped it; true when it wrote.
  virtual bool ensure_free_aim() = 0;
  // Degrees, positive up; returns the raw value written.
  virtual int set_aim_angle_deg(double deg) = 0;
  virtual bool in_aim_state() = 0;
  virtual bool busy_with_action() = 0;

 protected:
  ~Aim() = default;
};

// Walking while aiming, which the engine forbids: the driver moves her itself.
class AimStrafe {
 public:
  // Stick components in the character's frame; returns the distance moved.
  virtual double aim_move_step(double right, double forward, double dt,
                               std::optional<double> speed) = 0;
  virtual bool hold_aim_heading(bool on) = 0;
  virtual bool silence_analog(bool on) = 0;

 protected:
  ~AimStrafe() = default;
};

// The room's fixed camera angles ("cuts").
class Cuts {
 public:
  virtual int cut_count() = 0;
  virtual std::optional<int> cut_index() = 0;
  // Each cut's eye into `eyes`, keeping its entries where it can (a room whose cuts stay the
  // same allocates nothing).
  virtual void refresh_cut_eyes(std::map<int, Vec3>& eyes) = 0;
  virtual bool force_cut(int index) = 0;
  virtual bool release_cut() = 0;
  virtual std::optional<int> nearest_cut(const Vec3& eye, const std::map<int, Vec3>& eyes) = 0;
  // Without an index, the current cut.
  virtual std::optional<CameraPose> cut_pose(std::optional<int> index) = 0;

 protected:
  ~Cuts() = default;
};

// What the engine hides from a camera it does not expect: objects, walls, distant geometry,
// and the light on the characters.
class Visibility {
 public:
  virtual int show_all_objects() = 0;
  virtual int apply_object_union() = 0;
  virtual int show_hidden_objects(bool on) = 0;
  virtual bool repair_cut_applicator() = 0;
  virtual bool show_all_walls(bool on) = 0;
  virtual bool ensure_walls_shown() = 0;
  // A failed read throws (never a stand-in colour: the driver restores what it read).
  virtual Rgba read_entity_light() = 0;
  virtual bool set_entity_light(int r, int g, int b, int alpha) = 0;
  virtual bool set_cull_scale(double mult) = 0;
  virtual std::vector<double> read_cull_table() = 0;
  virtual bool restore_cull() = 0;

 protected:
  ~Visibility() = default;
};

class Reload {
 public:
  // The animated reload's code cave in or out.
  virtual bool reload_patch(bool on) = 0;
  virtual bool reload_patch_ready() = 0;
  virtual bool ensure_reload_patch() = 0;
  // Why the cave cannot go in (its RAM is in use), or nothing.
  virtual std::optional<std::string> cave_space_problem() = 0;
  virtual std::optional<ReloadPlan> find_reload() = 0;
  // The instant reload; an error message, or nothing when it loaded.
  virtual std::optional<std::string> do_reload() = 0;

 protected:
  ~Reload() = default;
};

// The roles of one release; the optional ones are null where the release lacks them.
struct Roles {
  FrameBatch* frames = nullptr;
  Camera* camera = nullptr;
  Player* player = nullptr;
  CameraWatch* camera_watch = nullptr;
  Injection* injection = nullptr;
  ActionControl* actions = nullptr;
  Steering* steering = nullptr;
  Aim* aim = nullptr;
  AimStrafe* aim_strafe = nullptr;
  Cuts* cuts = nullptr;
  Visibility* visibility = nullptr;
  Reload* reload = nullptr;
};

// The roles `map` plays: each is the map itself where its class implements that role and null
// where it does not, so what a map hands out cannot drift from what it derives from.
template <class Map>
Roles roles_of(Map& map) {
  Roles r;
  if constexpr (std::is_base_of_v<FrameBatch, Map>) r.frames = &map;
  if constexpr (std::is_base_of_v<Camera, Map>) r.camera = &map;
  if constexpr (std::is_base_of_v<Player, Map>) r.player = &map;
  if constexpr (std::is_base_of_v<CameraWatch, Map>) r.camera_watch = &map;
  if constexpr (std::is_base_of_v<Injection, Map>) r.injection = &map;
  if constexpr (std::is_base_of_v<ActionControl, Map>) r.actions = &map;
  if constexpr (std::is_base_of_v<Steering, Map>) r.steering = &map;
  if constexpr (std::is_base_of_v<Aim, Map>) r.aim = &map;
  if constexpr (std::is_base_of_v<AimStrafe, Map>) r.aim_strafe = &map;
  if constexpr (std::is_base_of_v<Cuts, Map>) r.cuts = &map;
  if constexpr (std::is_base_of_v<Visibility, Map>) r.visibility = &map;
  if constexpr (std::is_base_of_v<Reload, Map>) r.reload = &map;
  return r;
}

// The names of the optional roles `roles` lacks, as the page lists them.
std::vector<std::string> missing_roles(const Roles& roles);

// A release's facts, the one place each is stated.
struct ReleaseFacts {
  std::string_view key;            // "file1"
  std::string_view serial;         // the disc's serial, as the emulator reports it
  std::string_view display_name;   // "File #1"
  std::string_view settings_file;  // in the data folder
  // Where the pointer to the current room's collision table lives.
  std::uint32_t wall_table_ptr = 0;
  // Flag bits that mark furniture among the room's walls (0: none known).
  std::uint32_t prop_flags = 0;
};

// Every release this program drives, in the order the page lists them.
std::span<const ReleaseFacts> release_facts();
// The facts of a key or a serial; null when neither names a release.
const ReleaseFacts* find_release(std::string_view key_or_serial);

class Release {
 public:
  virtual ~Release() = default;
  virtual const ReleaseFacts& facts() const = 0;
  // Connects the link and confirms the emulator answers.
  virtual bool hook() = 0;
  // The running game's serial; "" when the emulator cannot say.
  virtual std::string game_id() = 0;
  virtual Roles roles() = 0;
};

}  // namespace hx::maps
