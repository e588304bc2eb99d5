/*
 * Supplies the base behaviour of a game map: what happens when a particular game leaves an
 * optional operation out. One table gives each such operation a name and a kind, and the default
 * bodies follow it: a fallback returns a neutral value, while a gate throws NotProvided, whose
 * message takes its name from the same table. Callers can ask provides() first, which denies
 * everything until a map overrides it. A few defaults that have no row build on other methods of
 * the map, so overriding those is enough to make them work.
 */
#include "maps/game_map.h"

#include <cstring>

#include <string>

namespace hx::maps {

namespace {

constexpr OpKind gate = OpKind::gate;
constexpr OpKind fallback = OpKind::fallback;

}  // namespace

// A row's kind and the default body further down have to agree: gate rows go with bodies that
// throw, fallback rows with bodies that return a value. Nothing checks this at build time, so a
// new operation needs both parts changed together.
const std::vector<OpInfo>& optional_ops() {
  // Never destroyed: a hand-back at exit may still read it.
  static const auto& ops = *new const std::vector<OpInfo>{
      {Op::expected_game_id, "EXPECTED_GAME_ID", fallback},
      {Op::not_ported, "NOT_PORTED", fallback},
      {Op::code_restore_status, "code_restore_status", gate},
      {Op::camera_holds, "camera_holds", gate},
      {Op::read_fov_deg, "read_fov_deg", fallback},
      {Op::player_heading_deg, "player_heading_deg", fallback},
      {Op::set_player_heading, "set_player_heading", gate},
      {Op::set_move_input, "set_move_input", gate},
      {Op::freeze_heading, "freeze_heading", gate},
      {Op::level_ready, "level_ready", fallback},
      {Op::player_controllable, "player_controllable", gate},
      {Op::ui_open, "ui_open", fallback},
      {Op::action_bits, "ACT_DASH", fallback},
      {Op::dash_button_for, "dash_button_for", fallback},
      {Op::button_for_action, "button_for_action", fallback},
      {Op::input_shadow, "start_input_shadow", gate},
      {Op::input_shadow_healthy, "input_shadow_healthy", fallback},
      {Op::reinstall_input_shadow, "reinstall_input_shadow", gate},
      {Op::silence_analog, "silence_analog", gate},
      {Op::set_virtual_hold, "set_virtual_hold", gate},
      {Op::is_aiming, "is_aiming", fallback},
      {Op::suppress_auto_aim, "suppress_auto_aim", fallback},
      {Op::set_aim_tier, "set_aim_tier", gate},
      {Op::free_aim, "free_aim", gate},
      {Op::ensure_free_aim, "ensure_free_aim", fallback},
      {Op::set_aim_angle_deg, "set_aim_angle_deg", gate},
      {Op::aim_move_step, "aim_move_step", gate},
      {Op::hold_aim_heading, "hold_aim_heading", gate},
      {Op::in_aim_state, "in_aim_state", fallback},
      {Op::busy_with_action, "busy_with_action", fallback},
      {Op::cut_matching, "cut_count", gate},
      {Op::nearest_cut, "nearest_cut", gate},
      {Op::release_cut, "release_cut", gate},
      {Op::cut_pose, "cut_pose", fallback},
      {Op::show_all_objects, "show_all_objects", fallback},
      {Op::apply_object_union, "apply_object_union", gate},
      {Op::show_hidden_objects, "show_hidden_objects", gate},
      {Op::repair_cut_applicator, "repair_cut_applicator", fallback},
      {Op::show_all_walls, "show_all_walls", gate},
      {Op::ensure_walls_shown, "ensure_walls_shown", fallback},
      {Op::read_entity_light, "read_entity_light", gate},
      {Op::set_entity_light, "set_entity_light", gate},
      {Op::set_cull_scale, "set_cull_scale", gate},
      {Op::read_cull_table, "read_cull_table", fallback},
      {Op::restore_cull, "restore_cull", gate},
      {Op::reload_patch, "reload_patch", gate},
      {Op::reload_patch_ready, "reload_patch_ready", fallback},
      {Op::ensure_reload_patch, "ensure_reload_patch", fallback},
      {Op::cave_space_problem, "cave_space_problem", fallback},
      {Op::find_reload, "find_reload", fallback},
      {Op::do_reload, "do_reload", gate},
  };
  return ops;
}

// The name is the row's text and need not match the enumerator. Several methods can share one row:
// force_cut() throws with Op::cut_matching, so its error speaks of "cut_count".
std::string_view op_name(Op op) {
  for (const auto& info : optional_ops()) {
    if (info.op == op) return info.name;
  }
  // Reached only by an Op without a row. NotProvided calls this while building its message, so a
  // missing row gives a vague text and not a second failure.
  return "?";
}

OpKind op_kind(Op op) {
  for (const auto& info : optional_ops()) {
    if (info.op == op) return info.kind;
  }
  // An Op without a row counts as a gate, the stricter kind, so it is not mistaken for one that
  // has a harmless default.
  return OpKind::gate;
}

// Keeps the Op beside the text, so a handler can tell which operation was missing without parsing
// the message. For release_cut it reads "release_cut is not provided by this game map".
NotProvided::NotProvided(Op o)
    : std::logic_error(std::string(op_name(o)) + " is not provided by this game map"), op(o) {}

// The answer does not follow from which methods a map overrides: a map that implements an
// operation must also override this to report it.
bool GameMap::provides(Op) const { return false; }

// ---- defaults ------------------------------------------------------------------------------

std::string_view GameMap::expected_game_id() const { return ""; }
std::vector<std::string> GameMap::not_ported() const { return {}; }
double GameMap::read_fov_deg() { return 60.0; }
// Without a separate heading, the player's yaw stands in for it.
double GameMap::player_heading_deg() { return player_yaw_deg(); }
Vec3 GameMap::player_pos_now() { return player_pos(); }
// By default there is no frame to read from: begin_frame() reports false and frame_memory() gives
// null, which callers have to expect. Ending or aborting a frame then has nothing to undo.
bool GameMap::begin_frame(std::span<const hx::MemRange>) { return false; }
hx::Memory* GameMap::frame_memory() { return nullptr; }
void GameMap::end_frame() {}
void GameMap::abort_frame() {}
// A map that cannot tell reports the level as ready, so code waiting on this is not held up
// forever.
bool GameMap::level_ready() { return true; }
bool GameMap::ui_open() { return false; }
ActionBits GameMap::action_bits() const { return {0, 0, 0x20}; }
DashButton GameMap::dash_button_for() { return {0x2000, true}; }
ButtonForAction GameMap::button_for_action(std::uint32_t) { return {0x4000, std::nullopt, false}; }
// Reports healthy, so a map without a shadow does not prompt a reinstall, which would throw by
// default.
bool GameMap::input_shadow_healthy() { return true; }
// Empty means the map cannot tell, which is different from a definite false.
std::optional<bool> GameMap::is_aiming() { return std::nullopt; }
bool GameMap::suppress_auto_aim() { return false; }
bool GameMap::ensure_free_aim() { return false; }
bool GameMap::in_aim_state() { return false; }
bool GameMap::busy_with_action() { return false; }
// Empty says that no authored pose is available, the same answer File2Map gives for an index out
// of range.
std::optional<CameraPose> GameMap::cut_pose(std::optional<int>) { return std::nullopt; }
int GameMap::show_all_objects() { return 0; }
bool GameMap::repair_cut_applicator() { return false; }
bool GameMap::ensure_walls_shown() { return false; }
// An empty table, so callers must check the size before they index into it.
std::vector<double> GameMap::read_cull_table() { return {}; }
bool GameMap::reload_patch_ready() { return false; }
bool GameMap::ensure_reload_patch() { return false; }
// Empty means there is no problem to report; a string would describe one.
std::optional<std::string> GameMap::cave_space_problem() { return std::nullopt; }
std::optional<ReloadPlan> GameMap::find_reload() { return std::nullopt; }

// ---- gates: a release without the feature ----------------------------------------------------

RestoreStatus GameMap::code_restore_status() { throw NotProvided(Op::code_restore_status); }
bool GameMap::camera_holds() { throw NotProvided(Op::camera_holds); }

// Packs the pose from read_camera() into 48 bytes: six doubles, eye then target, in the host's
// byte order. They are raw copies, so 0.0 and -0.0 give different bytes although they compare
// equal as numbers.
std::vector<std::uint8_t> GameMap::read_camera_source() {
  const CameraPose pose = read_camera();
  const double values[6] = {pose.eye.x,    pose.eye.y,    pose.eye.z,
                            pose.target.x, pose.target.y, pose.target.z};
  std::vector<std::uint8_t> bytes(sizeof values);
  std::memcpy(bytes.data(), values, sizeof values);
  return bytes;
}
void GameMap::set_player_heading(double) { throw NotProvided(Op::set_player_heading); }
void GameMap::set_move_input(double, double) { throw NotProvided(Op::set_move_input); }
void GameMap::freeze_heading(bool) { throw NotProvided(Op::freeze_heading); }
bool GameMap::player_controllable(bool) { throw NotProvided(Op::player_controllable); }
// Starting, stopping and setting the transform share one Op, so a map that reports input_shadow
// has to implement all three. Reinstalling has an Op of its own.
bool GameMap::start_input_shadow() { throw NotProvided(Op::input_shadow); }
bool GameMap::stop_input_shadow() { throw NotProvided(Op::input_shadow); }
bool GameMap::set_input_transform(std::uint16_t, std::uint16_t, std::optional<std::uint8_t>,
                                  std::optional<std::uint8_t>) {
  throw NotProvided(Op::input_shadow);
}
bool GameMap::reinstall_input_shadow() { throw NotProvided(Op::reinstall_input_shadow); }
bool GameMap::silence_analog(bool) { throw NotProvided(Op::silence_analog); }
void GameMap::set_virtual_hold(std::uint32_t) { throw NotProvided(Op::set_virtual_hold); }
void GameMap::set_aim_tier(int) { throw NotProvided(Op::set_aim_tier); }
void GameMap::free_aim(bool) { throw NotProvided(Op::free_aim); }
int GameMap::set_aim_angle_deg(double) { throw NotProvided(Op::set_aim_angle_deg); }
double GameMap::aim_move_step(double, double, double, std::optional<double>) {
  throw NotProvided(Op::aim_move_step);
}
bool GameMap::hold_aim_heading(bool) { throw NotProvided(Op::hold_aim_heading); }
// The count, the current index, the eyes and forcing a cut all stand under cut_matching and are
// provided together. nearest_cut and release_cut have their own Ops and must be asked about
// separately.
int GameMap::cut_count() { throw NotProvided(Op::cut_matching); }
std::optional<int> GameMap::cut_index() { throw NotProvided(Op::cut_matching); }
std::map<int, Vec3> GameMap::cut_eyes() { throw NotProvided(Op::cut_matching); }
// Goes through cut_eyes(), so a map that overrides only that one gets a working refresh, though it
// builds a new map on each call. If cut_eyes() throws, the caller's table is left unchanged.
void GameMap::refresh_cut_eyes(std::map<int, Vec3>& eyes) { eyes = cut_eyes(); }
bool GameMap::force_cut(int) { throw NotProvided(Op::cut_matching); }
std::optional<int> GameMap::nearest_cut(const Vec3&, const std::map<int, Vec3>&) {
  throw NotProvided(Op::nearest_cut);
}
bool GameMap::release_cut() { throw NotProvided(Op::release_cut); }
int GameMap::apply_object_union() { throw NotProvided(Op::apply_object_union); }
int GameMap::show_hidden_objects(bool) { throw NotProvided(Op::show_hidden_objects); }
bool GameMap::show_all_walls(bool) { throw NotProvided(Op::show_all_walls); }
Rgba GameMap::read_entity_light() { throw NotProvided(Op::read_entity_light); }
bool GameMap::set_entity_light(int, int, int, int) { throw NotProvided(Op::set_entity_light); }
// Scaling and restoring are separate Ops, so a map reporting one does not thereby promise the
// other.
bool GameMap::set_cull_scale(double) { throw NotProvided(Op::set_cull_scale); }
bool GameMap::restore_cull() { throw NotProvided(Op::restore_cull); }
bool GameMap::reload_patch(bool) { throw NotProvided(Op::reload_patch); }
std::optional<std::string> GameMap::do_reload() { throw NotProvided(Op::do_reload); }

}  // namespace hx::maps
