// File 1's controls against the console simulator: the virtual-button cave as installed in RAM,
// the masks and flags the driver sets every frame, recovery after a save-state load, the
// liveness probe, the button tables and the aiming support.
#include <gtest/gtest.h>

#include <cmath>

#include "f1_sim_fixture.h"
#include "maps/file1/map.h"

using namespace std::chrono_literals;

namespace {

using hx::maps::Vec3;
using hx::maps::f1::File1Map;

constexpr std::uint32_t kSentinel = 0x00000040;
constexpr std::uint32_t kHook = 0x001afd38;
constexpr std::uint32_t kHookEngineWord = 0x8ccc0000;  // lw $t4, 0($a2), the mapper's load
constexpr std::uint32_t kPress = 0x002da000, kKeep = 0x002da004, kSilence = 0x002da008;
constexpr std::uint32_t kChar0 = 0x00476dd0;

// The cave at 0x002da010, as the game map's listing gives it.
const std::vector<std::uint32_t> kVbtnCave = {
    0x8ccc0000, 0x3c01002d, 0x3421a004, 0x8c210000, 0x01816024, 0x3c01002d, 0x3421a000,
    0x8c210000, 0x01816025, 0x3c01002d, 0x3421a008, 0x8c210000, 0x1020000a, 0x00000000,
    0x2401c000, 0xa4c00018, 0xa4c1001a, 0xa4c0001c, 0xa4c0001e, 0xa4c00020, 0xa4c10022,
    0xa4c00024, 0xa4c00026, 0x0806bf50, 0x00000000,
};

class ControlsTest : public f1test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    put_u32(kHook, kHookEngineWord);
  }
  void expect_cave_installed() {
    for (std::size_t i = 0; i < kVbtnCave.size(); ++i) {
      EXPECT_EQ(u32(0x002da010 + 4 * i), kVbtnCave[i]) << "cave word " << i;
    }
    EXPECT_EQ(u32(kHook), 0x080b6804u);
  }
  void expect_masks(std::uint32_t press, std::uint32_t keep, std::uint32_t silence) {
    EXPECT_EQ(u32(kPress), press);
    EXPECT_EQ(u32(kKeep), keep);
    EXPECT_EQ(u32(kSilence), silence);
  }
  std::size_t scratch_writes() { return writes_in(kPress, kSilence + 4).size(); }
};

TEST_F(ControlsTest, CaveGoesInAsListedWithMasksPrimedFirstAndTheHookLast) {
  File1Map map(map_link());
  ram().clear_write_log();
  ASSERT_TRUE(map.start_input_shadow());
  expect_cave_installed();
  expect_masks(0, 0xFFFFFFFF, 0);
  for (std::size_t i = 0; i < kVbtnCave.size(); ++i) {
    const std::uint32_t addr = 0x002da010 + 4 * i;
    EXPECT_EQ(words_written_at(addr), (std::vector<std::uint32_t>{kSentinel, kVbtnCave[i]}))
        << "cave word " << i;
    // Keep mask all ones before any cave word; every cave word before the hook.
    EXPECT_LT(first_write_seq(kKeep), first_write_seq(addr));
    EXPECT_LT(last_write_seq(addr), last_write_seq(kHook));
  }
  EXPECT_EQ(words_written_at(kHook), (std::vector<std::uint32_t>{kSentinel, 0x080b6804}));
  EXPECT_TRUE(map.start_input_shadow());  // already in: nothing more
  const auto text = read_text(dir() / "hx_code_orig_f1_vbtn.json");
  EXPECT_NE(text.find("\"0x001afd38\": \"0000cc8c\""), std::string::npos) << text;

  ASSERT_TRUE(map.set_input_transform(0x8000, 0x2000));
  ram().clear_write_log();
  EXPECT_TRUE(map.stop_input_shadow());
  // Masks cleared before the cave comes out; then zeros back in the cave and the engine's
  // word at the hook.
  expect_masks(0, 0xFFFFFFFF, 0);
  EXPECT_LT(last_write_seq(kSilence), first_write_seq(kHook));
  for (std::size_t i = 0; i < kVbtnCave.size(); ++i) {
    const std::uint32_t addr = 0x002da010 + 4 * i;
    EXPECT_EQ(u32(addr), 0u) << "cave word " << i;
    if (kVbtnCave[i] == 0) {
      // A zero word of the cave already reads as the empty cave: it is not written again.
      EXPECT_TRUE(words_written_at(addr).empty()) << "cave word " << i;
      continue;
    }
    EXPECT_EQ(words_written_at(addr), (std::vector<std::uint32_t>{kSentinel, 0}));
    // The hook is back before the cave is taken apart, so the game never runs half a cave.
    EXPECT_LT(last_write_seq(kHook), first_write_seq(addr)) << "cave word " << i;
  }
  EXPECT_EQ(u32(kHook), kHookEngineWord);
  EXPECT_EQ(words_written_at(kHook), (std::vector<std::uint32_t>{kSentinel, kHookEngineWord}));

  ram().clear_write_log();
  EXPECT_FALSE(map.stop_input_shadow());
  EXPECT_TRUE(ram().write_log().empty());
}

// A run killed with the cave in, then a new run.
TEST_F(ControlsTest, KilledRunThenNewRun) {
  for (const bool keep_file : {true, false}) {
    SCOPED_TRACE(keep_file ? "originals kept" : "originals deleted");
    put_u32(kHook, kHookEngineWord);
    {
      File1Map killed(map_link());
      ASSERT_TRUE(killed.start_input_shadow());
      killed.set_input_transform(0x4000, 0);
    }
    if (!keep_file) std::filesystem::remove(dir() / "hx_code_orig_f1_vbtn.json");
    File1Map next(map_link());
    ASSERT_TRUE(next.start_input_shadow());
    expect_cave_installed();
    expect_masks(0, 0xFFFFFFFF, 0);
    EXPECT_NO_THROW(next.stop_input_shadow());
    if (keep_file) {
      EXPECT_EQ(u32(kHook), kHookEngineWord);
      for (std::size_t i = 0; i < kVbtnCave.size(); ++i) EXPECT_EQ(u32(0x002da010 + 4 * i), 0u);
    } else {
      // The engine's word at the hook is unknown, so the hook stays; the cave it enters must
      // stay whole with it.
      expect_cave_installed();
      expect_masks(0, 0xFFFFFFFF, 0);
    }
  }
}

TEST_F(ControlsTest, InputTransformMasksInSourceBits) {
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  const struct {
    std::uint16_t press, suppress;
    std::uint32_t press_mask, keep_mask;
  } cases[] = {
      {0x2000, 0x2000, 0x0020, 0xFFFFFFDF},  // circle both: the cave ORs last, so pressed
      {0x0010, 0x0000, 0x0000, 0xFFFFFFFF},  // up has no source bit
      {0xC000, 0x0800, 0x0110, 0xFFFFFBFF},  // square + cross pressed, r1 stripped
      {0x0700, 0x0300, 0x08C0, 0xFFFFFF3F},  // l1 r2 l2 pressed, r2 l2 stripped
      {0x0000, 0x0000, 0x0000, 0xFFFFFFFF},  // all defaults release everything
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(map.set_input_transform(c.press, c.suppress)) << std::hex << c.press;
    EXPECT_EQ(u32(kPress), c.press_mask) << std::hex << c.press;
    EXPECT_EQ(u32(kKeep), c.keep_mask) << std::hex << c.press;
  }
  map.set_input_transform(0x4000, 0x8000);
  EXPECT_EQ(u32(kSilence), 0u);
  // File 1's cave can only centre the stick: any override centres it, and the next transform
  // without one gives the stick back, masks untouched.
  EXPECT_TRUE(map.set_input_transform(0x4000, 0x8000, 0x7F, 0x7F));
  EXPECT_EQ(u32(kSilence), 1u);
  EXPECT_EQ(u32(kPress), 0x0010u);
  EXPECT_TRUE(map.set_input_transform(0x4000, 0x8000));
  EXPECT_EQ(u32(kSilence), 0u);
  // The analog silence holds the stick centred whatever the transform says.
  map.silence_analog(true);
  EXPECT_TRUE(map.set_input_transform(0x4000, 0x8000));
  EXPECT_EQ(u32(kSilence), 1u);
}

TEST_F(ControlsTest, MasksAndSilenceAreWrittenOnlyOnChange) {
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  ram().clear_write_log();
  map.set_input_transform(0x4000, 0);
  const auto after_first = scratch_writes();
  EXPECT_GT(after_first, 0u);
  map.set_input_transform(0x4000, 0);
  EXPECT_EQ(scratch_writes(), after_first);

  ram().clear_write_log();
  EXPECT_TRUE(map.silence_analog(true));
  EXPECT_EQ(u32(kSilence), 1u);
  EXPECT_TRUE(map.analog_silenced());
  EXPECT_TRUE(map.silence_analog(true));
  EXPECT_EQ(words_written_at(kSilence).size(), 1u);
  EXPECT_TRUE(map.silence_analog(false));
  EXPECT_EQ(u32(kSilence), 0u);
  EXPECT_FALSE(map.analog_silenced());
  EXPECT_EQ(words_written_at(kSilence).size(), 2u);
}

TEST_F(ControlsTest, AFailedMaskWriteIsWrittenAgainOnTheNextCall) {
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  ASSERT_TRUE(map.set_input_transform(0x4000, 0));
  link().pine().close();
  // The release is lost on the way...
  EXPECT_FALSE(map.set_input_transform(0, 0));
  EXPECT_FALSE(map.silence_analog(true));
  EXPECT_EQ(map.injection_errors(), 2);
  EXPECT_EQ(u32(kPress), 0x10u);
  ASSERT_TRUE(link().hook());
  // ...and must not leave cross pressed for the rest of the run.
  EXPECT_TRUE(map.set_input_transform(0, 0));
  EXPECT_EQ(u32(kPress), 0u);
  EXPECT_TRUE(map.silence_analog(true));
  EXPECT_EQ(u32(kSilence), 1u);
}

TEST_F(ControlsTest, SaveStateFromBeforeTheInstallIsDetectedAndRepaired) {
  const auto before_install = ram().snapshot();
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  EXPECT_TRUE(map.input_shadow_healthy());
  map.set_input_transform(0x2000, 0x8000);
  map.silence_analog(true);

  ram().restore(before_install);
  EXPECT_EQ(u32(kHook), kHookEngineWord);
  EXPECT_FALSE(map.input_shadow_healthy());
  ram().clear_write_log();
  EXPECT_TRUE(map.reinstall_input_shadow());
  expect_cave_installed();
  // The driver's wanted state is back, and was in place before the hook went live.
  expect_masks(0x0020, 0xFFFFFEFF, 1);
  EXPECT_LT(last_write_seq(kKeep), first_write_seq(kHook));
  EXPECT_TRUE(map.input_shadow_healthy());
  // The next identical transform is trusted to RAM again: no write.
  ram().clear_write_log();
  map.set_input_transform(0x2000, 0x8000);
  EXPECT_EQ(scratch_writes(), 0u);
}

TEST_F(ControlsTest, SaveStateWithOtherMasksIsDetectedAndRepaired) {
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  map.set_input_transform(0x4000, 0);
  const auto cross_held = ram().snapshot();
  map.set_input_transform(0, 0x2000);
  ram().restore(cross_held);
  EXPECT_FALSE(map.input_shadow_healthy());
  EXPECT_TRUE(map.reinstall_input_shadow());
  expect_masks(0, 0xFFFFFFDF, 0);
  EXPECT_TRUE(map.input_shadow_healthy());
}

TEST_F(ControlsTest, HealthNeedsTheCaveInstalled) {
  File1Map map(map_link());
  EXPECT_FALSE(map.input_shadow_healthy());
  ASSERT_TRUE(map.start_input_shadow());
  EXPECT_TRUE(map.input_shadow_healthy());
  // A link hiccup is no reason to reinstall.
  link().pine().close();
  EXPECT_TRUE(map.input_shadow_healthy());
  ASSERT_TRUE(link().hook());
  map.stop_input_shadow();
  EXPECT_FALSE(map.input_shadow_healthy());
}

class InjectionLiveTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    put_u8(0x003065bc, 0);  // control type 0
    // Type 0: square fires, cross uses, circle dashes.
    put_u32(0x002168c0, 0x20);
    put_u32(0x002168c4, 0x100);
    put_u32(0x002168c8, 0x10);
  }
};

TEST_F(InjectionLiveTest, NoFireButtonInTheTableIsNotLive) {
  put_u32(0x002168c0, 0x100);
  File1Map map(map_link());
  ASSERT_TRUE(map.start_input_shadow());
  f1test::Ticker mapper([&] { put_u32(kChar0 + 0xf80, 0x20); });
  EXPECT_FALSE(map.injection_live(200ms));
}

TEST(ButtonVocabulary, NamesAndSourceBits) {
  const struct {
    const char* name;
    std::uint16_t bit;
  } names[] = {{" Cross ", 0x4000}, {"SQUARE", 0x8000},   {"select", 0x0001},   {"l3", 0x0002},
               {"R1", 0x0800},      {"triangle", 0x1000}, {"nonsense", 0x2000}, {"", 0x2000}};
  for (const auto& n : names) EXPECT_EQ(File1Map::sce_button(n.name), n.bit) << n.name;
  EXPECT_EQ(File1Map::sce_button("nonsense", 0x0040), 0x0040);

  // SCE bit -> source bit, as the mapper's word has them; everything else has none.
  const struct {
    std::uint16_t sce;
    std::uint32_t src;
  } table[] = {{0x8000, 0x0100}, {0x4000, 0x0010}, {0x2000, 0x0020}, {0x0800, 0x0400},
               {0x0400, 0x0800}, {0x0200, 0x0040}, {0x0100, 0x0080}};
  std::uint32_t all_src = 0;
  std::uint16_t all_sce = 0;
  for (const auto& t : table) {
    EXPECT_EQ(hx::maps::f1::sce_to_src(t.sce), t.src) << std::hex << t.sce;
    EXPECT_EQ(hx::maps::f1::src_to_sce(t.src), t.sce) << std::hex << t.src;
    all_src |= t.src;
    all_sce = static_cast<std::uint16_t>(all_sce | t.sce);
  }
  EXPECT_EQ(hx::maps::f1::sce_to_src(0x10FF), 0u);  // d-pad, start, select, sticks, triangle
  EXPECT_EQ(hx::maps::f1::sce_to_src(0xFFFF), all_src);
  EXPECT_EQ(hx::maps::f1::src_to_sce(0xFFFFFFFF), all_sce);
}

TEST_F(ControlsTest, ButtonForActionFollowsTheLiveControlType) {
  // Entry 1 (12 bytes on): square uses, cross dashes, circle fires. Entry 2: nothing dashes.
  put_u32(0x002168cc, 0x100);
  put_u32(0x002168d0, 0x10);
  put_u32(0x002168d4, 0x20);
  put_u32(0x002168d8, 0x20);
  put_u32(0x002168dc, 0x100);
  put_u32(0x002168e0, 0x01);
  File1Map map(map_link());
  put_u8(0x003065bc, 5);  // reads entry 5 & 3 = 1
  EXPECT_EQ(map.control_type_index(), 5);
  const auto table = map.button_action_map();
  EXPECT_EQ(table.at("square"), 0x100u);
  EXPECT_EQ(table.at("cross"), 0x10u);
  EXPECT_EQ(table.at("circle"), 0x20u);

  const auto dash = map.button_for_action(0x10);
  EXPECT_EQ(dash.bit, 0x4000);
  EXPECT_EQ(dash.name, "cross");
  EXPECT_FALSE(dash.may_suppress);
  const auto fire = map.button_for_action(0x20);
  EXPECT_EQ(fire.bit, 0x2000);
  EXPECT_TRUE(fire.may_suppress);
  const auto both = map.button_for_action(0x30);  // first of square, cross, circle sharing a bit
  EXPECT_EQ(both.name, "cross");
  EXPECT_EQ(map.button_for_action(0x4).bit, 0);
  EXPECT_EQ(map.dash_button_for().bit, 0x4000);
  EXPECT_FALSE(map.dash_button_for().may_suppress);

  put_u8(0x003065bc, 2);
  EXPECT_EQ(map.button_for_action(0x20, std::nullopt).name, "square");
  // No dash button named: circle, which may be stripped.
  EXPECT_EQ(map.dash_button_for().bit, 0x2000);
  EXPECT_TRUE(map.dash_button_for().may_suppress);
  // An explicit type wins over the live one.
  EXPECT_EQ(map.button_for_action(0x10, 1).name, "cross");

  link().pine().close();
  EXPECT_FALSE(map.control_type_index().has_value());
  EXPECT_TRUE(map.button_action_map().empty());
  EXPECT_EQ(map.button_for_action(0x20).bit, 0);
}

TEST_F(ControlsTest, CharacterStateReads) {
  File1Map map(map_link());
  const std::uint32_t slot2 = 0x00478f90;
  put_u32(kChar0 + 0xf80, 0x121);
  put_u32(kChar0 + 0xf78, 0x20);
  put_u8(kChar0 + 0x08, 2);
  put_u8(kChar0 + 0x09, 0x40);
  put_u8(slot2 + 0x08, 1);
  put_u8(slot2 + 0x09, 0x41);
  put_u32(0x00306418, 0x830);
  EXPECT_EQ(map.action_held(), 0x121u);
  EXPECT_EQ(map.action_pressed(), 0x20u);
  EXPECT_TRUE(map.in_aim_state());
  EXPECT_TRUE(map.busy_with_action());
  EXPECT_FALSE(map.in_aim_state(2));
  EXPECT_FALSE(map.busy_with_action(2));
  EXPECT_EQ(map.raw_press_bits(), 0x830u);

  // The local player: the first placed slot the engine does not drive.
  put_floats(kChar0 + 0x38, {5, 0, 5});
  put_u8(kChar0 + 0xff0, 1);
  put_floats(0x00477eb0 + 0x38, {0, 9, 0});  // height alone is not placed
  put_floats(slot2 + 0x38, {0, 0, -3});
  EXPECT_TRUE(map.is_ai_driven(0));
  EXPECT_EQ(map.local_slot(), 2);
  put_u8(slot2 + 0xff0, 1);
  EXPECT_FALSE(map.local_slot().has_value());

  link().pine().close();
  EXPECT_EQ(map.action_held(), 0u);
  EXPECT_FALSE(map.in_aim_state());
  EXPECT_FALSE(map.busy_with_action());
  EXPECT_FALSE(map.is_ai_driven());
  EXPECT_FALSE(map.local_slot().has_value());
}

TEST_F(ControlsTest, AimAngleIsClampedToTheEnginesLimit) {
  File1Map map(map_link());
  const struct {
    double deg;
    std::int16_t raw;
  } cases[] = {{50, 8191}, {-50, -8191}, {10, 1820}, {-10, -1820}, {0, 0}, {44.99, 8190}};
  for (const auto& c : cases) {
    EXPECT_EQ(map.set_aim_angle_deg(c.deg), c.raw) << c.deg;
    EXPECT_EQ(s16(kChar0 + 0xbc8), c.raw) << c.deg;
  }
  put_u16(kChar0 + 0xbc8, static_cast<std::uint16_t>(-4096));
  EXPECT_DOUBLE_EQ(map.read_aim_angle_deg(), -22.5);
}

TEST_F(ControlsTest, FreeAimSilencesTheServoAndGivesItBack) {
  const std::uint32_t sites[] = {0x00556968, 0x00556980, 0x00556998, 0x005569cc,
                                 0x005569d8, 0x005569e4, 0x005569e8};
  for (std::size_t i = 0; i < 7; ++i) put_u32(sites[i], 0x46000000 + static_cast<std::uint32_t>(i));
  File1Map map(map_link());
  map.free_aim(true);
  EXPECT_TRUE(map.wants_free_aim());
  for (auto s : sites) EXPECT_EQ(u32(s), 0u) << std::hex << s;
  EXPECT_TRUE(std::filesystem::exists(dir() / "hx_code_orig_f1_freeaim.json"));
  map.free_aim(false);
  EXPECT_FALSE(map.wants_free_aim());
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(u32(sites[i]), 0x46000000 + i) << std::hex << sites[i];
    EXPECT_EQ(words_written_at(sites[i]).back(), 0x46000000 + i);
  }
  // Off is off: the periodic check never patches again.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(map.ensure_free_aim());
  EXPECT_EQ(u32(sites[0]), 0x46000000u);
}

TEST_F(ControlsTest, WalkingWhileAiming) {
  File1Map map(map_link());
  const double r = 0.7071067811865476;
  const struct {
    double right, forward;
    std::int16_t heading;  // 16384 = 90 degrees
    double dt;
    std::optional<double> speed;
    double dx, dz, moved;
  } cases[] = {
      {1, 1, 0, 0.1, std::nullopt, -4.5 * r, 4.5 * r, 4.5},  // the diagonal, default speed
      {0, 1, 16384, 0.5, 10.0, 5, 0, 5},                     // forward at 90 degrees is +x
      {1, 0, 0, 1.0, 2.0, -2, 0, 2},                         // right at 0 degrees is -x
      {-3, 0, 16384, 0.2, 10.0, 0, -2, 2},                   // clamped to -1: left at 90 is -z
      {0.5, 0, 0, 0.2, 10.0, -1, 0, 1},                      // a half push moves half as far
      {0, 0, 0, 1.0, 10.0, 0, 0, 0},                         // no push: no move, no write
  };
  for (const auto& c : cases) {
    put_floats(kChar0 + 0x38, {100, 7, 200});
    put_u16(kChar0 + 0x92, static_cast<std::uint16_t>(c.heading));
    ram().clear_write_log();
    const double moved = map.aim_move_step(c.right, c.forward, c.dt, 0, c.speed);
    EXPECT_NEAR(moved, c.moved, 1e-6) << c.right << "," << c.forward;
    EXPECT_NEAR(f32(kChar0 + 0x38), 100 + c.dx, 1e-4) << c.right << "," << c.forward;
    EXPECT_EQ(f32(kChar0 + 0x3c), 7.f);
    EXPECT_NEAR(f32(kChar0 + 0x40), 200 + c.dz, 1e-4) << c.right << "," << c.forward;
    if (c.moved == 0) {
      EXPECT_TRUE(ram().write_log().empty());
    }
  }
  put_floats(kChar0 + 0x38, {100, 7, 200});
  put_u16(kChar0 + 0x92, 0);
  EXPECT_NEAR(map.strafe_step(-1, 0.5, 0, 4.0), 2.0, 1e-9);
  EXPECT_NEAR(f32(kChar0 + 0x38), 102.f, 1e-4);
  // A failed read never becomes a step from the origin.
  link().pine().close();
  EXPECT_THROW(map.aim_move_step(1, 0, 0.1, 0, std::nullopt), std::exception);
  ASSERT_TRUE(link().hook());
  EXPECT_NEAR(f32(kChar0 + 0x38), 102.f, 1e-4);
}

TEST_F(ControlsTest, AimHeadingLatch) {
  File1Map map(map_link());
  const std::uint32_t heading = kChar0 + 0x92;
  put_u16(heading, 1000);
  EXPECT_FALSE(map.hold_aim_heading(true));  // latches
  EXPECT_TRUE(map.aim_heading_locked());
  EXPECT_FALSE(map.hold_aim_heading(true));  // unchanged: nothing to do
  put_u16(heading, 1500);
  EXPECT_TRUE(map.hold_aim_heading(true));  // written back
  EXPECT_EQ(u16(heading), 1000);
  EXPECT_FALSE(map.hold_aim_heading(false));
  EXPECT_FALSE(map.aim_heading_locked());
  put_u16(heading, 2000);
  EXPECT_FALSE(map.hold_aim_heading(true));  // a fresh latch
  EXPECT_EQ(u16(heading), 2000);
}

}  // namespace
