// What the simulated engines offer a camera driver's tests: the emulator's stale translation
// of patched camera code, the rooms' collision tables, the combine routine's registers, partners
// that walk and the scene setup the engine repeats. Driven over PINE with frames stepped by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/walls.h"
#include "pine/client.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "sim/f2.h"
#include "sim/sim.h"
#include "sim_caves.h"
#include "sim_test_pine.h"

namespace {

using namespace hx::sim;
using hx::sim::testing::CaveCode;
using hx::sim::testing::PineLink;
namespace rig = hx::rig;
namespace driver = hx::driver;

class DriverSupport : public ::testing::Test {
 protected:
  DriverSupport()
      : console_(std::make_shared<Console>()),
        server_(Options::tcp(0), console_),
        sim_(console_, "file1"),
        control_(server_, &sim_) {}

  std::uint8_t byte(std::uint32_t a) { return console_->read(a, 1)[0]; }
  // The server serves one client at a time: tests that bring the program's own PINE client
  // never open this link.
  PineLink& pine() {
    if (!pine_) pine_.emplace(server_);
    return *pine_;
  }

  std::shared_ptr<Console> console_;
  Server server_;
  Simulator sim_;
  Control control_;
  std::optional<PineLink> pine_;
};

// ---- the emulator's cached translation of the camera code ---------------------------------

// A release's camera: the sites a freeze NOPs and the first word the handler stores.
struct CameraSites {
  const char* release;
  std::vector<std::uint32_t> sites;
  std::uint32_t block;
};

std::vector<CameraSites> camera_sites() {
  std::vector<std::uint32_t> f2(f2::kCamFreezeSites.begin(), f2::kCamFreezeSites.end());
  f2.insert(f2.end(), f2::kCamSrcSites.begin(), f2::kCamSrcSites.end());
  return {{"file1", {f1::kCamFreezeSites.begin(), f1::kCamFreezeSites.end()}, f1::kCamSrc},
          {"file2", f2, f2::kCamSrc + 0x30}};
}

// Frames in a row in which the engine's camera handler still writes the block, stamped with
// a marker before each frame (at most `limit`).
int frames_handler_runs(Simulator& sim, Console& console, std::uint32_t block, int limit) {
  int frames = 0;
  while (frames < limit) {
    console.write_float(block, 7.0f);
    sim.step(1);
    if (console.read_float(block) == 7.0f) break;
    ++frames;
  }
  return frames;
}

TEST_F(DriverSupport, PatchedCameraSitesKeepRunningForTheStaleFrames) {
  for (const CameraSites& cam : camera_sites()) {
    for (int stale : {0, 1, 12}) {
      SCOPED_TRACE(::testing::Message() << cam.release << " stale " << stale);
      sim_.boot(cam.release);
      ASSERT_EQ(control_.run("stale " + std::to_string(stale)), "ok");
      sim_.step(2);
      for (std::uint32_t site : cam.sites) pine().patch(site, 0);
      int ran = 0;
      if (stale > 2) {
        // A re-freeze on the way, its sentinel seen by a frame, does not make the old code
        // last longer.
        ran = frames_handler_runs(sim_, *console_, cam.block, stale / 2);
        for (std::uint32_t site : cam.sites) pine().write32(site, 0x00000040);
        ran += frames_handler_runs(sim_, *console_, cam.block, 1);
        for (std::uint32_t site : cam.sites) pine().write32(site, 0);
      }
      EXPECT_EQ(ran + frames_handler_runs(sim_, *console_, cam.block, 100), stale);
      EXPECT_EQ(frames_handler_runs(sim_, *console_, cam.block, 100), 0) << "frozen for good";

      // Restoring the words: the frozen translation also lingers before the handler returns.
      for (std::uint32_t site : cam.sites) pine().patch(site, 0xe6000000);
      int quiet = 0;
      while (quiet < 100) {
        console_->write_float(cam.block, 7.0f);
        sim_.step(1);
        if (console_->read_float(cam.block) != 7.0f) break;
        ++quiet;
      }
      EXPECT_EQ(quiet, stale);
    }
  }
  EXPECT_EQ(sim_.stale_camera_frames(), 12) << "kept across reboots";
  EXPECT_TRUE(sim_.crashes().empty());
}

TEST_F(DriverSupport, AStateLoadOverPineDropsTheCachedCodeAndLiftsAHang) {
  sim_.set_stale_camera_frames(1000);
  sim_.step(1);
  for (std::uint32_t site : f1::kCamFreezeSites) pine().patch(site, 0);
  ASSERT_GT(frames_handler_runs(sim_, *console_, f1::kCamSrc, 3), 2) << "still the old code";
  pine().save_state(1);  // RAM holds the NOPs
  pine().load_state(1);
  EXPECT_EQ(frames_handler_runs(sim_, *console_, f1::kCamSrc, 3), 0) << "the loaded words run";

  pine().patch(f1::kVbtnHook, 0x080b6804);  // a hook into a cave that is not there
  sim_.step(1);
  ASSERT_TRUE(sim_.hung());
  pine().load_state(1);
  const std::uint32_t frames = console_->read_u32(f1::kFrames);
  sim_.step(2);
  EXPECT_FALSE(sim_.hung());
  EXPECT_EQ(console_->read_u32(f1::kFrames), frames + 2);
}

TEST_F(DriverSupport, StaleCommandRejectsWhatIsNotAFrameCount) {
  for (const char* line : {"stale", "stale -3", "stale many", "stale 1 2"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(control_.run(line).rfind("error", 0), 0u);
  }
  EXPECT_EQ(sim_.stale_camera_frames(), 0);
}

// ---- collision tables ---------------------------------------------------------------------

// Where each release keeps the pointer to the current room's collision table, and the flag
// bits that mark furniture (none known on File 1), typed here apart from the program's.
struct WallFacts {
  std::uint32_t table_ptr;
  std::uint32_t props;
};
WallFacts wall_facts(std::string_view release) {
  if (release == "file2") return {0x00394fb4, 0x00020000};
  return {0x003938c4, 0};
}

// The program's wall reader over PINE, through one release's table pointer, on a clock that
// never moves (so only a new table pointer makes it read again).
class Walls {
 public:
  Walls(const Server& server, const char* release)
      : reader_(pine_, wall_facts(release).table_ptr, clock_) {
    pine_.set_transport(hx::pine::Transport::Tcp);
    pine_.set_slot(server.port());
    pine_.connect();
  }
  std::vector<rig::Wall> read() { return reader_.read(); }

 private:
  struct StillClock final : hx::Clock {
    time_point now() override { return time_point(std::chrono::seconds(100)); }
    void sleep_for(duration) override {}
  } clock_;
  hx::pine::Pine pine_;
  driver::WallReader reader_;
};

// The boom's kept fraction from a look point at the origin, 130 units up, to an eye.
double boom(const std::vector<rig::Wall>& walls, double ex, double ez, std::uint32_t ignore = 0) {
  return rig::clamp_eye_to_walls(ex, ez, 130.0, 0.0, 0.0, walls, 0.0, ignore, 130.0).t;
}

TEST_F(DriverSupport, TheWalledRoomStopsABoomAtItsBackWallAndFurnitureCarriesItsFlag) {
  struct Case {
    const char* release;
    std::size_t first_room_walls;
    double back_t;          // eye 400 behind the spawn: the back wall's fraction
    double prop_x, prop_z;  // an eye behind a piece of furniture
    double prop_t, prop_t_ignoring;
  };
  const Case cases[] = {
      {"file1", 10, 250.0 / 400.0, 300.0, 300.0, 0.5, 0.5},  // no furniture flag on File 1
      {"file2", 8, 300.0 / 400.0, -150.0, 400.0, 0.75, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    sim_.boot(c.release);
    Walls reader(server_, c.release);
    EXPECT_EQ(reader.read().size(), c.first_room_walls) << "floor and ceiling are no walls";
    ASSERT_EQ(control_.run("room " + std::to_string(f1::kWalledRoom)), "ok");
    sim_.step(1);
    const std::vector<rig::Wall> walls = reader.read();
    EXPECT_EQ(walls.size(), 18u) << "shell, partitions and furniture; the low step is no wall";
    EXPECT_NEAR(boom(walls, 0.0, -400.0), c.back_t, 1e-9);
    EXPECT_DOUBLE_EQ(boom(walls, 0.0, 100.0), 1.0) << "nothing just in front of her";
    EXPECT_NEAR(boom(walls, c.prop_x, c.prop_z), c.prop_t, 1e-9);
    EXPECT_NEAR(boom(walls, c.prop_x, c.prop_z, wall_facts(c.release).props), c.prop_t_ignoring,
                1e-9);
  }
}

TEST_F(DriverSupport, PlacedWallsMoveTheTableAndLeaveWithTheRoom) {
  for (const char* release : {"file1", "file2"}) {
    SCOPED_TRACE(release);
    sim_.boot(release);
    Walls reader(server_, release);
    const std::size_t own = reader.read().size();
    const std::uint32_t ptr = std::string(release) == "file1" ? f1::kWallPtr : f2::kWallPtr;
    const std::uint32_t table = console_->read_u32(ptr);

    ASSERT_EQ(control_.run("wall -100 100 100 100"), "ok");
    EXPECT_NE(console_->read_u32(ptr), table) << "a new table, as after a room change";
    std::vector<rig::Wall> walls = reader.read();
    EXPECT_EQ(walls.size(), own + 2);
    EXPECT_NEAR(boom(walls, 0.0, 400.0), 0.25, 1e-9);
    ASSERT_EQ(control_.run("wall -100 -100 100 -100 0 50"), "ok");
    EXPECT_DOUBLE_EQ(boom(reader.read(), 0.0, -400.0), 1.0) << "the boom passes over a low wall";

    ASSERT_EQ(control_.run("wall clear"), "ok");
    EXPECT_EQ(reader.read().size(), own);
    sim_.add_wall({-100.0f, 100.0f, 100.0f, 100.0f, 0.0f, 500.0f, true});
    EXPECT_EQ(reader.read().size(), own + 2);
    sim_.change_room(0);
    EXPECT_EQ(reader.read().size(), own) << "a room load lays the room's own table";
    sim_.go_to_menu();
    EXPECT_EQ(console_->read_u32(ptr), 0u);
    EXPECT_TRUE(reader.read().empty()) << "no room on the title screen";
    EXPECT_EQ(control_.run("wall 0 0 10 0"), "error no room is loaded");
    EXPECT_EQ(console_->read_u32(ptr), 0u);
  }
}

TEST_F(DriverSupport, WallCommandRejectsBadInputAndAFullTable) {
  for (const char* line :
       {"wall", "wall 1 2 3", "wall 1 2 3 4 5", "wall a 2 3 4", "wall clear 1"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(control_.run(line).rfind("error", 0), 0u);
  }
  std::string answer;
  int placed = 0;
  while ((answer = control_.run("wall 0 0 10 0")) == "ok") ++placed;
  EXPECT_EQ(answer, "error the room's collision table is full (256 records)");
  EXPECT_EQ(placed, (256 - 14) / 2) << "the first room's own table holds 14 records";
  EXPECT_EQ(control_.run("wall clear"), "ok");
  EXPECT_EQ(control_.run("wall 0 0 10 0 prop"), "ok");
}

// ---- the combine routine behind the reload hook ------------------------------------------

// A reload cave, possibly with some words changed, asked for one combine: what the gun holds
// afterwards and how the console fared.
struct ReloadRun {
  const char* name;
  const char* release;
  std::vector<std::pair<std::size_t, std::uint32_t>> changed;  // word index -> word
  std::uint32_t gun_after;
  const char* crash;  // part of the crash text, or empty
};

TEST_F(DriverSupport, TheCombineTakesItsCharacterFromA0AndLeavesJunkInCallerSavedRegisters) {
  constexpr std::uint32_t kNop = 0;
  const ReloadRun runs[] = {
      {"File 1 cave as mapped", "file1", {}, 11, ""},
      {"File 1 cave that keeps no copy of $a0",
       "file1",
       {{8, kNop}, {16, kNop}},
       11,
       "register 4 = 0xdead0004"},
      {"File 1 cave that loads $a0 itself",
       "file1",
       {{8, 0x3c04002d}},
       10,
       "$a0 = 0x002d0000, no character"},
      {"File 2 cave as mapped", "file2", {}, 6, ""},
      {"File 2 cave that keeps no copy of $a0",
       "file2",
       {{8, kNop}, {14, kNop}},
       6,
       "register 4 = 0xdead0004"},
      {"File 2 cave that does not restore $ra", "file2", {{13, kNop}}, 6, "register 31"},
  };
  for (const ReloadRun& run : runs) {
    SCOPED_TRACE(run.name);
    const bool file1 = std::string(run.release) == "file1";
    sim_.boot(run.release);
    CaveCode cave = file1 ? hx::sim::testing::kFile1ReloadCave : hx::sim::testing::kFile2ReloadCave;
    for (const auto& [index, word] : run.changed) cave.words[index] = word;
    for (std::size_t i = 0; i < cave.words.size(); ++i) {
      pine().patch(cave.at + 4 * static_cast<std::uint32_t>(i), cave.words[i]);
    }
    pine().patch(file1 ? f1::kReloadHook : f2::kReloadHook, cave.hook_word);
    sim_.step(1);
    ASSERT_TRUE(sim_.crashes().empty()) << "no request: the cave passes straight through";

    if (file1) {
      pine().write(0x002da100, {1, 3, 5});  // the handgun (slot 3) and her rounds (slot 5)
    } else {
      pine().write(0x001eeb00, {1, 1, 2, 0});  // the handgun (index 1) and loose rounds
    }
    sim_.step(1);
    const std::uint32_t gun = file1 ? console_->read_u32(f1::item_addr(3) + f1::kItemCountOff)
                                    : console_->read(f2::item_addr(1) + f2::kItemQtyOff, 1)[0];
    EXPECT_EQ(gun, run.gun_after);
    const std::vector<Crash> crashes = sim_.crashes();
    if (run.crash[0] == '\0') {
      EXPECT_TRUE(crashes.empty());
    } else {
      ASSERT_EQ(crashes.size(), 1u);
      EXPECT_EQ(crashes[0].site, file1 ? f1::kReloadHook : f2::kReloadHook);
      EXPECT_NE(crashes[0].error.find(run.crash), std::string::npos) << crashes[0].error;
      EXPECT_TRUE(sim_.hung());
    }
  }
}

// ---- partners -------------------------------------------------------------------------------

struct Position {
  float x, z;
  std::int16_t heading;
};

Position position(Console& console, int slot) {
  const std::uint32_t c = f1::char_base(slot);
  const auto h = console.read(c + f1::kHeadingOff, 2);
  return {console.read_float(c + f1::kPosOff), console.read_float(c + f1::kPosOff + 8),
          static_cast<std::int16_t>(h[0] | h[1] << 8)};
}

TEST_F(DriverSupport, PartnersWalkEveryFrameWhileThePlayerStandsStill) {
  const Position player = position(*console_, 0);
  for (int frame = 0; frame < 20; ++frame) {
    const Position before[2] = {position(*console_, 1), position(*console_, 2)};
    sim_.step(1);
    for (int slot : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "slot " << slot << " frame " << frame);
      const Position now = position(*console_, slot);
      const Position& was = before[slot - 1];
      EXPECT_NEAR(std::hypot(now.x - was.x, now.z - was.z), f1::kWalkPerFrame, 1e-3);
      EXPECT_EQ(static_cast<std::int16_t>(now.heading - was.heading),
                slot == 1 ? f1::kTurnPerFrame : -f1::kTurnPerFrame);
      EXPECT_EQ(console_->read_u32(f1::char_base(slot) + f1::kHeldOff),
                f1::kActForward | (slot == 1 ? f1::kActTurnLeft : f1::kActTurnRight));
    }
  }
  const Position still = position(*console_, 0);
  EXPECT_EQ(still.x, player.x);
  EXPECT_EQ(still.z, player.z);
  EXPECT_EQ(console_->read_u32(f1::char_base(0) + f1::kHeldOff), 0u);
  // The model matrix follows each partner's heading a frame late, as the player's does.
  const Position partner = position(*console_, 1);
  sim_.step(1);
  const double yaw = partner.heading * 2.0 * 3.14159265358979 / 65536.0;
  EXPECT_NEAR(console_->read_float(f1::char_base(1) + f1::kMtxOff + 0x20), std::sin(yaw), 1e-5);
  EXPECT_NEAR(console_->read_float(f1::char_base(1) + f1::kMtxOff + 0x28), std::cos(yaw), 1e-5);
}

TEST_F(DriverSupport, PartnersHoldStillInTheInventoryAndWhenThePadDrivesThem) {
  sim_.set_menu_open(true);
  const Position before = position(*console_, 1);
  sim_.step(5);
  EXPECT_EQ(position(*console_, 1).x, before.x) << "the inventory stops the world";
  sim_.set_menu_open(false);
  sim_.step(1);
  EXPECT_NE(position(*console_, 1).x, before.x);

  pine().write(f1::char_base(2) + f1::kAiGateOff, {0});  // the player takes slot 2 over
  const Position taken = position(*console_, 2);
  sim_.step(5);
  EXPECT_EQ(position(*console_, 2).x, taken.x);
  EXPECT_EQ(position(*console_, 2).heading, taken.heading);
}

// ---- light and draw distances the engine sets up again --------------------------------------

struct SceneLayout {
  const char* release;
  std::uint32_t light, mode, cull, current, force_idx;
  std::size_t kinds;
  std::uint32_t room1_light;  // the colour room 1 sets up
};

std::vector<float> cull_table(Console& console, const SceneLayout& s) {
  std::vector<float> out;
  for (std::size_t k = 0; k < s.kinds; ++k) {
    out.push_back(console.read_float(s.cull + 4 * static_cast<std::uint32_t>(k)));
  }
  return out;
}

TEST_F(DriverSupport, CutChangesAndRoomsSetTheLightAndDrawDistancesUpAgain) {
  const SceneLayout layouts[] = {
      {"file1", f1::kEntityLight, f1::kEntityLightMode, f1::kCullTable, f1::kCutCurrent,
       f1::kCutForceIdx, 4, 0xff80706a},
      {"file2", f2::kEntityLight, f2::kEntityLightMode, f2::kCullTable, f2::kCutCurrent,
       f2::kCutForceIdx, 8, 0xff787880},
  };
  for (const SceneLayout& s : layouts) {
    SCOPED_TRACE(s.release);
    sim_.boot(s.release);
    sim_.step(1);
    const std::uint32_t light = console_->read_u32(s.light);
    const std::vector<float> cull = cull_table(*console_, s);
    EXPECT_EQ(light, 0xff808080u);
    EXPECT_EQ(cull[0], 20.0f);
    // What a driver writes: a red light and doubled distances.
    auto drive = [&] {
      pine().write32(s.light, 0xff0000ff);
      for (std::size_t k = 0; k < s.kinds; ++k) {
        console_->write_float(s.cull + 4 * static_cast<std::uint32_t>(k), 2.0f * cull[k]);
      }
    };
    drive();
    sim_.step(30);
    EXPECT_EQ(console_->read_u32(s.light), 0xff0000ffu) << "no cut change, nothing rewritten";
    EXPECT_EQ(cull_table(*console_, s)[0], 40.0f);

    const std::uint8_t cut = console_->read(s.current, 1)[0];
    pine().write(s.force_idx, {static_cast<std::uint8_t>(cut == 0 ? 1 : 0), 1});  // index, on
    sim_.step(1);
    EXPECT_EQ(console_->read_u32(s.light), light) << "a cut change";
    EXPECT_EQ(cull_table(*console_, s), cull);
    EXPECT_EQ(console_->read(s.mode, 1)[0], 1);

    drive();
    ASSERT_EQ(control_.run("recut"), "ok");
    EXPECT_EQ(console_->read_u32(s.light), light) << "the cut set up again";
    EXPECT_EQ(cull_table(*console_, s), cull);

    drive();
    sim_.change_room(1);
    EXPECT_EQ(console_->read_u32(s.light), s.room1_light) << "another room, its own colour";
    EXPECT_NE(cull_table(*console_, s), cull);
  }
}

}  // namespace
