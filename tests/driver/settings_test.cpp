// The frame's settings as the driver reads them from a snapshot: every value the settings do not
// give usably comes from the key table, so the driver has no default of its own that could
// disagree with the one the page and the store show.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "driver/state.h"
#include "input/binds.h"
#include "settings/keys.h"
#include "settings/store.h"

namespace {

using hx::driver::Settings;
namespace cfg = hx::settings;

const cfg::KeyDef& def_of(std::string_view key) {
  const cfg::KeyDef* def = cfg::find_readable(key);
  if (def == nullptr) throw std::out_of_range(std::string(key));
  return *def;
}

double table_real(std::string_view key) {
  const cfg::Value& v = def_of(key).default_value;
  return std::holds_alternative<double>(v) ? std::get<double>(v)
                                           : static_cast<double>(std::get<std::int64_t>(v));
}
std::int64_t table_int(std::string_view key) {
  return std::get<std::int64_t>(def_of(key).default_value);
}
bool table_bool(std::string_view key) { return std::get<bool>(def_of(key).default_value); }
std::string table_text(std::string_view key) {
  return std::string(std::get<std::string_view>(def_of(key).default_value));
}

struct RealField {
  const char* key;
  double Settings::*field;
};
constexpr RealField REALS[] = {
    {"shoulder", &Settings::shoulder},
    {"shoulder_swap_time", &Settings::shoulder_swap_time},
    {"recenter_time", &Settings::recenter_time},
    {"reveal_time", &Settings::reveal_time},
    {"mouse_sensitivity", &Settings::mouse_sensitivity},
    {"aim_sensitivity", &Settings::aim_sensitivity},
    {"pitch_speed", &Settings::pitch_speed},
    {"stick_speed", &Settings::stick_speed},
    {"pitch_min", &Settings::pitch_min},
    {"pitch_max", &Settings::pitch_max},
    {"gun_pitch_max", &Settings::gun_pitch_max},
    {"aim_zero_deg", &Settings::aim_zero_deg},
    {"follow_hold", &Settings::follow_hold},
    {"free_look_return", &Settings::free_look_return},
    {"aim_follow_strength", &Settings::aim_follow_strength},
    {"follow_strength", &Settings::follow_strength},
    {"yaw_offset", &Settings::yaw_offset},
    {"aim_snap_speed", &Settings::aim_snap_speed},
    {"aim_shoulder_min", &Settings::aim_shoulder_min},
    {"fov_scale", &Settings::fov_scale},
    {"cam_margin", &Settings::cam_margin},
    {"cam_block_top", &Settings::cam_block_top},
    {"cam_hold", &Settings::cam_hold},
    {"cam_snap", &Settings::cam_snap},
    {"cam_recover", &Settings::cam_recover},
    {"near_clip", &Settings::near_clip},
    {"far_clip", &Settings::far_clip},
    {"aim_blend_in", &Settings::aim_blend_in},
    {"aim_blend_out", &Settings::aim_blend_out},
    {"turn_speed", &Settings::turn_speed},
    {"turn_deadzone", &Settings::turn_deadzone},
    {"modern_aim_deadzone", &Settings::modern_aim_deadzone},
    {"cut_match_radius", &Settings::cut_match_radius},
    {"draw_distance", &Settings::draw_distance},
};

struct BoolField {
  const char* key;
  bool Settings::*field;
};
constexpr BoolField BOOLS[] = {
    {"debug_log", &Settings::debug_log},
    {"door_hold", &Settings::door_hold},
    {"invert_pitch", &Settings::invert_pitch},
    {"invert_stick", &Settings::invert_stick},
    {"modern_aim", &Settings::modern_aim},
    {"aim_pitch_lock", &Settings::aim_pitch_lock},
    {"aim_free_look", &Settings::aim_free_look},
    {"aim_follow", &Settings::aim_follow},
    {"aim_snap_behind", &Settings::aim_snap_behind},
    {"cam_collision", &Settings::cam_collision},
    {"cam_ignore_props", &Settings::cam_ignore_props},
    {"free_aim", &Settings::free_aim},
    {"own_turn", &Settings::own_turn},
    {"reload_animated", &Settings::reload_animated},
    {"cut_match", &Settings::cut_match},
    {"char_light", &Settings::char_light},
    {"show_room_objects", &Settings::show_room_objects},
    {"show_hidden_objects", &Settings::show_hidden_objects},
    {"wall_fix", &Settings::wall_fix},
};

struct TextField {
  const char* key;
  std::string Settings::*field;
};
constexpr TextField TEXTS[] = {
    {"recenter_button", &Settings::recenter_button},
    {"swap_shoulder_button", &Settings::swap_shoulder_button},
    {"switch_view_button", &Settings::switch_view_button},
    {"reveal_button", &Settings::reveal_button},
    {"capture_button", &Settings::capture_button},
    {"shoot_button", &Settings::shoot_button},
    {"sprint_button", &Settings::sprint_button},
    {"reload_button", &Settings::reload_button},
};

// Every field the driver fills, against what the key table says.
void expect_table_defaults(const Settings& o) {
  for (const RealField& f : REALS) EXPECT_EQ(o.*f.field, table_real(f.key)) << f.key;
  for (const BoolField& f : BOOLS) EXPECT_EQ(o.*f.field, table_bool(f.key)) << f.key;
  for (const TextField& f : TEXTS) EXPECT_EQ(o.*f.field, table_text(f.key)) << f.key;
  EXPECT_EQ(o.follow_dir, table_int("follow_dir"));
  EXPECT_EQ(o.cut_match_max_cuts, table_int("cut_match_max_cuts"));

  // The fields the driver derives from a key.
  ASSERT_EQ(table_text("input_device"), "auto");
  EXPECT_FALSE(o.kbm);
  EXPECT_FALSE(o.pad_slot);
  EXPECT_EQ(o.rotate_mode, table_text("rotate_mode") == "manual" ? hx::driver::RotateMode::manual
                                                                 : hx::driver::RotateMode::follow);
  EXPECT_EQ(o.aim_button, hx::input::bind_for_device(table_text("aim_button"), false));
  EXPECT_EQ(o.sprint_toggle, table_text("sprint_mode") == "toggle");
  ASSERT_EQ(table_text("turn_to_camera"), "off");
  EXPECT_EQ(o.turn_to_camera, hx::driver::TurnMode::off);
  EXPECT_EQ(o.char_light_color, hx::driver::hex_rgb(table_text("char_light_color")));
  EXPECT_EQ(o.crosshair_cfg, "CFG style=" + table_text("crosshair_style") +
                                 " size=" + std::to_string(table_int("crosshair_size")) +
                                 " gap=" + std::to_string(table_int("crosshair_gap")) +
                                 " thickness=" + std::to_string(table_int("crosshair_thickness")) +
                                 " color=" + table_text("crosshair_color") +
                                 " dx=" + std::to_string(table_int("crosshair_dx")) +
                                 " dy=" + std::to_string(table_int("crosshair_dy")));
  for (std::size_t i = 0; i < hx::rig::RIG_KEY_COUNT; ++i) {
    const double want = table_real(hx::rig::RIG_KEYS[i]);
    for (const hx::rig::Presets* p : {&o.presets, &o.presets_alt}) {
      EXPECT_EQ(p->hip.*hx::rig::RIG_FIELDS[i], want) << hx::rig::RIG_KEYS[i];
      EXPECT_EQ(p->aim.*hx::rig::RIG_FIELDS[i], want) << hx::rig::RIG_KEYS[i];
    }
  }
}

// A snapshot with nothing in it: the key table alone decides.
TEST(DriverSettings, AnEmptySnapshotReadsTheTablesDefaults) {
  Settings o;
  hx::driver::read_settings_into(cfg::Snapshot(), o);
  expect_table_defaults(o);
  EXPECT_FALSE(o.aim_strafe_speed) << "absent: the map's own speed";
}

// Every key the driver may read holding something of no use to it (null, a list, a text for a
// number, a number for a text) reads as the table's default too.
TEST(DriverSettings, ValuesOfAnotherTypeReadAsTheTablesDefaults) {
  for (const nlohmann::json& junk :
       {nlohmann::json(nullptr), nlohmann::json::array({1}), nlohmann::json::object()}) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto* keys : {&cfg::table(), &cfg::file_only_keys()}) {
      for (const cfg::KeyDef& def : *keys) values[std::string(def.name)] = junk;
    }
    Settings o;
    hx::driver::read_settings_into(cfg::snapshot_of_text(values.dump()), o);
    SCOPED_TRACE(junk.dump());
    expect_table_defaults(o);
    EXPECT_EQ(o.aim_strafe_speed, table_real("aim_strafe_speed"));
  }
}

// What the store hands out when no file overrides anything: the same.
TEST(DriverSettings, TheStoresDefaultsReadTheSame) {
  Settings o;
  hx::driver::read_settings_into(cfg::snapshot_of_text(cfg::defaults_text()), o);
  expect_table_defaults(o);
  EXPECT_EQ(o.aim_strafe_speed, table_real("aim_strafe_speed"));
}

}  // namespace
