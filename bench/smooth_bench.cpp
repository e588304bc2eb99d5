// How evenly a steady turn reaches the game's frames, and how soon a change of input shows, on
// both releases: the driver's own timing ("free", as the driver always wrote its camera) side by
// side with the camera timed to the game's frames ("locked"). The simulator paces its frames as
// PCSX2 does (each frame's work in a burst after its vsync tick, the burst's start jittered) at
// the NTSC 59.94 Hz, at a phase of its own each run, and records the view every frame took; the
// driver runs in process on a virtual clock that its sleeps move on and each of its PINE round
// trips costs 0.2 to 0.4 ms of. The input is scripted on that clock: the right stick held at half
// deflection, and a mouse moving at a constant rate, each in a run of its own.
//   spread, cv  over the steady turn's frames: the largest step of the view's yaw over the
//               smallest, and the steps' coefficient of variation
//   delay       from a step of the input (rest to turning, at a random moment) to the first
//               game frame whose view has moved: median and 99th percentile, in milliseconds
//               and in game frames
//   msgs, allocs the driver's PINE messages and its heap allocations per driver frame over the
//               steady turn
//   overshoot   how far past the place it comes to rest the view went when a turn stopped, the
//               most over the trials (the camera carried to the game's read runs on by as much
//               as it was carried ahead)
// The last lines, one per release and timing, sum both inputs up (the worse spread and
// coefficient of variation, the delays of both pooled):
//   file1 locked spread=1.03 cv=0.8% delay_p50=21.4ms delay_p99=26.0ms
//   bench_smooth [STEADY_SECONDS] [JITTER_MS] [HZ]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver/run.h"
#include "paced_game.h"
#include "pine/link.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/sim.h"
#include "sim_pine.h"
#include "uncounted_sleeps.h"

namespace {

using pacedtest::PacedClock;
using pacedtest::TimedInput;

constexpr double kStick = 0.5;         // of full deflection: 70 degrees a second
constexpr double kMouseRate = 1200.0;  // counts a second: 72 degrees a second
constexpr double kRoundTrip = 0.0002;  // and up to as much again
constexpr double kSettle = 1.5;        // seconds of turning before the steps are measured
constexpr int kTrials = 200;           // steps of the input per input kind
constexpr double kFrameSleep = 0.01;   // longer sleeps are the attach check's or idle ones

enum class Hand { stick, mouse };

struct Config {
  std::string release;
  bool locked = false;
  Hand hand = Hand::stick;
  double hz = 59.94;
  double jitter_s = 0.003;
  std::uint32_t seed = 1;
};

// What one run of the driver left: the frames the game drew, and the driver's own costs.
struct Session {
  std::vector<hx::sim::FrameTaken> frames;
  double messages_per_frame = 0.0;
  double allocs_per_frame = 0.0;
  std::string out;
};

// Runs the driver from the clock's start until `end` seconds on it, with `plan` setting the
// input (seconds on the clock) and the counts taken over [count_from, count_to).
Session run(const Config& c, const std::filesystem::path& dir,
            const std::function<void(TimedInput&, double start)>& plan, double end,
            double count_from, double count_to) {
  hx::sim::Server server(hx::sim::Options::unix_socket((dir / (c.release + ".sock")).string()),
                         std::make_shared<hx::sim::Console>(hx::sim::release_info(c.release)));
  hx::sim::Simulator sim(server.shared_console(), c.release);
  std::mt19937 rng(c.seed);
  hx::sim::FramePacing pacing;
  pacing.hz = c.hz;
  pacing.jitter_s = c.jitter_s;
  pacing.phase_s = static_cast<double>(rng() % 100000) / 100000.0 / c.hz;
  pacing.seed = c.seed;
  sim.set_pacing(pacing);
  hx::pine::Link link;
  simtest::pine_to_unix_socket(link, server);
  hx::settings::Store store;
  store.set_base_dir(dir);
  hx::settings::write_settings_text(
      store, c.hand == Hand::mouse ? R"({"rotate_mode": "manual", "input_device": "kbm"})"
                                   : R"({"rotate_mode": "manual", "input_device": "auto"})");
  std::stop_source stop;

  PacedClock clock(sim, server, kRoundTrip, kRoundTrip, c.seed);
  const double start = clock.seconds();
  TimedInput input(clock);
  plan(input, start);
  Session s;
  std::uint64_t messages0 = 0;
  long long allocs0 = 0;
  int frames0 = 0, frames = 0;
  bool counting = false, counted = false;
  double last = start;
  clock.script = [&](int) {
    const double t = clock.seconds();
    const bool frame_sleep = t - last < kFrameSleep;
    last = t;
    if (!counting && !counted && t >= start + count_from) {
      counting = true;
      messages0 = clock.messages();
      allocs0 = alloc_count::allocations;
      frames0 = frames;
    }
    if (frame_sleep) ++frames;
    if (counting && t >= start + count_to) {
      counting = false;
      counted = true;
      const int n = std::max(1, frames - frames0);
      s.messages_per_frame = static_cast<double>(clock.messages() - messages0) / n;
      s.allocs_per_frame = static_cast<double>(alloc_count::allocations - allocs0) / n;
    }
    if (t >= start + end) stop.request_stop();
  };
  alloc_count::UncountedSleeps sleeps(clock);
  const hx::maps::MapLink map_link{link, [&dir] { return dir; }};
  s.out = pacedtest::run_driver(store, link, map_link, c.release, input, sleeps, c.locked,
                                stop.get_token())
              .out;
  link.pine().close();
  s.frames = sim.take_frames();
  for (auto& f : s.frames) f.t -= start;
  return s;
}

struct Figures {
  pacedtest::Evenness even;
  std::vector<double> delays_ms;
  double messages = 0.0, allocs = 0.0;
  int losses = 0;          // times the lock went during the steady turn's run
  double overshoot = 0.0;  // degrees past where a stopping turn comes to rest, the most of any
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

Figures measure(Config c, const std::filesystem::path& dir, double steady_s) {
  Figures f;
  const double rate = c.hand == Hand::stick ? kStick : 0.0;
  const double mouse = c.hand == Hand::mouse ? kMouseRate : 0.0;
  // The steady turn, from a second into the run (the attach check is over by then).
  const double from = 1.0 + kSettle, to = from + steady_s;
  const Session steady = run(
      c, dir, [&](TimedInput& in, double start) { in.at(start + 1.0, rate, mouse); }, to + 0.1,
      from, to);
  f.even = pacedtest::evenness(steady.frames, from, to);
  f.messages = steady.messages_per_frame;
  for (auto at = steady.out.find("the game's frame counter"); at != std::string::npos;
       at = steady.out.find("the game's frame counter", at + 1)) {
    ++f.losses;
  }
  if (std::getenv("HX_SMOOTH_LOG")) std::fprintf(stderr, "%s\n", steady.out.c_str());
  f.allocs = steady.allocs_per_frame;
  if (c.locked && steady.out.find("camera locked to the game's frames") == std::string::npos) {
    std::fprintf(stderr, "%s: the camera never locked:\n%s\n", c.release.c_str(),
                 steady.out.c_str());
  }

  // Steps of the input from rest at random moments; the lock (when on) is won in the first
  // second of rest.
  std::mt19937 rng(c.seed * 7919u + 1u);
  const auto between = [&](double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rng() >> 8) * 0x1.0p-24;
  };
  std::vector<double> steps;
  double t = 1.5;
  for (int i = 0; i < kTrials; ++i) {
    t += between(0.25, 0.4);
    steps.push_back(t);
    t += between(0.12, 0.2);
  }
  ++c.seed;
  const Session trials = run(
      c, dir,
      [&](TimedInput& in, double start) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
          in.at(start + steps[i], rate, mouse);
          in.at(start + steps[i] + 0.12, 0.0, 0.0);
        }
      },
      t + 0.3, 0.0, 0.0);
  for (double u : steps) {
    if (const auto* shown = pacedtest::first_showing(trials.frames, u)) {
      f.delays_ms.push_back((shown->t - u) * 1000.0);
    }
    // Where the view comes to rest after the turn stops, and how far past that it went.
    const double stop = u + 0.12;
    double rest = NAN, furthest = 0.0;
    for (auto it = trials.frames.rbegin(); it != trials.frames.rend(); ++it) {
      if (it->t > stop + 0.1) continue;
      if (std::isnan(rest)) rest = pacedtest::view_yaw(*it);
      if (it->t <= stop) break;
      // The turn lowers the yaw: a view past its rest has a lower yaw than it.
      furthest = std::max(furthest, pacedtest::wrapped(rest - pacedtest::view_yaw(*it)));
    }
    f.overshoot = std::max(f.overshoot, furthest);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double steady_s = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8.0;
  const double jitter_ms = argc > 2 ? std::max(0.0, std::atof(argv[2])) : 3.0;
  const double hz = argc > 3 ? std::atof(argv[3]) : 59.94;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hx_smooth_bench_" + std::to_string(std::time(nullptr)));
  std::filesystem::create_directories(dir);
  std::printf(
      "steady turn %.0f s per run, game at %.2f Hz, bursts jittered by up to %.1f ms, PINE round "
      "trips %.1f to %.1f ms\n",
      steady_s, hz, jitter_ms, kRoundTrip * 1e3, 2 * kRoundTrip * 1e3);
  std::printf("%-6s %-7s %-6s %6s %9s %8s %7s %11s %11s %8s %8s %10s %12s %10s\n", "", "", "input",
              "steps", "deg/step", "spread", "cv", "delay p50", "delay p99", "p50 fr", "p99 fr",
              "msgs/frame", "allocs/frame", "overshoot");
  std::vector<std::string> summary;
  for (const std::string release : {"file1", "file2"}) {
    for (const bool locked : {false, true}) {
      const char* timing = locked ? "locked" : "free";
      double spread = 0.0, cv = 0.0;
      std::vector<double> delays;
      for (const Hand hand : {Hand::stick, Hand::mouse}) {
        Config c;
        c.release = release;
        c.locked = locked;
        c.hand = hand;
        c.hz = hz;
        c.jitter_s = jitter_ms / 1000.0;
        // The same phases, jitter and trials for both timings.
        c.seed = (release == "file1" ? 11u : 23u) + (hand == Hand::mouse ? 100u : 0u);
        const Figures f = measure(c, dir, steady_s);
        const double p50 = percentile(f.delays_ms, 0.5), p99 = percentile(f.delays_ms, 0.99);
        std::printf(
            "%-6s %-7s %-6s %6d %9.4f %8.3f %6.2f%% %9.1f ms %9.1f ms %8.2f %8.2f %10.2f %12.2f "
            "%6.3f deg\n",
            release.c_str(), timing, hand == Hand::stick ? "stick" : "mouse", f.even.steps,
            f.even.mean, f.even.spread, f.even.cv * 100.0, p50, p99, p50 * hz / 1000.0,
            p99 * hz / 1000.0, f.messages, f.allocs, f.overshoot);
        spread = std::max(spread, f.even.spread);
        cv = std::max(cv, f.even.cv);
        delays.insert(delays.end(), f.delays_ms.begin(), f.delays_ms.end());
      }
      char line[160];
      std::snprintf(line, sizeof line,
                    "%s %s spread=%.2f cv=%.1f%% delay_p50=%.1fms delay_p99=%.1fms",
                    release.c_str(), timing, spread, cv * 100.0, percentile(delays, 0.5),
                    percentile(delays, 0.99));
      summary.push_back(line);
    }
  }
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
