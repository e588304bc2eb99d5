// The camera timed to the game's frames, against the simulator pacing its frames as PCSX2 does
// (each frame's work in a burst after its tick, jittered) on a clock the test steps: under a
// steady turn every game frame takes an equal step on both releases at 60, 59.94 and 50 Hz,
// where the driver's own timing does not; a pause, a busy emulator, a state load and a change
// of speed each make it let go once, say so once and take hold again; a game too fast to follow
// is told once; and the lock costs no message of its own.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "driver/run.h"
#include "driver/telemetry.h"
#include "f1_sim_fixture.h"
#include "paced_game.h"
#include "settings/store.h"
#include "sim/console.h"

namespace {

using pacedtest::PacedClock;
using pacedtest::TimedInput;

constexpr double kTurnFrom = 1.0;  // seconds into the run: the attach check is over
constexpr double kSettle = 1.0;    // of turning, before the steps count
constexpr double kStick = 0.5;     // 70 degrees a second
constexpr double kRoundTrip = 0.00025;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SmoothTest : public f1test::SimTest {
 protected:
  struct Run {
    std::vector<hx::sim::FrameTaken> frames;  // moments in seconds since the run began
    std::string out;
    std::optional<hx::driver::FrameView> view;  // the last one published
    double messages_per_frame = 0.0;            // the driver's, over the steady turn
  };

  // Runs the driver on `release` for `seconds` of the clock with the right stick held from
  // kTurnFrom on; `script` sees the seconds since the start after every sleep.
  Run run(const std::string& release, const hx::sim::FramePacing& pacing, bool locked,
          double seconds, const std::function<void(hx::sim::Simulator&, double)>& script = {}) {
    hx::sim::Simulator sim(server().shared_console(), release);
    sim.set_pacing(pacing);
    hx::settings::write_settings_text(store(), R"({"rotate_mode": "manual"})");
    std::stop_source stop;
    PacedClock clock(sim, server(), kRoundTrip, kRoundTrip, pacing.seed);
    const double start = clock.seconds();
    TimedInput input(clock);
    input.at(start + kTurnFrom, kStick, 0.0);
    Run r;
    std::uint64_t messages0 = 0;
    int frames = 0, frames0 = 0;
    double last = start;
    clock.script = [&](int) {
      const double t = clock.seconds() - start;
      if (t - (last - start) < 0.01) ++frames;  // a frame's sleep, not the attach check's
      last = clock.seconds();
      if (t < kTurnFrom + kSettle) {
        messages0 = clock.messages();
        frames0 = frames;
      } else if (frames > frames0) {
        r.messages_per_frame =
            static_cast<double>(clock.messages() - messages0) / (frames - frames0);
      }
      if (script) script(sim, t);
      if (t >= seconds) stop.request_stop();
    };
    const auto done = pacedtest::run_driver(store(), link(), map_link(), release, input, clock,
                                            locked, stop.get_token());
    r.frames = sim.take_frames();
    for (auto& f : r.frames) f.t -= start;
    r.out = done.out;
    r.view = done.view;
    return r;
  }
};

// ---- equal steps --------------------------------------------------------------------------------

struct Steady {
  const char* name;
  const char* release;
  double hz, jitter_ms;
  bool locked;
};
void PrintTo(const Steady& c, std::ostream* os) { *os << c.name; }

class SteadyTurn : public SmoothTest, public ::testing::WithParamInterface<Steady> {};

TEST_P(SteadyTurn, EveryGameFrameTakesTheSameStep) {
  const Steady c = GetParam();
  hx::sim::FramePacing pacing;
  pacing.hz = c.hz;
  pacing.jitter_s = c.jitter_ms / 1000.0;
  pacing.phase_s = 0.0037;
  pacing.seed = 17;
  constexpr double kEnd = kTurnFrom + kSettle + 1.5;
  const Run r = run(c.release, pacing, c.locked, kEnd);
  const auto even = pacedtest::evenness(r.frames, kTurnFrom + kSettle, kEnd);
  ASSERT_GT(even.steps, static_cast<int>(1.4 * c.hz)) << r.out;
  // 70 degrees a second, however the frames fall.
  EXPECT_NEAR(even.mean * c.hz, 70.0, 0.7);
  ASSERT_TRUE(r.view.has_value());
  if (c.locked) {
    EXPECT_LE(even.spread, 1.05);
    EXPECT_LT(even.cv, 0.02);
    EXPECT_EQ(count(r.out, "[+] camera locked to the game's frames"), 1) << r.out;
    EXPECT_EQ(count(r.out, "the game's frame counter"), 0) << r.out;
    EXPECT_EQ(r.view->frame_locked, 1);
    EXPECT_NEAR(r.view->game_hz, c.hz, c.hz * 0.003) << "the Watch tab's rate";
  } else {
    // The sawtooth of the driver's own timing, which the lock removes.
    EXPECT_GT(even.spread, 1.15);
    EXPECT_EQ(count(r.out, "camera locked"), 0);
    EXPECT_EQ(r.view->frame_locked, 0);
  }
  EXPECT_LE(r.messages_per_frame, 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SteadyTurn,
    ::testing::Values(Steady{"File1At60", "file1", 60.0, 0.0, true},
                      Steady{"File1At60Jittered", "file1", 60.0, 3.0, true},
                      Steady{"File1At5994", "file1", 59.94, 0.0, true},
                      Steady{"File1At5994Jittered", "file1", 59.94, 3.0, true},
                      Steady{"File1At50", "file1", 50.0, 0.0, true},
                      Steady{"File1At50Jittered", "file1", 50.0, 3.0, true},
                      Steady{"File2At60", "file2", 60.0, 0.0, true},
                      Steady{"File2At60Jittered", "file2", 60.0, 3.0, true},
                      Steady{"File2At5994", "file2", 59.94, 0.0, true},
                      Steady{"File2At5994Jittered", "file2", 59.94, 3.0, true},
                      Steady{"File2At50", "file2", 50.0, 0.0, true},
                      Steady{"File2At50Jittered", "file2", 50.0, 3.0, true},
                      Steady{"File1At60OnTheDriversClock", "file1", 60.0, 0.0, false},
                      Steady{"File2At5994JitteredOnTheDriversClock", "file2", 59.94, 3.0, false}),
    [](const ::testing::TestParamInfo<Steady>& info) { return std::string(info.param.name); });

// ---- letting go and taking hold again ---------------------------------------------------------

TEST_F(SmoothTest, APauseABusyEmulatorALoadAndASpeedChangeEachLetGoOnceAndLockAgain) {
  constexpr double kEvent = 3.0, kEnd = 6.5;
  struct Case {
    const char* what;
    const char* release;
    const char* told;  // the reason the console gives
    std::function<void(hx::sim::Simulator&, double)> script;
  };
  const auto pause_for = [](double seconds) {
    return [seconds](hx::sim::Simulator& sim, double t) {
      if (t >= kEvent && t < kEvent + seconds && !sim.paused()) sim.set_paused(true);
      if (t >= kEvent + seconds && sim.paused()) sim.set_paused(false);
    };
  };
  // A state saved a second before the event and loaded at it.
  const auto load = [] {
    return [saved = false, loaded = false](hx::sim::Simulator& sim, double t) mutable {
      if (!saved && t >= kEvent - 1.0) saved = (sim.save_state("before"), true);
      if (saved && !loaded && t >= kEvent) loaded = sim.load_state("before");
    };
  };
  const auto slow_down = [](hx::sim::Simulator& sim, double t) {
    if (t >= kEvent && sim.pacing().hz > 55.0) {
      auto p = sim.pacing();
      p.hz = 54.0;  // 90 %
      sim.set_pacing(p);
    }
  };
  const std::vector<Case> cases = {
      {"a pause of a second", "file1", "stopped", pause_for(1.0)},
      {"an emulator busy for six frames", "file2", "stopped", pause_for(0.1)},
      {"a state load", "file1", "jumped", load()},
      {"a state load", "file2", "jumped", load()},
      {"the emulator slowing to 90 %", "file2", "lost its beat", slow_down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.release) + ": " + c.what);
    hx::sim::FramePacing pacing;
    pacing.hz = 60.0;
    pacing.jitter_s = 0.003;
    pacing.phase_s = 0.011;
    pacing.seed = 5;
    const Run r = run(c.release, pacing, true, kEnd, c.script);
    EXPECT_EQ(count(r.out, "[+] camera locked to the game's frames"), 2) << r.out;
    EXPECT_EQ(count(r.out, "the game's frame counter"), 1) << "told once\n" << r.out;
    EXPECT_EQ(count(r.out, std::string("the game's frame counter ") + c.told), 1) << r.out;
    const auto told = r.out.find("the game's frame counter");
    const auto locked_again = r.out.find("[+] camera locked", told);
    EXPECT_NE(locked_again, std::string::npos) << "locked again after it let go\n" << r.out;
    // Taken hold of again, the turn is even again.
    const auto even = pacedtest::evenness(r.frames, kEvent + 2.0, kEnd);
    ASSERT_GT(even.steps, 60) << r.out;
    EXPECT_LE(even.spread, 1.05);
    EXPECT_LT(even.cv, 0.02);
    ASSERT_TRUE(r.view.has_value());
    EXPECT_EQ(r.view->frame_locked, 1);
  }
}

// An emulator at fast-forward runs more frames than the driver can tell apart: the camera keeps
// the driver's own time, and the console says so once.
TEST_F(SmoothTest, AGameTooFastToFollowIsToldOnceAndKeepsTheDriversTime) {
  hx::sim::FramePacing pacing;
  pacing.hz = 240.0;
  pacing.jitter_s = 0.001;
  const Run r = run("file1", pacing, true, 8.0);
  EXPECT_EQ(count(r.out, "camera locked"), 0) << r.out;
  EXPECT_EQ(count(r.out, "[*] the game's frame counter keeps no beat of frames (240 a second)"), 1)
      << r.out;
  ASSERT_TRUE(r.view.has_value());
  EXPECT_EQ(r.view->frame_locked, 0);
  EXPECT_NEAR(r.view->game_hz, 240.0, 5.0);
}

// ---- what it costs ------------------------------------------------------------------------------

TEST_F(SmoothTest, TheLockTakesNoMessageOfItsOwn) {
  for (const char* release : {"file1", "file2"}) {
    SCOPED_TRACE(release);
    hx::sim::FramePacing pacing;
    pacing.hz = 59.94;
    pacing.jitter_s = 0.003;
    pacing.seed = 3;
    const double own = run(release, pacing, false, 3.5).messages_per_frame;
    const Run locked = run(release, pacing, true, 3.5);
    ASSERT_NE(locked.out.find("[+] camera locked"), std::string::npos) << locked.out;
    EXPECT_GT(own, 1.0);
    EXPECT_LE(locked.messages_per_frame, 3.0);
    EXPECT_NEAR(locked.messages_per_frame, own, 0.01);
  }
}

}  // namespace
