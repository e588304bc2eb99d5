#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hx_camera_config.h"

namespace {

namespace cc = hx::camera_config;

TEST(CameraConfig, TableHasEveryKeyOnceInNameOrder) {
  const auto& t = cc::table();
  EXPECT_EQ(t.size(), 80u);
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_LT(t[i - 1].name, t[i].name) << "at " << i;
  }
}

TEST(CameraConfig, DefaultsHaveTheirDeclaredType) {
  for (const auto& def : cc::table()) {
    SCOPED_TRACE(std::string(def.name));
    switch (def.type) {
      case cc::Type::Bool:
        EXPECT_TRUE(def.default_value.is_boolean());
        break;
      case cc::Type::Int:
        EXPECT_TRUE(def.default_value.is_number_integer());
        break;
      case cc::Type::Real:
        EXPECT_TRUE(def.default_value.is_number_float());
        break;
      case cc::Type::Text:
        EXPECT_TRUE(def.default_value.is_string());
        break;
    }
  }
}

TEST(CameraConfig, OnlyTheCountingKeysAreIntegers) {
  std::set<std::string> ints;
  for (const auto& def : cc::table()) {
    if (def.type == cc::Type::Int) ints.emplace(def.name);
  }
  const std::set<std::string> expected = {"follow_dir",    "cut_match_max_cuts",  "crosshair_size",
                                          "crosshair_gap", "crosshair_thickness", "crosshair_dx",
                                          "crosshair_dy"};
  EXPECT_EQ(ints, expected);
}

TEST(CameraConfig, FindReturnsTheEntryOrNothing) {
  struct Case {
    const char* name;
    cc::Type type;
    nlohmann::json value;
  };
  const Case hits[] = {
      {"aim_blend", cc::Type::Real, 0.25},
      {"aim_button", cc::Type::Text, "pad:0x0200"},
      {"capture_button", cc::Type::Text, "key:0x43"},
      {"crosshair_dy", cc::Type::Int, 0},
      {"cut_match_max_cuts", cc::Type::Int, 6},
      {"debug_log", cc::Type::Bool, false},
      {"distance", cc::Type::Real, 300.0},
      {"input_device", cc::Type::Text, "auto"},
      {"look_drop", cc::Type::Real, -50.0},
      {"turn_to_camera", cc::Type::Text, "off"},
  };
  for (const auto& c : hits) {
    SCOPED_TRACE(c.name);
    const cc::KeyDef* def = cc::find(c.name);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name, c.name);
    EXPECT_EQ(def->type, c.type);
    EXPECT_EQ(def->default_value, c.value);
  }
  for (const char* miss : {"", "aim_height", "draw_distance", "smoothing", "zzz", "Distance"}) {
    EXPECT_EQ(cc::find(miss), nullptr) << miss;
  }
}

}  // namespace
