// The contract between a release's game map and everything above it (the camera driver, the
// supervisor, wall collision). A map is the only code that knows a release's addresses; callers
// see camera, player, controls, scene and reload operations in the game's units and never an
// address. Operations a release may lack are listed in `Op`: a caller asks provides() first and
// either leaves the feature off (gate) or uses the value the base class returns (default).
// Maps are process-wide singletons called from the driver thread; their constants may also be
// read from the supervisor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Operations a map may lack. Gate: absent means the release has no such feature. Default:
// absent means the base class answers the tabled neutral value.
enum class Op {
  // identity and link
  expected_game_id,
  not_ported,
  code_restore_status,
  // camera
  camera_holds,
  read_fov_deg,
  // player
  player_heading_deg,
  set_player_heading,
  set_move_input,
  freeze_heading,
  level_ready,
  player_controllable,
  ui_open,
  // controls and injection
  action_bits,
  dash_button_for,
  button_for_action,
  input_shadow,  // start_input_shadow, stop_input_shadow, set_input_transform
  input_shadow_healthy,
  reinstall_input_shadow,
  silence_analog,
  set_virtual_hold,
  is_aiming,
  suppress_auto_aim,
  set_aim_tier,
  // aim
  free_aim,
  ensure_free_aim,
  set_aim_angle_deg,
  aim_move_step,
  hold_aim_heading,
  in_aim_state,
  busy_with_action,
  // scene
  cut_matching,  // cut_count, cut_index, cut_eyes, force_cut
  nearest_cut,
  release_cut,
  cut_pose,
  show_all_objects,
  apply_object_union,
  show_hidden_objects,
  repair_cut_applicator,
  show_all_walls,
  ensure_walls_shown,
  read_entity_light,
  set_entity_light,
  set_cull_scale,
  read_cull_table,
  restore_cull,
  // reload
  reload_patch,
  reload_patch_ready,
  ensure_reload_patch,
  cave_space_problem,
  find_reload,
  do_reload,
};

enum class OpKind { gate, fallback };

struct OpInfo {
  Op op;
  std::string_view name;  // as the program shows it (snake case)
  OpKind kind;
};

// Every optional operation, in declaration order.
const std::vector<OpInfo>& optional_ops();
std::string_view op_name(Op op);
OpKind op_kind(Op op);

// A gate operation called on a map that does not provide it: a caller that skipped provides().
class NotProvided : public std::logic_error {
 public:
  explicit NotProvided(Op op);
  Op op;
};

class GameMap {
 public:
  virtual ~GameMap() = default;

  // Whether the map implements `op` itself rather than answering the base class's default.
  virtual bool provides(Op op) const;

  // ---- identity and link ----
  // The release's serial ("" when the map does not declare one).
  virtual std::string_view expected_game_id() const;
  // Operations the release declares as not ported.
  virtual std::vector<std::string> not_ported() const;
  // Connects the shared PINE client and confirms it answers.
  virtual bool hook() = 0;
  // The running game's serial; "" when the emulator cannot say.
  virtual std::string game_id() = 0;
  // Gate. Over the map's main patch set; `missing` holds the sites that carry the program's
  // word while no engine word is on record (a site still holding the engine's word is not).
  virtual RestoreStatus code_restore_status();

  // ---- frame batching ----
  // A map that batches reads what a driver frame reads in one request here, answers the
  // frame's reads from that reply and queues the frame's writes until end_frame() sends them
  // in one request; a read it could not know in advance costs one request more. False (the
  // default): nothing is batched and every operation goes to the console at once. When the
  // batched read fails, each read of the frame it would have answered fails with its error, as
  // that read's own call would have failed.
  // `also_read` are ranges the caller reads itself through frame_memory() in the same frame.
  virtual bool begin_frame(std::span<const hx::MemRange> also_read);
  // The memory a caller's own reads of the open frame go through; null when none is open.
  virtual hx::Memory* frame_memory();
  // Sends the writes queued since begin_frame(); a failure propagates as a failed write does.
  virtual void end_frame();
  // Closes a frame that failed: its queued writes are sent if the link still takes them.
  virtual void abort_frame();

  // ---- camera ----
  // On: the engine stops writing its camera. Off: the engine's code goes back; throws
  // hx::patch::RestoreIncomplete when a site could not be written back.
  virtual void freeze_camera(bool on) = 0;
  // Samples the camera source for `sample_s` seconds; false at the first change.
  virtual bool is_camera_frozen(double sample_s) = 0;
  bool is_camera_frozen() { return is_camera_frozen(0.6); }
  virtual CameraPose read_camera() = 0;
  // The bytes the engine's camera code writes each frame, as they are now: what a check that
  // the engine's camera has stopped compares. By default the pose read_camera gives.
  virtual std::vector<std::uint8_t> read_camera_source();
  // Writes eye and look point (world units); `up` is honoured where the release has one.
  // Errors propagate.
  virtual void write_camera(const Vec3& eye, const Vec3& target, const std::optional<Vec3>& up) = 0;
  void write_camera(const Vec3& eye, const Vec3& target) { write_camera(eye, target, {}); }
  // Gate. True while the camera source still holds what was last written.
  virtual bool camera_holds();
  virtual void write_fov_deg(double deg) = 0;
  // Default 60.0.
  virtual double read_fov_deg();
  // Horizontal projection scale.
  virtual void write_fov(double scale) = 0;
  // A side without a value is left alone.
  virtual void write_near_far(std::optional<double> near_clip, std::optional<double> far_clip) = 0;

  // ---- player ----
  virtual Vec3 player_pos() = 0;
  // Her position read from the game now, never from an open frame's snapshot: the second look
  // that confirms a suspicious value. A failed read throws. Default: player_pos().
  virtual Vec3 player_pos_now();
  // Degrees, 0 faces +z, +90 faces +x.
  virtual double player_yaw_deg() = 0;
  // Default: player_yaw_deg().
  virtual double player_heading_deg();
  virtual void set_player_heading(double deg);               // gate
  virtual void set_move_input(double forward, double turn);  // gate
  virtual void freeze_heading(bool on);                      // gate
  virtual bool level_ready();  // default true; a failed read throws (a lost link is no answer)
  virtual bool player_controllable(bool moving);  // gate
  virtual bool ui_open();                         // default false

  // ---- controls and injection (SCE bits active-high) ----
  // Default {0, 0, 0x20}.
  virtual ActionBits action_bits() const;
  // Default {0x2000 circle, true}.
  virtual DashButton dash_button_for();
  // Default {0x4000 cross, none, false}.
  virtual ButtonForAction button_for_action(std::uint32_t action_bits);
  // Gate (input_shadow), with stop_input_shadow and set_input_transform.
  virtual bool start_input_shadow();
  virtual bool stop_input_shadow();
  // A bit in both masks ends up pressed; all defaults release everything. Stick bytes: 0x00
  // up or left, 0x7F centre, 0xFF down or right; a release that can only centre the stick
  // centres it for any override.
  virtual bool set_input_transform(std::uint16_t press, std::uint16_t suppress,
                                   std::optional<std::uint8_t> lx, std::optional<std::uint8_t> ly);
  bool set_input_transform(std::uint16_t press = 0, std::uint16_t suppress = 0) {
    return set_input_transform(press, suppress, std::nullopt, std::nullopt);
  }
  virtual bool input_shadow_healthy();                       // default true
  virtual bool reinstall_input_shadow();                     // gate
  virtual bool silence_analog(bool on);                      // gate
  virtual void set_virtual_hold(std::uint32_t action_bits);  // gate
  // Default: absent, the caller uses its aim bind's state.
  virtual std::optional<bool> is_aiming();
  virtual bool suppress_auto_aim();     // default false
  virtual void set_aim_tier(int tier);  // gate

  // ---- aim ----
  virtual void free_aim(bool on);  // gate
  virtual bool ensure_free_aim();  // default: nothing to do, false
  // Gate. Degrees, positive up; returns the raw value written.
  virtual int set_aim_angle_deg(double deg);
  // Gate. Stick components in the character's frame; returns the distance moved.
  virtual double aim_move_step(double right, double forward, double dt,
                               std::optional<double> speed);
  virtual bool hold_aim_heading(bool on);  // gate
  virtual bool in_aim_state();             // default false
  virtual bool busy_with_action();         // default false

  // ---- scene ----
  // Gate (cut_matching), with cut_index, cut_eyes and force_cut. Cut match needs this group
  // and nearest_cut both.
  virtual int cut_count();
  virtual std::optional<int> cut_index();
  virtual std::map<int, Vec3> cut_eyes();
  // cut_eyes() into `eyes`; a map that can update it in place keeps its entries, so a room
  // whose cuts stay the same allocates nothing. Default: eyes = cut_eyes().
  virtual void refresh_cut_eyes(std::map<int, Vec3>& eyes);
  virtual bool force_cut(int index);
  virtual std::optional<int> nearest_cut(const Vec3& eye, const std::map<int, Vec3>& eyes);  // gate
  virtual bool release_cut();                                                                // gate
  // Default: absent. Without an index, the current cut.
  virtual std::optional<CameraPose> cut_pose(std::optional<int> index);
  virtual int show_all_objects();            // default 0
  virtual int apply_object_union();          // gate
  virtual int show_hidden_objects(bool on);  // gate
  virtual bool repair_cut_applicator();      // default false
  virtual bool show_all_walls(bool on);      // gate
  virtual bool ensure_walls_shown();         // default false
  // Gate. A failed read throws (never a stand-in colour: the driver restores what it read).
  virtual Rgba read_entity_light();
  virtual bool set_entity_light(int r, int g, int b, int alpha);  // gate
  virtual bool set_cull_scale(double mult);                       // gate
  virtual std::vector<double> read_cull_table();                  // default empty
  virtual bool restore_cull();                                    // gate

  // ---- reload ----
  virtual bool reload_patch(bool on);                       // gate
  virtual bool reload_patch_ready();                        // default false
  virtual bool ensure_reload_patch();                       // default false
  virtual std::optional<std::string> cave_space_problem();  // default absent
  virtual std::optional<ReloadPlan> find_reload();          // default absent
  virtual std::optional<std::string> do_reload();           // gate
};

}  // namespace hx::maps
