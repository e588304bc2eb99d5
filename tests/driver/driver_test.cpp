// The camera driver against the File 1 engine model over a real PINE socket: attach, the
// frame loop writing a camera the frozen engine keeps, look and movement from scripted input,
// the level gate, re-freeze, recovery from a failed frame, and the hand-back.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "driver_fixture.h"
#include "input/devices.h"
#include "maps/file2/map.h"
#include "request_commands.h"
#include "sim/f2.h"

namespace {

using drivertest::DriverTest;
namespace f1 = hx::sim::f1;

constexpr std::uint32_t kNop = 0x00000000;
// Sleeps of the attach check that the camera holds still (0.6 s in 0.04 s polls).
constexpr int kAttachPolls = 15;

std::map<std::uint32_t, std::uint32_t> engine_words_now(f1test::SimTest& t) {
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& [site, word] : f1::engine_words()) out[site] = word;
  (void)t;
  return out;
}

// The address a write request starts at; none for any other request.
std::optional<std::uint32_t> write_address(const hx::sim::MessageEvent& m) {
  if (m.request.size() < 5 || m.request[0] < hx::sim::kWrite8 || m.request[0] > hx::sim::kWrite64) {
    return std::nullopt;
  }
  return m.request[1] | m.request[2] << 8 | m.request[3] << 16 |
         static_cast<std::uint32_t>(m.request[4]) << 24;
}

class DriverRunTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Collision and the clip write are tested apart; here the eye is the rig's own.
    settings({{"cam_collision", false}, {"near_clip", 0.0}, {"debug_log", true}});
  }

  // A cached translation of the engine's camera code lasting `stale_frames` after the freeze,
  // seen (or not) by the attach check, on the release the fixture runs: `position` is her
  // position in RAM, `cam_src` what the engine's camera code writes.
  template <typename Map>
  void cached_translation_is_reported(std::uint32_t position, std::uint32_t cam_src) {
    const std::string warning =
        "[!] camera not fully frozen - PCSX2 kept a cached translation of\n"
        "    the camera code. Stopping and starting the mod again usually\n"
        "    clears it. Driving anyway; the camera may jitter until it does.\n";
    struct Case {
      int stale_frames;
      bool warned;
    };
    // 36 game frames pass while the attach check watches the camera; a translation that lasts
    // longer than the check is as visible as one that ends inside it.
    for (const auto& c : std::vector<Case>{{0, false}, {1, true}, {12, true}, {100, true}}) {
      SCOPED_TRACE(c.stale_frames);
      // The last case's hand-back left the emulator with a fresh translation of the engine's
      // code.
      sim().set_stale_camera_frames(0);
      sim().step(1);
      sim().load_level();
      sim().set_stale_camera_frames(c.stale_frames);
      sim().step(2);  // the emulator has run the engine's code, so holds a translation of it
      // She has moved since the engine's camera last ran.
      const float start[3] = {f32(position) + 30.0f, f32(position + 4), f32(position + 8)};
      put_floats(position, {start[0], start[1], start[2]});
      std::uint64_t writes_after_attach = 0;
      Map map(map_link());
      run_driver(
          80,
          [&](int n) {
            // She walks while the check runs, so an engine camera still at work moves.
            if (n <= kAttachPolls) put_floats(position, {start[0] + 3.0f * n, start[1], start[2]});
            if (n == kAttachPolls + 1) writes_after_attach = last_write_seq(cam_src);
          },
          &map);
      EXPECT_EQ(output().find(warning) != std::string::npos, c.warned) << output();
      // The warning comes before the banner, and the driver drives anyway.
      if (c.warned) {
        EXPECT_LT(output().find(warning), output().find("Halvex OTS active."));
      }
      EXPECT_EQ(count(output(), "LEVEL LIVE - rig seeded from her position"), 1);
      EXPECT_GT(last_write_seq(cam_src), writes_after_attach) << "the camera is driven";
      EXPECT_NE(output().find("stopped; camera handed back to the engine."), std::string::npos);
    }
    sim().set_stale_camera_frames(0);
  }

  // A clean start (a freshly booted game, an empty data folder) warns of nothing; a start after
  // a run that died patched and whose originals file is gone names the patched sites.
  template <typename Map>
  void patched_code_is_reported_only_when_it_is(const char* originals_file, std::uint32_t site) {
    const std::string warning = "[!] the engine's camera code is already patched";
    Map clean(map_link());
    run_driver(10, {}, &clean);
    EXPECT_EQ(output().find(warning), std::string::npos) << output();
    {
      Map died(map_link());
      died.freeze_camera(true);  // and never handed back
    }
    ASSERT_TRUE(std::filesystem::remove(dir() / originals_file));
    char name[16];
    std::snprintf(name, sizeof name, "0x%08x", site);
    Map next(map_link());
    run_driver(10, {}, &next);
    const auto at = output().find(warning);
    ASSERT_NE(at, std::string::npos) << output();
    EXPECT_NE(output().find(name, at), std::string::npos) << output();
  }
};

class DriverRunFile2Test : public DriverRunTest {
 protected:
  const char* release() const override { return "file2"; }
};

TEST_F(DriverRunTest, ACachedTranslationOfTheCameraCodeIsReportedAndTheRunGoesOn) {
  cached_translation_is_reported<hx::maps::f1::File1Map>(f1::char_base(0) + f1::kPosOff,
                                                         f1::kCamSrc);
}

// File 2's camera is a view matrix: the check watches the matrix itself.
TEST_F(DriverRunFile2Test, ACachedTranslationOfTheCameraCodeIsReportedAndTheRunGoesOn) {
  cached_translation_is_reported<hx::maps::f2::File2Map>(hx::sim::f2::kPos, hx::sim::f2::kCamSrc);
}

TEST_F(DriverRunTest, PatchedCodeIsReportedOnlyWhenItIs) {
  patched_code_is_reported_only_when_it_is<hx::maps::f1::File1Map>("hx_code_orig.json",
                                                                   f1::kCamFreezeSites[0]);
}

TEST_F(DriverRunFile2Test, PatchedCodeIsReportedOnlyWhenItIs) {
  patched_code_is_reported_only_when_it_is<hx::maps::f2::File2Map>("hx_code_orig_f2.json",
                                                                   hx::sim::f2::kCamFreezeSites[0]);
}

// Every camera site already holds the program's word and no engine word is on record: the
// warning names each of them in full, however long the line.
TEST_F(DriverRunFile2Test, TheAlreadyPatchedWarningListsEverySiteInFull) {
  namespace f2 = hx::sim::f2;
  std::vector<std::uint32_t> sites(f2::kCamFreezeSites.begin(), f2::kCamFreezeSites.end());
  sites.insert(sites.end(), f2::kFovSites.begin(), f2::kFovSites.end());
  sites.insert(sites.end(), f2::kNearFarSites.begin(), f2::kNearFarSites.end());
  sites.insert(sites.end(), f2::kCamSrcSites.begin(), f2::kCamSrcSites.end());
  for (std::uint32_t site : sites) put_u32(site, 0);
  hx::maps::f2::File2Map map(map_link());
  try {
    run_driver(10, {}, &map);
  } catch (const std::exception&) {
    // Whether the run goes on is not what this test is about.
  }
  const std::string head = "    of the original instructions for: ";
  const auto at = output().find(head);
  ASSERT_NE(at, std::string::npos) << output();
  const auto end = output().find('\n', at);
  const std::string list = output().substr(at + head.size(), end - at - head.size());
  ASSERT_GT(list.size(), 512u);
  static const std::regex entry(R"(0x[0-9a-f]{8})");
  std::set<std::string> listed;
  std::size_t pos = 0;
  while (pos < list.size()) {
    const auto comma = std::min(list.find(", ", pos), list.size());
    const std::string one = list.substr(pos, comma - pos);
    EXPECT_TRUE(std::regex_match(one, entry)) << "cut: '" << one << "'";
    listed.insert(one);
    pos = comma + 2;
  }
  for (std::uint32_t site : sites) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%08x", site);
    EXPECT_TRUE(listed.contains(name)) << name;
  }
}

TEST_F(DriverRunTest, AttachFreezesDrivesACameraTheEngineKeepsAndHandsEverythingBack) {
  const auto before_eye = eye();
  const auto before_target = target();
  std::vector<hx::Vec3> written;
  bool frozen_during = true;
  std::vector<double> yaws;
  run_driver(120, [&](int n) {
    if (n < 10) return;
    for (auto site : f1::kCamFreezeSites) frozen_during &= u32(site) == kNop;
    written.push_back(eye());
    yaws.push_back(wrap(eye_yaw() - (heading_deg() + 180.0)));
  });
  EXPECT_TRUE(frozen_during);
  EXPECT_NE(output().find("Halvex OTS active.   [Ctrl-C] quit"), std::string::npos);
  EXPECT_EQ(output().find("already patched"), std::string::npos) << "a clean first run";
  EXPECT_EQ(count(output(), "LEVEL LIVE - rig seeded from her position"), 1);
  // Behind her on the rig's boom: the shoulder offset turns the eye a little off her back.
  ASSERT_FALSE(yaws.empty());
  EXPECT_LT(std::abs(yaws.back()), 15.0);
  const auto p = player();
  EXPECT_NEAR(std::hypot(written.back().x - p.x, written.back().z - p.z), 304.0, 10.0);
  // Handed back: the engine's words at every site, the saved pose, the closing line.
  for (const auto& [site, word] : engine_words_now(*this)) EXPECT_EQ(u32(site), word) << site;
  EXPECT_EQ(eye(), before_eye);
  EXPECT_EQ(target(), before_target);
  EXPECT_NE(output().find("\nstopped; camera handed back to the engine.\n"), std::string::npos);
  EXPECT_GE(input.release_calls, 1);
  EXPECT_TRUE(sim().crashes().empty());
}

TEST_F(DriverRunTest, RightStickOrbitsTheCamera) {
  double start = 0, end = 0;
  run_driver(250, [&](int n) {
    if (n == 20) {
      start = eye_yaw();
      input.right = {1.0, 0.0};
    }
    if (n == 120) {
      input.right = {};
      end = eye_yaw();
    }
  });
  // Right turns the view right, so the eye swings the other way: 100 frames of 4 ms at the
  // stick speed of 140 degrees a second.
  EXPECT_NEAR(wrap(end - start), -140.0 * 0.4, 8.0);
}

TEST_F(DriverRunTest, LeftStickWalksHerWhereTheCameraLooks) {
  settings({{"cam_collision", false}, {"turn_to_camera", "moving"}, {"free_look_return", 0.0}});
  hx::Vec3 from, to;
  double view = 0;
  run_driver(500, [&](int n) {
    if (n == 10) {
      // Turn the camera a quarter to the side first, so "forward" is not her own facing.
      input.right = {1.0, 0.0};
    }
    if (n == 170) input.right = {};
    if (n == 180) {
      view = wrap(eye_yaw() + 180.0);
      input.left = {0.0, 1.0};
      sim().set_sticks(0x7f, 0x00);
    }
    if (n == 330) from = player();  // turned by now
    if (n == 480) to = player();
  });
  const double walked = std::atan2(to.x - from.x, to.z - from.z) * 180.0 / std::numbers::pi;
  EXPECT_GT(std::hypot(to.x - from.x, to.z - from.z), 50.0);
  EXPECT_LT(std::abs(wrap(walked - view)), 20.0);
}

TEST_F(DriverRunTest, NoLevelIdlesOnceAndTheNextLevelReseedsTheRig) {
  std::uint64_t seq_at_menu = 0, writes_in_menu = 0;
  bool level_back = false;
  double seeded = 999;
  run_driver(100, [&](int n) {
    if (n == 20) {
      sim().go_to_menu();
      seq_at_menu = last_write_seq(f1::kCamSrc);
    }
    if (n == 40) {
      writes_in_menu = last_write_seq(f1::kCamSrc) != seq_at_menu;
      sim().load_level();
      level_back = true;
    }
    if (level_back && n == 45) seeded = wrap(eye_yaw() - (heading_deg() + 180.0));
  });
  EXPECT_EQ(count(output(), "NO LEVEL - idling, camera and pad handed back"), 1);
  EXPECT_EQ(count(output(), "LEVEL LIVE - rig seeded from her position"), 2);
  EXPECT_FALSE(writes_in_menu);
  EXPECT_LT(std::abs(seeded), 15.0);
}

TEST_F(DriverRunTest, TwoDivergedFramesReFreezeAndOneStrayFrameDoesNot) {
  struct Case {
    const char* name;
    std::vector<int> poked_frames;
    int refreezes;
  };
  for (const auto& c : std::vector<Case>{{"one stray write", {50}, 0},
                                         {"two in a row", {50, 51}, 1},
                                         {"two apart", {50, 60}, 0}}) {
    SCOPED_TRACE(c.name);
    run_driver(80, [&](int n) {
      for (int f : c.poked_frames) {
        if (n == f) put_floats(f1::kCamSrc, {9000, 9000, 9000});
      }
    });
    EXPECT_EQ(count(output(), "CAM-TAKEN+REFREEZE"), c.refreezes) << output();
  }
}

TEST_F(DriverRunTest, UnpatchedCodeFromAStateLoadIsFrozenAgain) {
  sim().save_state("engine camera");
  bool restored_code = false, frozen_again = false;
  run_driver(150, [&](int n) {
    if (n == 30) {
      sim().load_state("engine camera");
      restored_code = u32(f1::kCamFreezeSites[0]) != kNop;
    }
    if (n == 140) frozen_again = u32(f1::kCamFreezeSites[0]) == kNop;
  });
  EXPECT_TRUE(restored_code);
  EXPECT_TRUE(frozen_again);
}

TEST_F(DriverRunTest, AFailedFrameIsDroppedAndTheDriverCarriesOn) {
  // The link breaks in the middle of a frame: the camera write's connection is closed.
  std::atomic<bool> armed{false};
  server().set_message_hook([&](const hx::sim::MessageEvent& m) {
    if (simtest::writes_at(m.request, f1::kCamSrc) && armed.exchange(false)) {
      throw std::runtime_error("link cut");
    }
  });
  std::uint64_t seq_after = 0;
  run_driver(200, [&](int n) {
    if (n == 30) armed = true;
    if (n == 60) server().set_fault(hx::sim::Fault::error_result, 2);
    if (n == 100) seq_after = last_write_seq(f1::kCamSrc);
  });
  server().set_message_hook({});
  // The error answers fail the frames they reach; a lost link is not a lost level, so the rig
  // keeps her orbit (it is seeded once, at the start).
  EXPECT_GE(count(output(), "[dbg] HICCUP: "), 2) << output();
  EXPECT_EQ(count(output(), "NO LEVEL"), 0) << output();
  EXPECT_EQ(count(output(), "LEVEL LIVE - rig seeded from her position"), 1) << output();
  EXPECT_GT(last_write_seq(f1::kCamSrc), seq_after) << "writes went on";
  for (const auto& [site, word] : engine_words_now(*this)) EXPECT_EQ(u32(site), word) << site;
  EXPECT_NE(output().find("stopped; camera handed back to the engine."), std::string::npos);
}

TEST_F(DriverRunTest, AnUnfreezeThatFailsSaysSoInTheClosingMessage) {
  run_driver(40, [&](int n) {
    if (n == 40) server().set_fault(hx::sim::Fault::error_result);
  });
  server().clear_faults();
  EXPECT_NE(output().find("[!] STOPPED WITHOUT FULLY RESTORING THE ENGINE'S CAMERA CODE:"),
            std::string::npos);
  EXPECT_NE(output().find("    PCSX2 may be left with no camera at all."), std::string::npos);
  EXPECT_EQ(output().find("stopped; camera handed back"), std::string::npos);
}

// The link stays up, but one freeze site refuses its engine word: the unfreeze names it, puts
// back every other site and the saved pose still goes back.
TEST_F(DriverRunTest, ASiteTheUnfreezeCannotWriteBackIsNamedInTheClosingMessage) {
  const std::uint32_t stuck = f1::kCamFreezeSites[1];
  std::atomic<bool> stopping{false};
  server().set_message_hook([&](const hx::sim::MessageEvent& m) {
    // The site's guard word went in; the engine's word that follows is refused.
    if (!m.fault && write_address(m) == stuck && stopping.exchange(false)) {
      server().set_fault(hx::sim::Fault::error_result, 1);
    }
  });
  hx::Vec3 pose_before{};
  run_driver(40, [&](int n) {
    if (n == 1) pose_before = eye();
    if (n == 40) stopping = true;
  });
  server().set_message_hook({});
  server().clear_faults();
  char site[16];
  std::snprintf(site, sizeof site, "0x%08x", stuck);
  EXPECT_NE(output().find("[!] STOPPED WITHOUT FULLY RESTORING THE ENGINE'S CAMERA CODE:\n"
                          "    RestoreIncomplete: could not restore " +
                          std::string(site) + "\n"),
            std::string::npos)
      << output();
  EXPECT_EQ(output().find("stopped; camera handed back"), std::string::npos);
  for (const auto& [addr, word] : engine_words_now(*this)) {
    if (addr == stuck) {
      EXPECT_NE(u32(addr), word);
    } else {
      EXPECT_EQ(u32(addr), word) << addr;
    }
  }
  EXPECT_FLOAT_EQ(eye().x, pose_before.x) << "the saved pose went back";
  EXPECT_FLOAT_EQ(eye().z, pose_before.z);
}

TEST_F(DriverRunTest, PineDownAtStartRaisesThePineMessageAndTouchesNothing) {
  server().set_fault(hx::sim::Fault::refuse);
  link().pine().close();
  try {
    run_driver(10);
    FAIL() << "run returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PINE not connected - boot the game in PCSX2 with PINE enabled.");
  }
  EXPECT_EQ(output().find("Halvex"), std::string::npos);
  EXPECT_EQ(clock().sleeps(), 0);
  server().clear_faults();
  for (const auto& [site, word] : engine_words_now(*this)) EXPECT_EQ(u32(site), word);
}

TEST_F(DriverRunTest, AStopAskedForBeforeTheRunIsNeverLost) {
  // Before the run begins: it ends at once and changes nothing in the game.
  ram().clear_write_log();
  next_stop().request_stop();
  run_driver(50);
  EXPECT_EQ(clock().sleeps(), 0);
  EXPECT_TRUE(ram().write_log().empty()) << "nothing in the game was changed";

  // The next run has a stop of its own, asked during the attach check: the run ends there,
  // with the hand-back.
  run_driver(3);
  EXPECT_EQ(clock().sleeps(), 3);
  EXPECT_EQ(count(output(), "LEVEL LIVE"), 0);
  EXPECT_NE(output().find("stopped; camera handed back to the engine."), std::string::npos);
  for (const auto& [site, word] : engine_words_now(*this)) EXPECT_EQ(u32(site), word) << site;
}

TEST_F(DriverRunTest, StopWhileIdleHandsBackAtOnce) {
  sim().go_to_menu();
  // The attach check holds the camera still for 0.6 s in 0.04 s polls; then idle frames
  // sleep 0.2 s each: three of them, then the hand-back.
  run_driver(kAttachPolls + 3);
  EXPECT_EQ(clock().sleeps(), kAttachPolls + 3);
  EXPECT_EQ(input.release_calls, 1);
  EXPECT_EQ(count(output(), "LEVEL LIVE"), 0);
  EXPECT_NE(output().find("stopped; camera handed back to the engine."), std::string::npos);
  for (const auto& [site, word] : engine_words_now(*this)) EXPECT_EQ(u32(site), word);
}

class DriverStageTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    base_ = {{"cam_collision", false}, {"near_clip", 0.0}, {"debug_log", true}};
  }
  void settings_with(const nlohmann::json& more) {
    auto s = base_;
    s.update(more);
    settings(s);
  }
  std::uint32_t held_actions() { return u32(f1::char_base(0) + f1::kHeldOff); }
  std::int16_t gun_raw() { return s16(f1::char_base(0) + f1::kAimAngleOff); }
  std::uint32_t item_count(int slot) { return u32(f1::item_addr(slot) + f1::kItemCountOff); }

 private:
  nlohmann::json base_;
};

TEST_F(DriverStageTest, AimRaisesTheGunFollowsThePitchAndSignalsTheOverlay) {
  settings_with({{"aim_button", "pad:0x0200"}});
  std::uint8_t stance_aiming = 0;
  std::int16_t gun_level = 0, gun_raised = 0;
  run_driver(400, [&](int n) {
    if (n == 20) input.held.insert("pad:0x0200");
    if (n == 120) {
      stance_aiming = u8(f1::char_base(0) + f1::kStanceOff);
      gun_level = gun_raw();
      input.right = {0.0, 1.0};  // stick up tilts the view up
    }
    if (n == 170) {
      input.right = {};
      gun_raised = gun_raw();
    }
    if (n == 200) input.held.clear();
  });
  EXPECT_EQ(stance_aiming, f1::kStanceAiming) << "r1 reached the game through the cave";
  // Level pitch aims at the aim zero (-0.1 degrees, within a unit or two of 0).
  EXPECT_NEAR(gun_level, -0.1 * 65536 / 360, 3);
  // 50 frames of 4 ms at 90 degrees a second, slowed to 0.55 while aiming: about 9.9 degrees.
  EXPECT_NEAR(gun_raised / (65536.0 / 360), 9.9 - 0.1, 1.5);
  EXPECT_EQ(gun_raw(), 0) << "the hand-back levels the gun";
  // The overlay: style once, then "AIM 1" while aiming and "AIM 0" after.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(std::count(received.begin(), received.end(),
                       "CFG style=dot size=3 gap=3 thickness=2 color=#f2f2f2 dx=0 dy=0"),
            1);
  const auto first_on = std::find(received.begin(), received.end(), "LOCK 0 AIM 1");
  ASSERT_NE(first_on, received.end());
  EXPECT_EQ(std::find(first_on, received.end(), "LOCK 0 AIM 0") == received.end(), false);
  EXPECT_EQ(received.back(), "LOCK 0 AIM 0");
}

TEST_F(DriverStageTest, SprintToggleHoldsDashOnlyWhileSheMoves) {
  settings_with({{"sprint_button", "pad:0x0040"}, {"sprint_mode", "toggle"}});
  std::uint32_t standing = 0, walking = 0, after_stop = 0;
  run_driver(300, [&](int n) {
    // Pressed once the driver runs its frames, past the attach check.
    if (n == kAttachPolls + 10) input.held.insert("pad:0x0040");
    if (n == kAttachPolls + 14) input.held.clear();
    if (n == 60) standing = held_actions();
    if (n == 70) {
      input.left = {0.0, 1.0};
      sim().set_sticks(0x7f, 0x00);
    }
    if (n == 150) walking = held_actions();
    if (n == 160) {
      input.left = {};
      sim().set_sticks(0x7f, 0x7f);
    }
    if (n == 200) {
      input.left = {0.0, 1.0};
      sim().set_sticks(0x7f, 0x00);
    }
    if (n == 280) after_stop = held_actions();
  });
  EXPECT_EQ(standing & f1::kActDash, 0u);
  EXPECT_EQ(walking & (f1::kActDash | f1::kActForward), f1::kActDash | f1::kActForward);
  // Stopping turned sprint off: walking again is a walk.
  EXPECT_EQ(after_stop & f1::kActDash, 0u);
  EXPECT_NE(after_stop & f1::kActForward, 0u);
}

TEST_F(DriverStageTest, OneReloadPressLoadsTheGunThroughTheGamesCombine) {
  settings_with({{"reload_button", "pad:0x1000"}});
  const auto rounds = item_count(3);
  bool centred_during = false;
  // The map waits for the game to take the request, so the game runs on its own clock here.
  sim().start_clock();
  run_driver(400, [&](int n) {
    if (n == 20) input.held.insert("pad:0x1000");
    if (n == 25) centred_during = u32(0x002da008) == 1;  // the cave's stick-centre word
    if (n == 60) input.held.clear();
  });
  sim().stop_clock();
  EXPECT_GT(item_count(3), rounds) << output();
  EXPECT_TRUE(centred_during);
  // The result word is preset before the request flag goes up: the cave can run between two
  // commands of one message, and must never answer in a stale result.
  std::uint64_t preset = 0, raised = 0;
  for (const auto& w : ram().write_log()) {
    if (w.addr == 0x002da108 && preset == 0) preset = w.seq;
    if (w.addr == 0x002da100 && !w.data.empty() && w.data[0] == 1 && raised == 0) raised = w.seq;
  }
  ASSERT_NE(raised, 0u);
  EXPECT_NE(preset, 0u);
  EXPECT_LT(preset, raised);
  EXPECT_NE(output().find("[evt]"), std::string::npos);
  EXPECT_NE(output().find("reload: "), std::string::npos) << output();
  EXPECT_TRUE(sim().crashes().empty());
}

// Facing +z with the aim held, the left stick steps her along her own axes at the strafe speed
// (File 1's built-in 45 units a second unless the setting names one; her right is -x, as the
// view's right is its yaw minus 90); without the aim the driver leaves her where she stands.
TEST_F(DriverStageTest, TheAimedLeftStickStepsHerAlongHerAxesAtTheStrafeSpeed) {
  struct Case {
    const char* name;
    bool aim;
    hx::input::Stick stick;
    std::optional<double> speed;
    double dx, dz;  // expected travel over the held window
  };
  constexpr int kHeld = 100;                  // frames of 4 ms with the stick held
  constexpr double kSeconds = kHeld * 0.004;  // 0.4 s
  const int a = kAttachPolls;
  const std::vector<Case> cases = {
      {"right, built-in speed", true, {1.0, 0.0}, std::nullopt, -45.0 * kSeconds, 0.0},
      {"left, own speed", true, {-1.0, 0.0}, 100.0, 100.0 * kSeconds, 0.0},
      {"forward, own speed", true, {0.0, 1.0}, 100.0, 0.0, 100.0 * kSeconds},
      {"right without aim", false, {1.0, 0.0}, 100.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json s = {{"aim_button", "pad:0x0200"}};
    if (c.speed) s["aim_strafe_speed"] = *c.speed;
    settings_with(s);
    input = {};
    sim().load_level();
    sim().place(100.0f, 0.0f, 100.0f, 0.0f);
    hx::Vec3 from{}, to{};
    run_driver(a + 60 + kHeld + 10, [&](int n) {
      if (n == a + 10 && c.aim) input.held.insert("pad:0x0200");
      if (n == a + 60) {
        from = player();
        input.left = c.stick;
      }
      if (n == a + 60 + kHeld) {
        to = player();
        input.left = {};
      }
    });
    EXPECT_NEAR(to.x - from.x, c.dx, 1.0);
    EXPECT_NEAR(to.z - from.z, c.dz, 1.0);
  }
}

TEST_F(DriverStageTest, DrawDistanceAndLightAreAppliedAndHandedBack) {
  settings_with({{"draw_distance", 2.0}, {"char_light", true}, {"char_light_color", "#ff0000"}});
  std::vector<float> cull_before, cull_during;
  for (int i = 0; i < 4; ++i) cull_before.push_back(f32(f1::kCullTable + 4 * i));
  const auto light_before = u32(f1::kEntityLight);
  std::uint32_t light_during = 0, light_after_rewrite = 0;
  run_driver(120, [&](int n) {
    if (n == 30) {
      for (int i = 0; i < 4; ++i) cull_during.push_back(f32(f1::kCullTable + 4 * i));
      light_during = u32(f1::kEntityLight);
      sim().setup_cut();  // the engine sets the room's own light again
    }
    if (n == 40) light_after_rewrite = u32(f1::kEntityLight);
  });
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(cull_during[i], 2 * cull_before[i]) << i;
  EXPECT_EQ(light_during & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(light_after_rewrite & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(count(output(), "draw distance x2.00"), 1);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(f32(f1::kCullTable + 4 * i), cull_before[i]) << i;
  EXPECT_EQ(u32(f1::kEntityLight), light_before);
}

class DriverEdgeTest : public DriverTest {};

// The rig sets the eye and the look point 100 below her feet; she stands 200 up, facing the
// storeroom's back wall. With collision on the wall pulls the eye in, and an eye pulled in
// never sinks below her height plus 25; with it off the eye stays where the rig put it.
TEST_F(DriverEdgeTest, TheBackWallPullsTheEyeInOnlyWithCollisionOn) {
  struct Case {
    bool collision;
    bool inside;
    double lift;  // the eye's height above her feet
  };
  for (const auto& c : {Case{false, false, -100.0}, Case{true, true, 25.0}}) {
    SCOPED_TRACE(c.collision ? "collision on" : "collision off");
    settings({{"cam_collision", c.collision},
              {"near_clip", 0.0},
              {"height", -100.0},
              {"look_drop", 0.0}});
    sim().change_room(f1::kWalledRoom);
    // Facing +z a little in front of the storeroom's back wall (z = -250): the boom behind her
    // reaches through it.
    sim().place(10.0f, 200.0f, 10.0f, 0.0f);
    double eye_z = 0, eye_y = 0, her_y = 0;
    run_driver(60, [&](int n) {
      if (n == 50) {
        eye_z = eye().z;
        eye_y = eye().y;
        her_y = player().y;
      }
    });
    EXPECT_EQ(eye_z > -250.0, c.inside) << eye_z;
    EXPECT_NEAR(her_y, 200.0, 0.5);
    EXPECT_NEAR(eye_y, her_y + c.lift, 0.5);
  }
}

// What a watcher of the run sees: her place, the eye the driver wrote, the wall that pulled it
// in marked among the walls near her, and the console lines with their kinds.
TEST_F(DriverEdgeTest, TheViewShowsHerTheWrittenEyeAndTheClampingWall) {
  settings({{"cam_collision", true}, {"height", -100.0}, {"look_drop", 0.0}, {"debug_log", true}});
  sim().change_room(f1::kWalledRoom);
  sim().place(10.0f, 200.0f, 10.0f, 0.0f);
  auto& tel = telemetry();
  const auto first_line = tel.log.next_seq();
  std::optional<hx::driver::FrameView> at50, at70, in_menu;
  hx::Vec3 eye50{};
  run_driver(80, [&](int n) {
    if (n == 50) {
      at50 = tel.view.read();
      eye50 = eye();
      sim().place(-40.0f, 200.0f, 60.0f, 90.0f);
    }
    if (n == 70) {
      at70 = tel.view.read();
      sim().go_to_menu();
    }
    if (n == 78) in_menu = tel.view.read();
  });
  ASSERT_TRUE(at50 && at70 && in_menu);
  // Idle without a level: the view says so, and is still published.
  EXPECT_EQ(in_menu->live, 0);
  EXPECT_GT(in_menu->frame, at70->frame);
  EXPECT_EQ(in_menu->wall_count, 0u);
  EXPECT_EQ(at50->live, 1);
  EXPECT_NEAR(at50->player.x, 10.0, 0.5);
  EXPECT_NEAR(at50->player.z, 10.0, 0.5);
  EXPECT_NEAR(at50->eye.x, eye50.x, 0.5);
  EXPECT_NEAR(at50->eye.z, eye50.z, 0.5);
  EXPECT_GT(at50->wall_count, 0u);
  int clamped = 0;
  for (std::uint32_t i = 0; i < at50->wall_count; ++i) clamped += at50->walls[i].clamped;
  EXPECT_EQ(clamped, 1);
  EXPECT_LT(at50->boom_t, 1.0f);
  EXPECT_GT(at70->frame, at50->frame);
  EXPECT_NEAR(at70->player.x, -40.0, 0.5);
  EXPECT_NEAR(at70->player.z, 60.0, 0.5);
  EXPECT_NEAR(at70->facing, 90.0, 0.5);

  bool live_event = false, banner = false;
  for (auto seq = first_line; seq < tel.log.next_seq(); ++seq) {
    const auto line = tel.log.at(seq);
    ASSERT_TRUE(line.has_value()) << seq;
    if (line->view().find("LEVEL LIVE") != std::string_view::npos) {
      live_event = line->kind == hx::driver::LineKind::event;
    }
    if (line->view() == "Halvex OTS active.   [Ctrl-C] quit") banner = true;
  }
  EXPECT_TRUE(live_event);
  EXPECT_TRUE(banner);
}

TEST_F(DriverEdgeTest, AFreezeThatFailsAtAttachStillHandsBackAndRaises) {
  settings({{"cam_collision", false}});
  // The first code write of the freeze loses the link.
  std::atomic<bool> armed{true};
  server().set_message_hook([&](const hx::sim::MessageEvent& m) {
    const auto addr = write_address(m);
    const bool code = addr && *addr >= 0x00500000 && *addr < 0x00600000;
    if (code && armed.exchange(false)) throw std::runtime_error("link cut");
  });
  const auto pose_writes = words_written_at(f1::kCamSrc).size();
  EXPECT_ANY_THROW(run_driver(50));
  server().set_message_hook({});
  EXPECT_EQ(output().find("Halvex OTS active."), std::string::npos);
  // The hand-back ran over a new connection: the engine's words are back, and no pose was
  // written back (none was saved yet).
  EXPECT_NE(output().find("stopped; camera handed back to the engine."), std::string::npos)
      << output();
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
  EXPECT_EQ(words_written_at(f1::kCamSrc).size(), pose_writes);
}

class DriverFramingTest : public DriverTest {};

TEST_F(DriverFramingTest, FieldOfViewAndClipPlanesAreWrittenOnlyWhenTheSettingsAskForThem) {
  struct Case {
    const char* name;
    double fov, aim_fov, near_clip;
    bool fov_written, near_written;
  };
  for (const auto& c : {Case{"rig field of view and a near plane", 70.0, 0.0, 40.0, true, true},
                        Case{"both left to the engine, no planes", 0.0, 0.0, 0.0, false, false}}) {
    SCOPED_TRACE(c.name);
    settings({{"cam_collision", false},
              {"fov_deg", c.fov},
              {"aim_fov_deg", c.aim_fov},
              {"near_clip", c.near_clip},
              {"far_clip", 0.0}});
    ram().clear_write_log();
    run_driver(30);
    EXPECT_EQ(!words_written_at(f1::kCamFovDeg).empty(), c.fov_written);
    EXPECT_EQ(!words_written_at(f1::kCamNear).empty(), c.near_written);
    EXPECT_TRUE(words_written_at(f1::kCamFar).empty());
    if (c.fov_written) {
      EXPECT_FLOAT_EQ(f32(f1::kCamFovDeg), static_cast<float>(c.fov));
    }
    if (c.near_written) {
      EXPECT_FLOAT_EQ(f32(f1::kCamNear), static_cast<float>(c.near_clip));
    }
  }
}

class DriverBindTest : public DriverTest {};

TEST_F(DriverBindTest, EdgeBindsActOncePerPressAndTheSwapIsSaved) {
  settings({{"cam_collision", false},
            {"shoulder", 50.0},
            {"swap_shoulder_button", "pad:0x0004"},
            {"switch_view_button", "pad:0x0002"},
            {"capture_button", "key:0x43"}});
  double side_before = 0, side_after = 0;
  auto side = [&] {
    // The eye's offset to the right of the line from her back through her.
    const auto e = eye(), p = player();
    const double yaw = std::atan2(e.x - p.x, e.z - p.z);
    return (e.x - p.x) * std::cos(yaw) - (e.z - p.z) * std::sin(yaw);
  };
  run_driver(200, [&](int n) {
    if (n == 20) {
      side_before = side();
      input.held = {"pad:0x0004", "pad:0x0002", "key:0x43"};  // held for 30 frames
    }
    if (n == 50) input.held.clear();
    if (n == 190) side_after = side();
  });
  EXPECT_EQ(count(output(), "  shoulder -> left"), 1);
  EXPECT_EQ(count(output(), "  alt view: True"), 1);
  EXPECT_EQ(count(output(), "  mouse-look: False"), 1);
  EXPECT_EQ(store().stored_real("shoulder"), -50.0);
  EXPECT_LT(side_before * side_after, 0.0) << side_before << " " << side_after;
}

// A desktop whose wheel turns when the test says; the emulator is in front.
class WheelDesktop final : public hx::input::Desktop {
 public:
  long notches = 0;  // handed to the next drain
  bool key_down(int) override { return false; }
  bool emulator_in_front() override { return true; }
  hx::input::RawCounts drain() override {
    hx::input::RawCounts c;
    c.wheel = notches;
    notches = 0;
    return c;
  }
  bool capture_pointer() override { return true; }
  void release_pointer() override {}
  bool restore_cursor() override { return true; }
};

// Wheel notches through the device layer: each notch is one press of a press action, however
// many arrive in one frame.
TEST_F(DriverBindTest, EachWheelNotchIsOnePressOfAPressAction) {
  settings({{"cam_collision", false}, {"switch_view_button", "wheel:+"}});
  auto desktop = std::make_unique<WheelDesktop>();
  WheelDesktop& wheel = *desktop;
  hx::input::Devices devices(std::move(desktop), std::make_unique<hx::input::NoPads>());
  run_driver(
      300,
      [&](int n) {
        if (n == 20) wheel.notches = 1;
        if (n == 100) wheel.notches = 3;  // three notches within one frame
      },
      nullptr, &devices);
  EXPECT_EQ(count(output(), "  alt view: "), 4) << output();
  EXPECT_EQ(count(output(), "  alt view: True"), 2);
}

// The room with two authored cuts, their eyes at x = -800 and x = +800 (z = 0). She stands
// at x facing -x, so the boom puts the written eye about 300 units towards +x.
class DriverCutTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    sim().change_room(1);
    sim().step(40);  // past the door
  }
  void settings_with(const nlohmann::json& more) {
    nlohmann::json s = {
        {"cam_collision", false}, {"near_clip", 0.0}, {"debug_log", true}, {"shoulder", 0.0}};
    s.update(more);
    settings(s);
  }
  void stand_at(double x) {
    put_floats(f1::char_base(0) + f1::kPosOff, {static_cast<float>(x), 0.0f, 0.0f});
    put_u16(f1::char_base(0) + f1::kHeadingOff, 0xc000);  // -90 degrees
  }
  int forced() { return u8(f1::kCutForceOn) != 0 ? u8(f1::kCutForceIdx) : -1; }
  // The time stamp of the first event line holding `text`, or -1.
  double event_time(const std::string& text) {
    const auto at = output().find(text);
    if (at == std::string::npos) return -1.0;
    const auto line = output().rfind("[evt] ", at);
    return std::stod(output().substr(line + 6, at - line - 6));
  }
};

TEST_F(DriverCutTest, TheCutNearestTheEyeIsPinnedWhenStableReleasedFarAwayAndHandedBack) {
  settings_with({{"cut_match_radius", 600.0}});
  stand_at(-10.0);  // the engine's own cut is 0 (790 from her), the eye is nearest cut 1
  int at_start = 0, pinned = 0, after_release = 0, repinned = 0, after_off = 0, current = -1;
  hx::Vec3 eye_near, eye_far;
  run_driver(900, [&](int n) {
    if (n == 20) at_start = forced();
    if (n == 200) {
      eye_near = eye();
      pinned = forced();
      current = u8(f1::kCutCurrent);
      stand_at(-700.0);  // the eye is now about 1200 from cut 1
    }
    if (n == 300) {
      eye_far = eye();
      after_release = forced();
      stand_at(-10.0);
    }
    if (n == 500) {
      repinned = forced();
      settings_with({{"cut_match_radius", 600.0}, {"cut_match_max_cuts", 1}});
    }
    if (n == 600) after_off = forced();
  });
  EXPECT_EQ(at_start, -1);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(current, 1) << "the engine shows the pinned cut";
  // Distances in x and z from the written eye to each cut's authored eye.
  const auto to_cut = [](const hx::Vec3& e, double cut_x) { return std::hypot(e.x - cut_x, e.z); };
  char line[128];
  std::snprintf(line, sizeof line, "CUT MATCH -> 1 (%.0f away; engine had 0 at %.0f)",
                to_cut(eye_near, 800.0), to_cut(eye_near, -800.0));
  EXPECT_NE(output().find(line), std::string::npos) << line << "\n" << output();
  // Pinned once the same cut has been nearest for 0.35 s of the run's clock.
  const double t = event_time("CUT MATCH -> 1");
  EXPECT_GE(t, 0.35);
  EXPECT_LT(t, 0.45);
  EXPECT_EQ(after_release, -1);
  std::snprintf(line, sizeof line, "CUT MATCH released (1 now %.0f away)", to_cut(eye_far, 800.0));
  EXPECT_NE(output().find(line), std::string::npos) << line;
  EXPECT_EQ(repinned, 1);
  EXPECT_EQ(after_off, -1);
  EXPECT_EQ(count(output(), "CUT MATCH off: 2 cuts, too many to match by position"), 1);
  EXPECT_EQ(forced(), -1) << "nothing left pinned after the hand-back";
}

TEST_F(DriverCutTest, ACutNotClearlyBetterThanTheEnginesIsLeftAlone) {
  struct Case {
    const char* name;
    double x, radius;
    std::int64_t max_cuts;
  };
  for (const auto& c : std::vector<Case>{
           {"within the radius but not half the engine's distance", -100.0, 700.0, 6},
           {"half the engine's distance but beyond the radius", -10.0, 450.0, 6},
           {"the room has more cuts than are matched", -10.0, 600.0, 1},
       }) {
    SCOPED_TRACE(c.name);
    settings_with({{"cut_match_radius", c.radius}, {"cut_match_max_cuts", c.max_cuts}});
    stand_at(c.x);
    bool ever_forced = false;
    run_driver(300, [&](int) { ever_forced |= forced() != -1; });
    EXPECT_FALSE(ever_forced);
    EXPECT_EQ(output().find("CUT MATCH"), std::string::npos) << output();
  }
}

TEST_F(DriverCutTest, ANearestCutThatKeepsChangingIsNeverPinned) {
  settings_with({{"cut_match_radius", 2000.0}});
  bool ever_forced = false;
  run_driver(400, [&](int n) {
    // Every 20 frames (80 ms) the eye crosses between the two cuts' halves of the room.
    stand_at((n / 20) % 2 == 0 ? -10.0 : -600.0);
    ever_forced |= forced() != -1;
  });
  EXPECT_FALSE(ever_forced) << output();
}

class DriverLookTest : public DriverTest {
 protected:
  void settings_with(const nlohmann::json& more) {
    nlohmann::json s = {{"cam_collision", false},
                        {"near_clip", 0.0},
                        {"shoulder", 0.0},
                        {"aim_button", "pad:0x0200"},
                        {"recenter_button", "pad:0x0100"},
                        {"reveal_button", "pad:0x0800"},
                        {"aim_shoulder_min", 0.0}};
    s.update(more);
    settings(s);
  }
  // How far the eye is turned from her back, in degrees.
  double off_her_back() { return std::abs(wrap(eye_yaw() - (heading_deg() + 180.0))); }
};

// The user turns the view about 56 degrees with the right stick and lets go; what brings it
// back behind her (or leaves it turned) depends on the settings and on the button pressed.
TEST_F(DriverLookTest, ATurnedViewReturnsBehindHerOnlyWhenTheSettingsOrAButtonSaySo) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    const char* button;  // held 10 frames after the turn, or empty
    bool hold_button;    // kept held to the end (aim)
    bool behind;         // the view ends behind her
  };
  const std::vector<Case> cases = {
      {"free look returns in follow mode", {{"free_look_return", 0.3}}, "", false, true},
      {"no return time keeps the turn", {{"free_look_return", 0.0}}, "", false, false},
      {"manual rotation keeps the turn",
       {{"free_look_return", 0.3}, {"rotate_mode", "manual"}},
       "",
       false,
       false},
      {"recenter swings it behind", {{"free_look_return", 0.0}}, "pad:0x0100", false, true},
      {"aiming snaps it behind",
       {{"free_look_return", 0.0}, {"modern_aim", false}},
       "pad:0x0200",
       true,
       true},
      {"aiming without the snap keeps the turn",
       {{"free_look_return", 0.0}, {"aim_snap_behind", false}, {"modern_aim", false}},
       "pad:0x0200",
       true,
       false},
  };
  const int a = kAttachPolls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_with(c.settings);
    input = {};
    sim().load_level();
    double turned = 0, end = 0;
    run_driver(a + 700, [&](int n) {
      if (n == a + 20) input.right = {1.0, 0.0};
      if (n == a + 120) input.right = {};
      if (n == a + 121) turned = off_her_back();
      if (n == a + 130 && *c.button) input.held.insert(c.button);
      if (n == a + 140 && !c.hold_button) input.held.clear();
      if (n == a + 690) end = off_her_back();
    });
    EXPECT_GT(turned, 40.0);
    if (c.behind) {
      EXPECT_LT(end, 3.0);
    } else {
      EXPECT_NEAR(end, turned, 3.0);
    }
  }
}

TEST_F(DriverLookTest, RevealBlendsToTheGamesOwnCutAndBack) {
  settings_with({{"reveal_time", 1.6}});
  using namespace hx::sim::f1;
  const std::uint32_t rec = kCutBase + u8(kCutCurrent) * kCutStride + kCutEyeOff;
  const hx::Vec3 cut_eye{static_cast<double>(static_cast<std::int32_t>(u32(rec))),
                         static_cast<double>(static_cast<std::int32_t>(u32(rec + 4))),
                         static_cast<double>(static_cast<std::int32_t>(u32(rec + 8)))};
  const auto from_cut = [&] {
    const auto e = eye();
    return std::hypot(e.x - cut_eye.x, e.y - cut_eye.y, e.z - cut_eye.z);
  };
  const int a = kAttachPolls;
  double ours = 0, halfway = 0, there = 0, back = 0;
  auto press = [&](int n, int at) {
    if (n == at) input.held.insert("pad:0x0800");
    if (n == at + 5) input.held.clear();
  };
  // 1.6 s is 400 frames of 4 ms; halfway in time the smooth blend is halfway in space.
  run_driver(a + 900, [&](int n) {
    if (n == a + 19) ours = from_cut();
    press(n, a + 20);
    if (n == a + 220) halfway = from_cut();
    if (n == a + 430) there = from_cut();
    press(n, a + 440);
    if (n == a + 880) back = from_cut();
  });
  EXPECT_GT(ours, 1000.0);
  EXPECT_NEAR(halfway, ours / 2, ours * 0.05);
  EXPECT_LT(there, 1.0);
  EXPECT_NEAR(back, ours, 2.0);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DriverLogTest : public DriverTest {};

TEST_F(DriverLogTest, DebugLinesKeepTheirFormatsAndRateAndAreOffWithoutDebugLogging) {
  settings({{"cam_collision", false}, {"debug_log", true}});
  hx::Vec3 her;
  // 250 frames of 4 ms after the attach check: one second of the run's clock.
  run_driver(kAttachPolls + 250, [&](int n) {
    if (n == kAttachPolls + 200) her = player();
  });
  const std::regex evt(
      R"(\[evt\] [ 0-9]{3}[0-9]\.[0-9]{2}  LEVEL LIVE - rig seeded from her position)");
  const std::regex dbg(
      R"(\[dbg\] pos=\(([ 0-9-]{6}),([ 0-9-]{6})\) face=[ 0-9.-]{6} move=[Yn] base=[ 0-9.-]{6} )"
      R"(cam=[ 0-9.-]{6} off=[ 0-9.+-]{6} pitch=[ 0-9.+-]{5} aim=[0-9]\.[0-9]{2} h=[ 0-9.]{5} )"
      R"(drop=[ 0-9.+-]{5} fov=[0-9.]{4,})");
  const std::regex pine(
      R"(\[pine\] [ 0-9]{4}[0-9]+ ops/s  [ 0-9.]{6,} KB/s  \(r [0-9]+  w [0-9]+\))");
  // The widths are the least a field takes; the first rate, over the attach's requests in the
  // moment before the first frame, is wider.
  const auto lines = lines_of(output());
  int evts = 0, dbgs = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.rfind("[evt] ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, evt)) << line;
      ++evts;
    }
    if (line.rfind("[dbg] ", 0) == 0) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, dbg)) << line;
      ++dbgs;
      EXPECT_NEAR(std::stod(m[1].str()), her.x, 1.0) << line;
      EXPECT_NEAR(std::stod(m[2].str()), her.z, 1.0) << line;
      // The request-rate line follows every rig line.
      ASSERT_LT(i + 1, lines.size());
      EXPECT_TRUE(std::regex_match(lines[i + 1], pine)) << lines[i + 1];
    }
  }
  EXPECT_EQ(evts, 1) << output();
  // At most one rig line every 0.2 s of the run's clock: five or six in one second.
  EXPECT_GE(dbgs, 5);
  EXPECT_LE(dbgs, 6);

  settings({{"cam_collision", false}, {"debug_log", false}});
  run_driver(kAttachPolls + 250);
  for (const char* tag : {"[evt]", "[dbg]", "[pine]"}) {
    EXPECT_EQ(output().find(tag), std::string::npos) << tag;
  }
  EXPECT_NE(output().find("Halvex OTS active."), std::string::npos);
}

class DriverMoveTest : public DriverTest {};

// The view is turned about 56 degrees off her back and she stands still: whether she turns to
// face where the camera looks depends on `turn_to_camera`.
TEST_F(DriverMoveTest, StandingSheTurnsToTheViewOnlyWhenAlwaysAsked) {
  struct Case {
    const char* mode;
    bool turns;
  };
  const int a = kAttachPolls;
  for (const auto& c : std::vector<Case>{{"off", false}, {"moving", false}, {"always", true}}) {
    SCOPED_TRACE(c.mode);
    settings({{"cam_collision", false},
              {"shoulder", 0.0},
              {"free_look_return", 0.0},
              {"turn_to_camera", c.mode}});
    input = {};
    sim().load_level();
    const double start = heading_deg();
    double view = 0, end = 0;
    run_driver(a + 700, [&](int n) {
      if (n == a + 20) input.right = {1.0, 0.0};
      if (n == a + 120) input.right = {};
      if (n == a + 121) view = wrap(eye_yaw() + 180.0);
      if (n == a + 690) end = heading_deg();
    });
    if (c.turns) {
      EXPECT_LT(std::abs(wrap(end - view)), 3.0) << end << " " << view;
    } else {
      EXPECT_NEAR(wrap(end - start), 0.0, 0.5);
    }
  }
}

class DriverSceneTest : public DriverTest {
 protected:
  int hidden_objects() {
    int n = 0;
    for (int i = 0; i < u16(f1::kObjCount); ++i) n += (u8(f1::kObjFlags + i) & 1u) == 0;
    return n;
  }
};

TEST_F(DriverSceneTest, TurningHiddenObjectsOnRevealsWhatTheCurrentCutHides) {
  settings({{"cam_collision", false}, {"show_hidden_objects", false}});
  const int a = kAttachPolls;
  int after_attach = -1, cut_hides = -1, revealed = -1;
  run_driver(a + 120, [&](int n) {
    if (n == a + 10) {
      after_attach = hidden_objects();
      sim().setup_cut();  // the engine sets its cut up again, hiding what the cut hides
    }
    if (n == a + 20) {
      cut_hides = hidden_objects();
      settings({{"cam_collision", false}, {"show_hidden_objects", true}});
    }
    if (n == a + 60) revealed = hidden_objects();
  });
  EXPECT_EQ(after_attach, 0) << "every freeze shows all objects";
  EXPECT_GT(cut_hides, 0);
  EXPECT_EQ(revealed, 0);
  // File 1 has no applicator to repair, so the one-time repair never speaks.
  EXPECT_EQ(output().find("[*] restored the per-cut object applicator"), std::string::npos);
}

namespace f2 = hx::sim::f2;

// File 2 has the heading freeze (File 1 does not): its sites hold the program's NOP while the
// driver steers her heading itself.
class DriverHeadingFreezeTest : public DriverTest {
 protected:
  const char* release() const override { return "file2"; }
  bool heading_frozen() { return u32(f2::kHeadingSites[0]) == 0; }
};

TEST_F(DriverHeadingFreezeTest, HerHeadingIsFrozenOnlyWhileTheDriverTurnsHerItself) {
  struct Case {
    bool own_turn;
    const char* turn_to_camera;
    bool frozen;
  };
  const int a = kAttachPolls;
  std::uint32_t engine_word = 0;
  for (const auto& [site, word] : f2::engine_words()) {
    if (site == f2::kHeadingSites[0]) engine_word = word;
  }
  ASSERT_NE(engine_word, 0u);
  for (const auto& c :
       std::vector<Case>{{true, "moving", true}, {false, "moving", false}, {true, "off", false}}) {
    SCOPED_TRACE(std::string(c.turn_to_camera) + (c.own_turn ? " own turn" : ""));
    settings(
        {{"cam_collision", false}, {"own_turn", c.own_turn}, {"turn_to_camera", c.turn_to_camera}});
    sim().load_level();
    bool during = false, in_menu = true, back = false;
    hx::maps::f2::File2Map map(map_link());
    run_driver(
        a + 200,
        [&](int n) {
          if (n == a + 40) during = heading_frozen();
          if (n == a + 50) sim().go_to_menu();
          if (n == a + 53) in_menu = heading_frozen();
          if (n == a + 54) sim().load_level();
          if (n == a + 150) back = heading_frozen();
        },
        &map);
    EXPECT_EQ(during, c.frozen);
    EXPECT_FALSE(in_menu) << "a lost level releases the heading";
    EXPECT_EQ(back, c.frozen) << "a new level freezes it again";
    EXPECT_EQ(u32(f2::kHeadingSites[0]), engine_word) << "handed back";
  }
}

}  // namespace
