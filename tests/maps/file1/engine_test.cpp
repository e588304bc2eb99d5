// File 1's map driving the simulated engine over a real PINE socket: the engine's camera
// handlers stopped and handed back, button injection through the mapper hook as the game's
// own button mapping sees it, the reload cave calling the game's combine, and the developer
// tools walking the title menus. Expected addresses and words are the game's tables; what the
// engine holds at a code site is read from the booted console, never from a constant.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "f1_sim_fixture.h"
#include "maps/file1/autopilot.h"
#include "maps/file1/map.h"
#include "maps/file1/pad.h"
#include "sim/console.h"
#include "step_clock.h"

using namespace std::chrono_literals;

namespace {

using hx::maps::Vec3;
using hx::maps::f1::File1Map;

constexpr std::uint32_t kSentinel = 0x00000040;
constexpr std::uint32_t kCamSrc = 0x00306338;
constexpr std::uint32_t kChar0 = 0x00476dd0;
constexpr std::uint32_t kPos0 = kChar0 + 0x38;
constexpr std::uint32_t kHeld0 = kChar0 + 0xf80;
constexpr std::uint32_t kSubstate0 = kChar0 + 0x09;
constexpr std::uint32_t kControlType = 0x003065bc;
constexpr std::uint32_t kBtnMapTable = 0x002168c0;
constexpr std::uint32_t kVbtnHook = 0x001afd38;
constexpr std::uint32_t kPressMask = 0x002da000, kKeepMask = 0x002da004;
constexpr std::uint32_t kReloadReq = 0x002da100;
constexpr std::uint32_t kScreen = 0x00292db0;

// SCE bits (active-high) and action bits.
constexpr std::uint16_t SCE_UP = 0x0010, kStart = 0x0008, kSquare = 0x8000, SCE_CROSS = 0x4000,
                        SCE_CIRCLE = 0x2000;
constexpr std::uint32_t kActForward = 0x01, kActDash = 0x10, kActFire = 0x20, kActUse = 0x100;

// The camera patch set: site and the word the program writes there.
const std::vector<std::pair<std::uint32_t, std::uint32_t>> kCameraSet = {
    {0x0058eaec, 0x00000000}, {0x0058eafc, 0x00000000}, {0x0058eb0c, 0x00000000},
    {0x005a91e0, 0x00000000}, {0x005a9080, 0x03e00008}, {0x005a9084, 0x00000000},
};

class EngineTest : public f1test::EngineSimTest {
 protected:
  EngineTest() : EngineSimTest("file1") {}

  Vec3 camera_eye() { return {f32(kCamSrc), f32(kCamSrc + 4), f32(kCamSrc + 8)}; }
  std::vector<float> camera_block() {
    std::vector<float> out;
    for (std::uint32_t k = 0; k < 6; ++k) out.push_back(f32(kCamSrc + 4 * k));
    return out;
  }
};

// ---- camera ------------------------------------------------------------------------------------

TEST_F(EngineTest, FreezeStopsTheCameraHandlersAndTheHandBackIsTheEnginesWordForWord) {
  std::map<std::uint32_t, std::uint32_t> engine;
  for (const auto& [site, patched] : kCameraSet) {
    engine[site] = u32(site);
    ASSERT_NE(engine[site], patched) << std::hex << site;
  }
  File1Map map(map_link());
  // The engine owns the block: anything written there is overwritten on the next frame.
  put_floats(kCamSrc, {7, 7, 7, 7, 7, 7});
  sim().step(1);
  EXPECT_NE(camera_block(), std::vector<float>(6, 7.0f));

  ram().clear_write_log();
  map.freeze_camera(true);
  for (const auto& [site, patched] : kCameraSet) EXPECT_EQ(u32(site), patched) << std::hex << site;
  map.write_camera({11, 22, 33}, {44, 55, 66});
  const std::vector<float> ours = {11, 22, 33, 44, 55, 66};
  // She walks, and the handler would follow her: the block keeps what the program wrote.
  const Vec3 before = map.player_pos();
  sim().press(SCE_UP);
  sim().step(10);
  sim().release_buttons(SCE_UP);
  EXPECT_NE(map.player_pos(), before) << "frames ran";
  EXPECT_EQ(camera_block(), ours);
  // Through a door: the room load places its camera once, then the transition routine would
  // own the camera for a while; it returns at once, so the next write holds.
  sim().change_room(1);
  map.write_camera({1, 2, 3}, {4, 5, 6});
  sim().step(5);
  EXPECT_EQ(camera_block(), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  map.freeze_camera(false);
  for (const auto& [site, patched] : kCameraSet) {
    EXPECT_EQ(u32(site), engine[site]) << std::hex << site;
    EXPECT_EQ(words_written_at(site),
              (std::vector<std::uint32_t>{kSentinel, patched, kSentinel, engine[site]}))
        << std::hex << site;
  }
  const auto audit = sim().audit_patches();
  EXPECT_TRUE(audit.unguarded.empty());
  const auto code_writes = audit.writes.size();

  // The hand-back pose goes in after the unfreeze; the next frame is the engine's again, and
  // no number of camera writes patches its code back in.
  for (int i = 0; i < 31; ++i) map.write_camera({1, 2, 3}, {4, 5, 6});
  EXPECT_EQ(sim().audit_patches().writes.size(), code_writes);
  sim().step(1);
  EXPECT_NE(camera_block(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  for (const auto& [site, patched] : kCameraSet) EXPECT_EQ(u32(site), engine[site]);
  expect_no_crash();
}

TEST_F(EngineTest, AStateLoadedUnderAFrozenCameraIsFrozenAgainByTheThirtiethWrite) {
  File1Map map(map_link());
  sim().save_state("engine camera");
  map.freeze_camera(true);
  map.write_camera({11, 22, 33}, {44, 55, 66});
  ASSERT_TRUE(sim().load_state("engine camera"));
  sim().step(1);
  EXPECT_NE(f32(kCamSrc), 11.0f) << "the loaded state runs the engine's handlers";
  // The check reads the first site on every 30th camera write; one went before the load.
  for (int i = 0; i < 28; ++i) map.write_camera({11, 22, 33}, {44, 55, 66});
  EXPECT_NE(u32(0x0058eaec), 0u);
  sim().step(1);
  EXPECT_NE(f32(kCamSrc), 11.0f) << "still the engine's camera";
  map.write_camera({11, 22, 33}, {44, 55, 66});
  for (const auto& [site, patched] : kCameraSet) EXPECT_EQ(u32(site), patched) << std::hex << site;
  sim().step(5);
  EXPECT_EQ(camera_block(), (std::vector<float>{11, 22, 33, 44, 55, 66}));
  EXPECT_TRUE(sim().audit_patches().unguarded.empty());
  expect_no_crash();
}

TEST_F(EngineTest, IsCameraFrozenTellsARunningHandlerFromAStoppedOne) {
  File1Map map(map_link());
  // Walking, so the handler has something new to write every frame.
  sim().press(SCE_UP);
  sim().start_clock(60.0);
  EXPECT_FALSE(map.is_camera_frozen(std::chrono::milliseconds(300)));
  map.freeze_camera(true);
  map.write_camera({11, 22, 33}, {44, 55, 66});
  EXPECT_TRUE(map.is_camera_frozen(std::chrono::milliseconds(300)));
  const Vec3 pos = map.player_pos();
  EXPECT_TRUE(eventually([&] { return map.player_pos() != pos; }, 1.0)) << "the game kept running";
  map.freeze_camera(false);
  EXPECT_FALSE(map.is_camera_frozen(std::chrono::milliseconds(300)));
  sim().stop_clock();
  expect_no_crash();
}

// ---- stop --------------------------------------------------------------------------------------

// Every patch set switched on and off once, so each originals file holds its engine words.
void run_every_patch_once(File1Map& map) {
  map.freeze_camera(true);
  map.free_aim(true);
  ASSERT_TRUE(map.start_input_shadow());
  ASSERT_TRUE(map.reload_patch(true));
  map.freeze_camera(false);
  map.free_aim(false);
  ASSERT_TRUE(map.stop_input_shadow());
  ASSERT_TRUE(map.reload_patch(false));
}

// What the program does on its way out, whatever it switched on.
void stop_everything(File1Map& map) {
  map.freeze_camera(false);
  map.free_aim(false);
  map.vbtn_install(false);
  ASSERT_TRUE(map.reload_patch(false));
}

TEST_F(EngineTest, AStopAfterARunThatPatchedNothingWritesNoCode) {
  std::map<std::uint32_t, std::uint32_t> before;
  {
    File1Map first(map_link());
    run_every_patch_once(first);
  }
  for (const char* name : {"hx_code_orig.json", "hx_code_orig_f1_freeaim.json",
                           "hx_code_orig_f1_reload.json", "hx_code_orig_f1_vbtn.json"}) {
    ASSERT_TRUE(std::filesystem::exists(dir() / name)) << name;
  }
  ram().clear_write_log();
  File1Map map(map_link());
  sim().step(1);
  stop_everything(map);
  sim().step(1);
  EXPECT_TRUE(sim().audit_patches().writes.empty());
  for (const auto& w : ram().write_log()) ADD_FAILURE() << "write at 0x" << std::hex << w.addr;
  expect_no_crash();
}

TEST_F(EngineTest, AStopAfterAKilledRunRestoresExactlyTheSitesItLeftPatched) {
  std::map<std::uint32_t, std::uint32_t> engine;
  for (const auto& [site, patched] : kCameraSet) engine[site] = u32(site);
  {
    File1Map first(map_link());
    run_every_patch_once(first);
  }
  {
    File1Map killed(map_link());
    killed.freeze_camera(true);  // and the process dies: no stop
  }
  ram().clear_write_log();
  File1Map map(map_link());
  stop_everything(map);
  std::set<std::uint32_t> written;
  for (const auto& w : sim().audit_patches().writes) written.insert(w.addr);
  std::set<std::uint32_t> want;
  for (const auto& [site, patched] : kCameraSet) want.insert(site);
  EXPECT_EQ(written, want) << "only the camera's sites, which the killed run left patched";
  for (const auto& [site, patched] : kCameraSet) {
    EXPECT_EQ(words_written_at(site), (std::vector<std::uint32_t>{kSentinel, engine[site]}))
        << std::hex << site;
  }
  EXPECT_TRUE(sim().audit_patches().unguarded.empty());
  sim().step(2);
  expect_no_crash();
}

// ---- injection ---------------------------------------------------------------------------------

class InjectionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Control type 0 with its face-button entry: square uses, cross fires, circle dashes.
    put_u8(kControlType, 0);
    put_u32(kBtnMapTable + 0, kActUse);
    put_u32(kBtnMapTable + 4, kActFire);
    put_u32(kBtnMapTable + 8, kActDash);
    hook_engine_word_ = u32(kVbtnHook);
  }
  // Held by the player, transformed by the program; two frames: the pad refill puts the
  // physical buttons in the pad structure, the next frame's mapper reads them.
  std::uint32_t held_after(File1Map& map, std::uint16_t physical, std::uint16_t press,
                           std::uint16_t suppress) {
    sim().press(physical);
    map.set_input_transform(press, suppress);
    sim().step(2);
    const std::uint32_t held = u32(kHeld0);
    sim().release_buttons(physical);
    map.set_input_transform(0, 0);
    sim().step(2);
    EXPECT_EQ(u32(kHeld0), 0u) << "released";
    return held;
  }
  std::uint32_t hook_engine_word_ = 0;
};

TEST_F(InjectionTest, PressAndSuppressReachTheHeldActionBitsThroughTheMapper) {
  File1Map map(map_link());
  // Without the cave the masks reach nothing.
  EXPECT_FALSE(map.set_input_transform(SCE_CROSS, 0));
  sim().step(2);
  EXPECT_EQ(u32(kHeld0), 0u);
  map.set_input_transform(0, 0);

  ASSERT_TRUE(map.start_input_shadow());
  sim().step(2);
  EXPECT_EQ(u32(kHeld0), 0u) << "an installed cave presses nothing by itself";
  const struct {
    const char* name;
    std::uint16_t physical, press, suppress;
    std::uint32_t held;
  } cases[] = {
      {"a virtual press", 0, SCE_CROSS, 0, kActFire},
      {"two virtual presses", 0, SCE_CROSS | SCE_CIRCLE, 0, kActFire | kActDash},
      {"the player's own button passes", kSquare, 0, 0, kActUse},
      {"the player's button stripped", kSquare, 0, kSquare, 0},
      {"pressed and suppressed: press wins", kSquare, SCE_CIRCLE, kSquare | SCE_CIRCLE, kActDash},
      {"held by the player, stripped and pressed", SCE_CIRCLE, SCE_CIRCLE, SCE_CIRCLE, kActDash},
      {"a button without a source bit presses nothing", 0, SCE_UP, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(held_after(map, c.physical, c.press, c.suppress), c.held) << c.name;
  }
  expect_no_crash();
  EXPECT_TRUE(sim().audit_patches().unguarded.empty());

  ASSERT_TRUE(map.stop_input_shadow());
  EXPECT_EQ(u32(kVbtnHook), hook_engine_word_);
  // The game's own mapper load is back in charge.
  EXPECT_EQ(held_after(map, SCE_CROSS, 0, SCE_CROSS), kActFire);
  expect_no_crash();
}

TEST_F(InjectionTest, SilenceCentresTheStickTheGameSees) {
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  sim().set_sticks(0x7f, 0x00);  // left stick fully forward
  sim().step(2);
  EXPECT_EQ(u32(kHeld0), kActForward);
  const float z_walking = f32(kPos0 + 8);
  sim().step(1);
  EXPECT_GT(f32(kPos0 + 8), z_walking);

  ASSERT_TRUE(map.silence_analog(true));
  sim().step(1);
  EXPECT_EQ(u32(kHeld0), 0u);
  const float z = f32(kPos0 + 8);
  sim().step(5);
  EXPECT_EQ(f32(kPos0 + 8), z) << "she stands";
  // Buttons still pass while the stick is silenced.
  EXPECT_EQ(held_after(map, kSquare, SCE_CROSS, 0), kActUse | kActFire);

  ASSERT_TRUE(map.silence_analog(false));
  sim().step(1);
  EXPECT_EQ(u32(kHeld0), kActForward);
  expect_no_crash();
}

TEST_F(InjectionTest, LivenessAndRepairAfterAStateLoadFromBeforeTheInstall) {
  sim().save_state("before install");
  File1Map map(map_link());
  sim().start_clock(60.0);
  EXPECT_FALSE(map.injection_live(300ms)) << "not installed";
  ASSERT_TRUE(map.start_input_shadow());
  ASSERT_TRUE(map.set_input_transform(SCE_CIRCLE, kSquare));
  EXPECT_TRUE(map.injection_live(1s));
  // The driver's masks are back afterwards (circle pressed, square stripped).
  EXPECT_EQ(u32(kPressMask), 0x0020u);
  EXPECT_EQ(u32(kKeepMask), ~0x0100u);
  EXPECT_TRUE(eventually([&] { return u32(kHeld0) == kActDash; }, 1.0));

  ASSERT_TRUE(sim().load_state("before install"));
  EXPECT_EQ(u32(kVbtnHook), hook_engine_word_);
  EXPECT_FALSE(map.input_shadow_healthy());
  EXPECT_TRUE(eventually([&] { return u32(kHeld0) == 0; }, 1.0)) << "the press is gone";
  EXPECT_FALSE(map.injection_live(300ms)) << "a press into a cave the game no longer enters";
  EXPECT_EQ(u32(kPressMask), 0x0020u) << "the driver's masks are written back after a miss too";
  EXPECT_EQ(u32(kKeepMask), ~0x0100u);

  // Repaired while the game runs: the wanted masks come back with the cave.
  EXPECT_TRUE(map.reinstall_input_shadow());
  EXPECT_TRUE(map.input_shadow_healthy());
  EXPECT_TRUE(eventually([&] { return u32(kHeld0) == kActDash; }, 1.0));
  EXPECT_TRUE(map.injection_live(1s));
  ASSERT_TRUE(map.set_input_transform(SCE_CROSS, 0));
  EXPECT_TRUE(eventually([&] { return u32(kHeld0) == kActFire; }, 1.0));
  sim().stop_clock();
  expect_no_crash();
  EXPECT_TRUE(sim().audit_patches().unguarded.empty());
}

// ---- reload ------------------------------------------------------------------------------------

class ReloadEngineTest : public EngineTest {
 protected:
  static std::uint32_t item(int slot) {
    return 0x003967d0 + static_cast<std::uint32_t>(slot) * 0x3c;
  }
  std::uint32_t count(int slot) { return u32(item(slot) + 0x24); }
  void put_item(int slot, std::uint32_t n, std::uint16_t owner, std::uint8_t type) {
    put_u32(item(slot) + 0x24, n);
    put_u16(item(slot) + 0x28, owner);
    put_u8(item(slot) + 0x2b, type);
  }
  // The ammunition slots of the reload requests the program raised, in order.
  std::vector<int> offered() {
    std::map<std::uint64_t, std::map<std::uint32_t, std::uint8_t>> by_message;
    for (const auto& w : ram().write_log()) {
      for (std::size_t i = 0; i < w.data.size(); ++i) {
        const std::uint32_t a = w.addr + static_cast<std::uint32_t>(i);
        if (a >= kReloadReq && a < kReloadReq + 3) by_message[w.message][a] = w.data[i];
      }
    }
    std::vector<int> out;
    for (const auto& [message, bytes] : by_message) {
      if (bytes.size() == 3 && bytes.at(kReloadReq) == 1) out.push_back(bytes.at(kReloadReq + 2));
    }
    return out;
  }
};

TEST_F(ReloadEngineTest, TheEngineDeclinesTheFirstCandidateAndLoadsFromTheSecond) {
  // The level's inventory: the handgun in item slot 3 (10 rounds, in hand) and its rounds in
  // slot 5, both carried by the player; the partner carries rounds of the same kind in slot 7.
  ASSERT_EQ(u8(kChar0 + 0xc7c), 3);
  ASSERT_EQ(u16(item(3) + 0x28), 1);
  ASSERT_EQ(count(3), 10u);
  ASSERT_EQ(u16(item(5) + 0x28), 1);
  const std::uint8_t gun_type = u8(item(3) + 0x2b), rounds_type = u8(item(5) + 0x2b);
  ASSERT_EQ(u8(item(7) + 0x2b), rounds_type);
  ASSERT_EQ(u16(item(7) + 0x28), 2);
  const std::uint32_t rounds = count(5);
  // The player also carries shells the handgun does not take, offered first (the lower slot
  // of the two flagged kinds), and the partner's rounds sit before everything in the table.
  const std::uint8_t shells_type = u8(item(9) + 0x2b);
  ASSERT_NE(shells_type, rounds_type);
  put_item(4, 8, 1, shells_type);
  put_item(2, 15, 2, rounds_type);
  ASSERT_NE(shells_type, gun_type);

  File1Map map(map_link());
  const auto plan = map.find_reload();
  ASSERT_TRUE(plan);
  ASSERT_GE(plan->candidates.size(), 2u);
  ASSERT_EQ(plan->candidates[0].slot, 4);
  ASSERT_EQ(plan->candidates[1].slot, 5);

  sim().start_clock(60.0);
  ASSERT_TRUE(map.reload_patch(true));
  ASSERT_TRUE(map.reload_patch_ready());
  ram().clear_write_log();
  EXPECT_EQ(map.do_reload(), "reloading from 5 (11/15)");
  EXPECT_EQ(offered(), (std::vector<int>{4, 5}));
  EXPECT_EQ(count(3), 11u);
  EXPECT_EQ(count(5), rounds - 1);
  EXPECT_EQ(count(4), 8u) << "a refusal moves nothing";
  EXPECT_EQ(count(2), 15u);
  EXPECT_EQ(count(7), 15u);
  EXPECT_TRUE(map.busy_with_action());

  // While the animation plays the engine refuses every combine.
  ram().clear_write_log();
  EXPECT_FALSE(map.do_reload().has_value());
  EXPECT_EQ(offered(), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(count(3), 11u);
  EXPECT_EQ(count(5), rounds - 1);

  // Once it ends, the bind loads the next round.
  ASSERT_TRUE(eventually([&] { return !map.busy_with_action(); }, 3.0));
  EXPECT_EQ(map.do_reload(), "reloading from 5 (12/15)");
  EXPECT_EQ(count(3), 12u);
  EXPECT_EQ(count(5), rounds - 2);
  EXPECT_EQ(count(2), 15u);
  EXPECT_EQ(count(7), 15u);

  ASSERT_TRUE(map.reload_patch(false));
  EXPECT_FALSE(map.reload_patch_ready());
  sim().stop_clock();
  expect_no_crash();
  EXPECT_TRUE(sim().audit_patches().unguarded.empty());
}

TEST_F(ReloadEngineTest, TheRequestWaitsOnTheMapsClockWhileTheGameRunsThroughIt) {
  // No frame runs but in the clock's sleeps: the cave answers only if the map waits on it.
  hx::test::StepClock clock(sim());
  File1Map map(map_link(nullptr, &clock));
  ASSERT_TRUE(map.reload_patch(true));
  const std::uint64_t frames = sim().frames();
  ram().clear_write_log();
  EXPECT_EQ(map.do_reload(), "reloading from 5 (11/15)");
  EXPECT_EQ(count(3), 11u);
  // Answered within the polls, each 0.05 s of the clock's time and three game frames.
  EXPECT_GE(clock.sleeps(), 1);
  EXPECT_LT(clock.sleeps(), 12);
  EXPECT_EQ(sim().frames() - frames, static_cast<std::uint64_t>(clock.sleeps()) * 3);
  EXPECT_EQ(clock.now().time_since_epoch(),
            std::chrono::seconds(100) + clock.sleeps() * std::chrono::milliseconds(50));
  expect_no_crash();
}

TEST_F(ReloadEngineTest, AGivenPlanWithoutCandidatesOffersItsAmmoAlone) {
  File1Map map(map_link());
  auto plan = map.find_reload();
  ASSERT_TRUE(plan);
  plan->ammo = *map.item_at(5);
  plan->candidates.clear();
  sim().start_clock(60.0);
  ASSERT_TRUE(map.reload_patch(true));
  ram().clear_write_log();
  EXPECT_EQ(map.do_reload(plan), "reloading from 5 (11/15)");
  EXPECT_EQ(offered(), (std::vector<int>{5}));
  sim().stop_clock();
  expect_no_crash();
}

TEST_F(ReloadEngineTest, AnUnansweredRequestWhileTheGameIsInAMenu) {
  File1Map map(map_link());
  ASSERT_TRUE(map.reload_patch(true));
  sim().set_menu_open(true);  // the routine the cave sits in does not run
  sim().start_clock(60.0);
  EXPECT_FALSE(map.do_reload().has_value());
  EXPECT_EQ(count(3), 10u);
  EXPECT_EQ(u8(kReloadReq), 1) << "the request stays raised";
  sim().stop_clock();
  sim().set_menu_open(false);
  // A request left raised (one the engine would accept) does not fire when the hook goes in
  // again: the install clears it first.
  ASSERT_TRUE(map.reload_patch(false));
  ram().write(kReloadReq, std::vector<std::uint8_t>{1, 3, 5});
  ASSERT_TRUE(map.reload_patch(true));
  EXPECT_EQ(u8(kReloadReq), 0);
  sim().step(3);
  EXPECT_EQ(count(3), 10u);
  expect_no_crash();
}

// ---- developer tools on the title menus ---------------------------------------------------------

// Game time for the pad tools: each look at the clock costs a millisecond, a sleep lasts its
// length, and the console runs one frame for every 1/60 s that passes. The presses and the
// frames they fall in are the same on every run, however busy the machine is.
class FrameClock final : public hx::Clock {
 public:
  explicit FrameClock(hx::sim::Simulator& sim) : sim_(sim) {}
  time_point now() override {
    advance(std::chrono::milliseconds(1));
    return start_ + elapsed_;
  }
  void sleep_for(duration d) override { advance(d); }

 private:
  void advance(duration d) {
    elapsed_ += d;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_).count();
    const std::int64_t due = ns * 60 / 1'000'000'000;
    if (due > frames_) {
      sim_.step(static_cast<int>(due - frames_));
      frames_ = due;
    }
  }

  hx::sim::Simulator& sim_;
  const time_point start_ = std::chrono::steady_clock::now();
  duration elapsed_{};
  std::int64_t frames_ = 0;
};

class MenuTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    sim().go_to_menu();
    clock_ = std::make_unique<FrameClock>(sim());
    pad_ = std::make_unique<hx::pad::Pad>(link(), *clock_);
  }
  void TearDown() override {
    pad_.reset();
    clock_.reset();
    EngineTest::TearDown();
  }

  // The pad tools' pad over the test's link, on the frame clock.
  hx::pad::Pad& pad() { return *pad_; }

 private:
  std::unique_ptr<FrameClock> clock_;
  std::unique_ptr<hx::pad::Pad> pad_;
};

TEST_F(MenuTest, EachPadToolPressIsOneMenuStep) {
  ASSERT_EQ(u32(kScreen), 0x14u);
  const struct {
    std::vector<std::string> args;
    std::uint32_t screen;
  } steps[] = {
      {{"start"}, 0x15},             // title -> main menu
      {{"circle"}, 0x1f},            // the first entry
      {{"circle"}, 0x15},            // back
      {{"down", "90"}, 0x15},        // the cursor moves
      {{"CIRCLE"}, 0x03},            // the second entry: the terms screen
      {{"circle", "--hold"}, 0x04},  // a held button is one press too
  };
  for (const auto& s : steps) {
    std::ostringstream out;
    EXPECT_EQ(hx::pad::run(pad(), s.args, out), 0) << s.args[0];
    EXPECT_EQ(u32(kScreen), s.screen) << s.args[0] << ": " << out.str();
  }
  EXPECT_EQ(u16(0x00292b9c), 0xFFFF);
}

TEST_F(MenuTest, AutopilotWalksFromTheTitleToTheLobby) {
  std::ostringstream out;
  EXPECT_EQ(hx::autopilot::run(pad(), {}, out), 0) << out.str();
  EXPECT_EQ(u32(kScreen), 0x01u);
  const std::string text = out.str();
  const std::string last = "reached goal 0x01\n";
  ASSERT_GE(text.size(), last.size()) << text;
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // Every screen on the way had a rule; a screen may take a second try.
  EXPECT_EQ(text.find("no rule"), std::string::npos) << text;
  for (const char* screen :
       {"screen 0x14 -> Start\n", "screen 0x15 -> select(1)+O\n", "screen 0x04 -> Right+O\n"}) {
    EXPECT_NE(text.find(screen), std::string::npos) << screen << " in\n" << text;
  }
  expect_no_crash();
}

}  // namespace
