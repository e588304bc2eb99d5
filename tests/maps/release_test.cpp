// A release's facts and the roles it plays: each release's map hands out exactly the roles it
// has, and the page's list of what a release lacks is the list of its null roles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maps/file1/map.h"
#include "maps/file2/map.h"
#include "maps/release.h"
#include "pine/link.h"
#include "scratch_dir.h"

namespace {

using namespace hx::maps;

struct RoleCase {
  const char* what;
  bool in_file1;
  bool in_file2;
  bool (*present)(const Roles& r);
};

const RoleCase ROLE_CASES[] = {
    {"frame batching", true, true, [](const Roles& r) { return r.frames != nullptr; }},
    {"camera", true, true, [](const Roles& r) { return r.camera != nullptr; }},
    {"player", true, true, [](const Roles& r) { return r.player != nullptr; }},
    {"camera watch", false, true, [](const Roles& r) { return r.camera_watch != nullptr; }},
    {"input injection", true, true, [](const Roles& r) { return r.injection != nullptr; }},
    {"action hold", false, true, [](const Roles& r) { return r.actions != nullptr; }},
    {"heading hold", false, true, [](const Roles& r) { return r.steering != nullptr; }},
    {"free aim", true, true, [](const Roles& r) { return r.aim != nullptr; }},
    {"aim strafe", true, false, [](const Roles& r) { return r.aim_strafe != nullptr; }},
    {"cut match", true, true, [](const Roles& r) { return r.cuts != nullptr; }},
    {"visibility fixes", true, true, [](const Roles& r) { return r.visibility != nullptr; }},
    {"reload", true, true, [](const Roles& r) { return r.reload != nullptr; }},
};

// Maps over a link that never connects: the roles and facts need no console.
class ReleaseRoles : public ::testing::Test {
 protected:
  hx::test::ScratchDir dir_;
  hx::pine::Link pine_;
  MapLink link() {
    return {pine_, [this] { return dir_.path(); }};
  }
};

TEST_F(ReleaseRoles, EachReleaseHandsOutExactlyTheRolesItHas) {
  f1::File1Map file1(link());
  f2::File2Map file2(link());
  const Roles one = file1.roles();
  const Roles two = file2.roles();
  for (const RoleCase& c : ROLE_CASES) {
    EXPECT_EQ(c.present(one), c.in_file1) << "file1 " << c.what;
    EXPECT_EQ(c.present(two), c.in_file2) << "file2 " << c.what;
  }
  EXPECT_EQ(missing_roles(one),
            (std::vector<std::string>{"camera watch", "action hold", "heading hold"}));
  EXPECT_EQ(missing_roles(two), (std::vector<std::string>{"aim strafe"}));
  EXPECT_EQ(missing_roles(Roles{}).size(), 9u) << "every optional role is named";
}

// A release that plays two optional roles and none of the others.
class WatchAndSteer final : public CameraWatch, public Steering {
 public:
  bool camera_holds() override { return true; }
  void freeze_heading(bool) override {}
  bool player_controllable(bool) override { return true; }
};

TEST(RolesOf, EachRoleIsTheMapWhereItsClassPlaysItAndNullElsewhere) {
  WatchAndSteer map;
  const Roles r = roles_of(map);
  EXPECT_EQ(r.camera_watch, static_cast<CameraWatch*>(&map));
  EXPECT_EQ(r.steering, static_cast<Steering*>(&map));
  for (const RoleCase& c : ROLE_CASES) {
    const bool played =
        std::string(c.what) == "camera watch" || std::string(c.what) == "heading hold";
    EXPECT_EQ(c.present(r), played) << c.what;
  }
}

TEST_F(ReleaseRoles, FactsAreTheReleasesOwnAndFoundByKeyOrSerial) {
  f1::File1Map file1(link());
  f2::File2Map file2(link());
  EXPECT_EQ(file1.facts().key, "file1");
  EXPECT_EQ(file1.facts().serial, "SLPM-65428");
  EXPECT_EQ(file1.facts().wall_table_ptr, 0x003938c4u);
  EXPECT_EQ(file1.facts().prop_flags, 0u);
  EXPECT_EQ(file2.facts().key, "file2");
  EXPECT_EQ(file2.facts().serial, "SLPM-65692");
  EXPECT_EQ(file2.facts().wall_table_ptr, 0x00394fb4u);
  EXPECT_EQ(file2.facts().prop_flags, 0x00020000u);
  EXPECT_EQ(find_release("SLPM-65692"), &file2.facts());
  EXPECT_EQ(find_release("file1"), &file1.facts());
  EXPECT_EQ(find_release("file3"), nullptr);
  EXPECT_EQ(find_release(""), nullptr);
  ASSERT_EQ(release_facts().size(), 2u);
}

TEST_F(ReleaseRoles, File1sDecisionsForWhatItLacks) {
  f1::File1Map map(link());
  const auto act = map.action_bits();
  EXPECT_EQ(act.dash, 0x10u);
  EXPECT_EQ(act.forward, 0x01u);
  EXPECT_EQ(act.fire, 0x20u);
  // Features File 1 offers in name only: they change nothing and say so.
  EXPECT_EQ(map.apply_object_union(), 0);
  EXPECT_FALSE(map.show_all_walls(true));
  EXPECT_FALSE(map.ensure_walls_shown());
  EXPECT_FALSE(map.repair_cut_applicator());
  EXPECT_FALSE(map.ui_open());
  EXPECT_FALSE(map.cave_space_problem().has_value());
}

}  // namespace
