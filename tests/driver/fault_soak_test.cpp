// The driver's beliefs under a failing PINE link: a short fixed-seed run of the fault soak on
// both releases, and sprint released on File 2 while the message that turns its hold off fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver_soak.h"
#include "scratch_dir.h"
#include "sim/f2.h"

namespace {

namespace f2 = hx::sim::f2;

TEST(WritesInto, FindsTheWriteCommandsOfARequest) {
  // read32 0x100, write16 0x200 = 0xbeef, status, write8 0x300 = 1
  const std::vector<std::uint8_t> request = {2,    0x00, 0x01, 0, 0,    5,    0x00, 0x02, 0, 0,
                                             0xef, 0xbe, 15,   4, 0x00, 0x03, 0,    0,    1};
  struct Case {
    std::uint32_t lo, hi;
    bool hit;
  };
  for (const auto& c : std::vector<Case>{{0, 0, true},
                                         {0x100, 0x104, false},  // only read
                                         {0x1ff, 0x201, true},
                                         {0x202, 0x300, false},
                                         {0x300, 0x301, true}}) {
    EXPECT_EQ(soak::writes_into(request, c.lo, c.hi), c.hit) << std::hex << c.lo;
  }
  const std::vector<std::uint8_t> reads_only = {2, 0, 1, 0, 0, 8, 15};
  EXPECT_FALSE(soak::writes_into(reads_only, 0, 0));
}

// After every fault, once the link has been healthy for the bound, every word the driver keeps
// in the game is what it would write; the camera keeps to the fault-free run's; the hand-back
// leaves the engine's words.
TEST(FaultSoak, AShortFixedSeedRunFindsEveryBeliefTrueOnBothReleases) {
  for (const std::string release : {"file1", "file2"}) {
    SCOPED_TRACE(release);
    hx::test::ScratchDir scratch;
    soak::Options options;
    options.release = release;
    options.faults = 30;
    options.seed = 7;
    options.dir = scratch.path();
    const auto result = soak::run_soak(options);
    std::ostringstream report;
    soak::print_result(report, result);
    EXPECT_EQ(result.total_faults(), options.faults) << report.str();
    EXPECT_GT(result.checks, 100) << report.str();
    EXPECT_EQ(result.reference_wrong + result.reference_left, 0) << "the oracle itself is wrong\n"
                                                                 << report.str();
    EXPECT_EQ(result.wrong, 0) << report.str();
    EXPECT_EQ(result.camera_off, 0) << report.str();
    EXPECT_EQ(result.left, 0) << report.str();
    EXPECT_EQ(result.crashes, 0) << report.str();
  }
}

// Sprint held while she walks on File 2, then released; the message that writes the hold off
// fails. Once the link is back (at once after an error answer or a stall; after the refused
// reconnects once they are let in again), the hold that makes her run is off within a second.
// (The driver's dash press through the pad shadow goes with the pad copier, which runs on the
// wall clock, not this test's.)
TEST(FaultSoak, File2SprintReleasedWhileItsMessageFailsSheStopsRunningWithinASecond) {
  struct Case {
    const char* what;
    hx::sim::Fault fault;
    double refused_s;
  };
  constexpr double kRelease = 103.0;
  for (const auto& c : std::vector<Case>{
           {"an error answer", hx::sim::Fault::error_result, 0.0},
           {"a stall past the time-out", hx::sim::Fault::stall, 0.0},
           {"a stall, then reconnects refused for half a second", hx::sim::Fault::stall, 0.5}}) {
    SCOPED_TRACE(c.what);
    hx::test::ScratchDir scratch;
    soak::Session s("file2", scratch.path(), 0.08);
    s.settings({{"cam_collision", false},
                {"sprint_button", "pad:0x0040"},
                {"sprint_mode", "hold"},
                {"turn_to_camera", "off"}});
    s.input().left = {0.0, 1.0};
    s.input().held.insert("pad:0x0040");
    s.sim().set_sticks(0x7f, 0x00);
    const auto hold = [&] { return s.ram().read_u32(f2::kScratchFrom); };
    const auto dashing = [&] { return (s.ram().read_u32(f2::kActHeld) & f2::kActDash) != 0; };
    bool ran_before = false, released = false;
    std::uint32_t last_hold = 0;
    std::optional<double> taken, refused_until, back, stopped;
    s.after_sleep = [&] {
      const double t = s.now();
      if (!released && t >= kRelease) {
        ran_before = hold() == (f2::kActDash | f2::kActForward) && dashing();
        s.server().set_fault_filter([](std::span<const std::uint8_t> request) {
          return soak::writes_into(request, f2::kScratchFrom, f2::kScratchFrom + 4);
        });
        s.server().set_fault(c.fault, 1);
        if (c.refused_s > 0) s.server().set_fault(hx::sim::Fault::refuse);
        s.input().held.erase("pad:0x0040");
        released = true;
      }
      if (released && !taken && !s.server().fault_active(c.fault)) {
        taken = t;
        if (c.refused_s > 0) {
          refused_until = t + c.refused_s;
        } else {
          back = t;
        }
      }
      if (refused_until && t >= *refused_until) {
        s.server().clear_fault(hx::sim::Fault::refuse);
        EXPECT_TRUE(s.server().wait_listening(5.0));
        refused_until.reset();
        back = t;
      }
      last_hold = hold();
      if (back && !stopped && last_hold == 0) stopped = t;
      return t < (back ? *back + 2.0 : kRelease + 10.0);
    };
    s.run();
    s.server().set_fault_filter(nullptr);
    s.server().clear_faults();
    EXPECT_TRUE(ran_before) << "she ran with sprint held";
    EXPECT_TRUE(taken) << "the message that writes the hold off met the fault";
    if (!back) continue;
    EXPECT_TRUE(stopped) << "she still runs 2 s after the link came back: the hold word holds 0x"
                         << std::hex << last_hold;
    if (stopped) {
      EXPECT_LE(*stopped - *back, 1.0);
    }
  }
}

}  // namespace
