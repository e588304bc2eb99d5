// The game-map contract: a map that implements only the required operations answers the tabled
// defaults and refuses gate operations; File 1's map declares exactly the features it has.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "maps/file1/map.h"
#include "maps/game_map.h"

namespace {

using namespace hx::maps;

class Bare : public GameMap {
 public:
  bool hook() override { return true; }
  std::string game_id() override { return "SLPM-00000"; }
  void freeze_camera(bool) override {}
  bool is_camera_frozen(double) override { return true; }
  CameraPose read_camera() override { return {}; }
  void write_camera(const Vec3&, const Vec3&, const std::optional<Vec3>&) override {}
  void write_fov_deg(double) override {}
  void write_fov(double) override {}
  void write_near_far(std::optional<double>, std::optional<double>) override {}
  Vec3 player_pos() override { return {}; }
  double player_yaw_deg() override { return 33.5; }
};

TEST(GameMapContract, BareMapProvidesNothingOptional) {
  Bare map;
  for (const auto& info : optional_ops()) {
    EXPECT_FALSE(map.provides(info.op)) << info.name;
  }
}

TEST(GameMapContract, DefaultsAreTheTabledNeutralValues) {
  Bare map;
  EXPECT_EQ(map.expected_game_id(), "");
  EXPECT_TRUE(map.not_ported().empty());
  EXPECT_EQ(map.read_fov_deg(), 60.0);
  EXPECT_EQ(map.player_heading_deg(), 33.5);  // the yaw just read
  EXPECT_TRUE(map.level_ready());
  EXPECT_FALSE(map.ui_open());
  const auto act = map.action_bits();
  EXPECT_EQ(act.dash, 0u);
  EXPECT_EQ(act.forward, 0u);
  EXPECT_EQ(act.fire, 0x20u);
  const auto dash = map.dash_button_for();
  EXPECT_EQ(dash.bit, 0x2000);
  EXPECT_TRUE(dash.may_suppress);
  const auto fire = map.button_for_action(0x20);
  EXPECT_EQ(fire.bit, 0x4000);
  EXPECT_FALSE(fire.name.has_value());
  EXPECT_FALSE(fire.may_suppress);
  EXPECT_TRUE(map.input_shadow_healthy());
  EXPECT_FALSE(map.is_aiming().has_value());
  EXPECT_FALSE(map.suppress_auto_aim());
  EXPECT_FALSE(map.ensure_free_aim());
  EXPECT_FALSE(map.in_aim_state());
  EXPECT_FALSE(map.busy_with_action());
  EXPECT_FALSE(map.cut_pose(std::nullopt).has_value());
  EXPECT_EQ(map.show_all_objects(), 0);
  EXPECT_FALSE(map.repair_cut_applicator());
  EXPECT_FALSE(map.ensure_walls_shown());
  EXPECT_TRUE(map.read_cull_table().empty());
  EXPECT_FALSE(map.reload_patch_ready());
  EXPECT_FALSE(map.ensure_reload_patch());
  EXPECT_FALSE(map.cave_space_problem().has_value());
  EXPECT_FALSE(map.find_reload().has_value());
}

TEST(GameMapContract, GateOperationsOfABareMapRaiseNotProvided) {
  Bare map;
  const std::vector<std::pair<Op, std::function<void(GameMap&)>>> calls = {
      {Op::code_restore_status, [](GameMap& m) { m.code_restore_status(); }},
      {Op::camera_holds, [](GameMap& m) { m.camera_holds(); }},
      {Op::set_player_heading, [](GameMap& m) { m.set_player_heading(10); }},
      {Op::set_move_input, [](GameMap& m) { m.set_move_input(1, 0); }},
      {Op::freeze_heading, [](GameMap& m) { m.freeze_heading(true); }},
      {Op::player_controllable, [](GameMap& m) { m.player_controllable(true); }},
      {Op::input_shadow, [](GameMap& m) { m.start_input_shadow(); }},
      {Op::input_shadow, [](GameMap& m) { m.stop_input_shadow(); }},
      {Op::input_shadow, [](GameMap& m) { m.set_input_transform(); }},
      {Op::reinstall_input_shadow, [](GameMap& m) { m.reinstall_input_shadow(); }},
      {Op::silence_analog, [](GameMap& m) { m.silence_analog(true); }},
      {Op::set_virtual_hold, [](GameMap& m) { m.set_virtual_hold(0x11); }},
      {Op::set_aim_tier, [](GameMap& m) { m.set_aim_tier(2); }},
      {Op::free_aim, [](GameMap& m) { m.free_aim(true); }},
      {Op::set_aim_angle_deg, [](GameMap& m) { m.set_aim_angle_deg(5); }},
      {Op::aim_move_step, [](GameMap& m) { m.aim_move_step(1, 0, 0.1, std::nullopt); }},
      {Op::hold_aim_heading, [](GameMap& m) { m.hold_aim_heading(false); }},
      {Op::cut_matching, [](GameMap& m) { m.cut_count(); }},
      {Op::cut_matching, [](GameMap& m) { m.cut_index(); }},
      {Op::cut_matching, [](GameMap& m) { m.cut_eyes(); }},
      {Op::cut_matching, [](GameMap& m) { m.force_cut(1); }},
      {Op::nearest_cut, [](GameMap& m) { m.nearest_cut({}, {}); }},
      {Op::release_cut, [](GameMap& m) { m.release_cut(); }},
      {Op::apply_object_union, [](GameMap& m) { m.apply_object_union(); }},
      {Op::show_hidden_objects, [](GameMap& m) { m.show_hidden_objects(true); }},
      {Op::show_all_walls, [](GameMap& m) { m.show_all_walls(true); }},
      {Op::read_entity_light, [](GameMap& m) { m.read_entity_light(); }},
      {Op::set_entity_light, [](GameMap& m) { m.set_entity_light(1, 2, 3, 255); }},
      {Op::set_cull_scale, [](GameMap& m) { m.set_cull_scale(2); }},
      {Op::restore_cull, [](GameMap& m) { m.restore_cull(); }},
      {Op::reload_patch, [](GameMap& m) { m.reload_patch(true); }},
      {Op::do_reload, [](GameMap& m) { m.do_reload(); }},
  };
  std::set<Op> covered;
  for (const auto& [op, call] : calls) {
    try {
      call(map);
      ADD_FAILURE() << op_name(op) << " did not raise";
    } catch (const NotProvided& e) {
      EXPECT_EQ(e.op, op) << op_name(op);
      EXPECT_NE(std::string(e.what()).find(op_name(op)), std::string::npos);
    }
    covered.insert(op);
  }
  // Every gate the contract lists refuses on a map without it.
  for (const auto& info : optional_ops()) {
    if (info.kind == OpKind::gate) {
      EXPECT_TRUE(covered.count(info.op)) << info.name << " has no refusing call above";
    }
  }
}

TEST(GameMapContract, OperationNamesAreUnique) {
  std::set<std::string_view> names;
  for (const auto& info : optional_ops()) {
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_EQ(op_name(info.op), info.name);
    EXPECT_EQ(op_kind(info.op), info.kind);
  }
}

TEST(File1MapContract, DeclaresExactlyFile1sFeatures) {
  const auto dir = std::filesystem::temp_directory_path();
  hx::maps::f1::File1Map map({{}, [dir] { return dir / "hx_map1_contract_unused"; }});
  // The F1 column of the contract tables.
  const std::set<Op> absent = {Op::camera_holds,      Op::freeze_heading,   Op::player_controllable,
                               Op::ui_open,           Op::set_virtual_hold, Op::is_aiming,
                               Op::suppress_auto_aim, Op::set_aim_tier,     Op::cave_space_problem};
  for (const auto& info : optional_ops()) {
    EXPECT_EQ(map.provides(info.op), !absent.count(info.op)) << info.name;
  }
  EXPECT_EQ(map.expected_game_id(), "SLPM-65428");
  EXPECT_TRUE(map.not_ported().empty());
  const auto act = map.action_bits();
  EXPECT_EQ(act.dash, 0x10u);
  EXPECT_EQ(act.forward, 0x01u);
  EXPECT_EQ(act.fire, 0x20u);
  // Features File 1 offers in name only: they change nothing and say so.
  EXPECT_EQ(map.apply_object_union(), 0);
  EXPECT_FALSE(map.show_all_walls(true));
  EXPECT_FALSE(map.ensure_walls_shown());
  EXPECT_FALSE(map.repair_cut_applicator());
}

TEST(File1MapContract, ProcessWideInstanceLoadsAndServesTheContract) {
  // Loading runs the scratch layout check; a layout that overlaps refuses to construct.
  GameMap& as_contract = hx::maps::f1::instance();
  EXPECT_EQ(as_contract.expected_game_id(), "SLPM-65428");
}

}  // namespace
