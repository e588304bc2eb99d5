// The camera driver's frame cost against the console simulator on a Unix socket, on both
// releases, batched frames side by side with one call at a time: PINE messages per steady
// frame, frames per second, the driver thread's CPU per frame, the simulator's PINE thread's
// CPU per second (the emulator side's cost of the driver's traffic) and heap allocations per
// steady frame on the driver's thread (a replaced global operator new). A bare loop of sleeps
// to the same deadlines shows the rate the machine's sleeps allow. Then File 1 batched with
// the backend's event stream open to four watching pages against none: frames per second and
// the driver thread's CPU per frame, and their ratios. Last, both releases batched with the
// flight recorder off and on (on as the camera tool runs: the map's memory, the clock and the
// input recorded, the recorder the run's timeline), in turn over several rounds: the driver
// thread's CPU, allocations and messages per frame of each, and the ratio on : off with the
// median and the spread of the rounds' ratios.
//   bench_driver_bench [FRAMES] [LATENCY_MS] [all|batching|viewers|recorder]
// LATENCY_MS delays every reply, as a busy emulator does (default 0); the last argument runs
// one of the three comparisons alone (default all).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "base/clock.h"
#include "base/platform.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "input/devices.h"
#include "input/input.h"
#include "maps/file1/map.h"
#include "maps/file2/map.h"
#include "net/socket.h"
#include "pine/link.h"
#include "record/recorder.h"
#include "server.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/sim.h"
#include "sim_pine.h"

using namespace std::chrono_literals;

namespace {

constexpr int kWarmup = 250;          // frames before the steady state is measured
constexpr double kPeriod = 0.004;     // the driver's frame period
constexpr double kFrameSleep = 0.01;  // longer sleeps are the attach check's, not frames'

double thread_cpu() { return hx::platform::thread_cpu_seconds(); }

struct Figures {
  int frames = 0;
  double messages = 0;      // driver messages per frame
  double copier_per_s = 0;  // pad copier messages per second
  double fps = 0;
  double driver_cpu_us = 0;  // per frame
  double sim_cpu_ms = 0;     // per second of wall time
  double allocs = 0;         // per frame
};

// What the simulator's PINE thread sees: every message, and that thread's CPU time as of the
// last one.
struct ServerWatch {
  std::atomic<std::uint64_t> driver_messages{0};
  std::atomic<std::uint64_t> copier_messages{0};
  std::atomic<double> cpu{0.0};
};

// The real clock; counts the driver's frames by their sleeps and stops it after `frames`
// steady ones, taking the figures over those.
class CountingClock final : public hx::Clock {
 public:
  CountingClock(ServerWatch& watch, int frames) : watch_(watch), frames_(frames) {}
  // What the run stops through.
  std::stop_token token() const { return stop_.get_token(); }
  time_point now() override { return steady_.now(); }
  void sleep_for(duration d) override {
    steady_.sleep_for(d);
    if (std::chrono::duration<double>(d).count() >= kFrameSleep) return;
    ++frame_;
    if (frame_ == kWarmup) mark(start_);
    if (frame_ == kWarmup + frames_) {
      mark(end_);
      stop_.request_stop();
    }
  }
  Figures figures() const {
    Figures f;
    const double wall = end_.wall - start_.wall;
    f.frames = frames_;
    f.messages = static_cast<double>(end_.driver_messages - start_.driver_messages) / frames_;
    f.copier_per_s = static_cast<double>(end_.copier_messages - start_.copier_messages) / wall;
    f.fps = frames_ / wall;
    f.driver_cpu_us = (end_.cpu - start_.cpu) / frames_ * 1e6;
    f.sim_cpu_ms = (end_.sim_cpu - start_.sim_cpu) / wall * 1e3;
    f.allocs = static_cast<double>(end_.allocs - start_.allocs) / frames_;
    return f;
  }

 private:
  hx::SteadyClock steady_;
  struct Mark {
    double wall = 0, cpu = 0, sim_cpu = 0;
    std::uint64_t driver_messages = 0, copier_messages = 0;
    long long allocs = 0;
  };
  void mark(Mark& m) {
    m.wall = hx::seconds(now());
    m.cpu = thread_cpu();
    m.sim_cpu = watch_.cpu.load();
    m.driver_messages = watch_.driver_messages.load();
    m.copier_messages = watch_.copier_messages.load();
    m.allocs = alloc_count::allocations;
  }
  ServerWatch& watch_;
  int frames_;
  int frame_ = 0;
  Mark start_, end_;
  std::stop_source stop_;
};

// The first command's address of a request payload.
std::uint32_t first_address(std::span<const std::uint8_t> req) {
  if (req.size() < 5) return 0;
  return req[1] | req[2] << 8 | req[3] << 16 | static_cast<std::uint32_t>(req[4]) << 24;
}

// Pages watching the driver: each reads the event stream of the run's telemetry until the server
// ends it.
class Viewers {
 public:
  Viewers(int count, const std::filesystem::path& dir) {
    if (count == 0) return;
    server_ = std::make_unique<hx::app::ModServer>(backend_, "127.0.0.1", 0, dir);
    loop_ = std::thread([this] { server_->serve_forever(); });
    const int port = server_->port();
    for (int i = 0; i < count; ++i) {
      readers_.emplace_back([this, port] {
        auto s = hx::net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 5s);
        s.set_timeout(10s);
        const std::string req =
            "GET /api/driver/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\n\r\n";
        s.send_all({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
        std::uint8_t buf[16384];
        for (;;) {
          std::size_t n = 0;
          try {
            n = s.recv_some(buf);
          } catch (const std::exception&) {
            return;
          }
          if (n == 0) return;
          bytes_.fetch_add(n);
        }
      });
    }
  }
  ~Viewers() {
    if (!server_) return;
    server_->stop();
    loop_.join();
    for (auto& t : readers_) t.join();
    server_->close();
  }
  Viewers(const Viewers&) = delete;
  Viewers& operator=(const Viewers&) = delete;
  std::uint64_t bytes() const { return bytes_.load(); }
  hx::driver::Telemetry& telemetry() { return *telemetry_; }

 private:
  hx::settings::Store settings_;
  std::unique_ptr<hx::driver::Telemetry> telemetry_ = std::make_unique<hx::driver::Telemetry>();
  hx::input::SystemDevices devices_;
  hx::app::Backend backend_{settings_, *telemetry_, devices_};
  std::unique_ptr<hx::app::ModServer> server_;
  std::thread loop_;
  std::vector<std::thread> readers_;
  std::atomic<std::uint64_t> bytes_{0};
};

// The flight recorder as the camera tool wraps the run in it: the map's memory, the clock and the
// input. (The tool also records the release's hook and serial requests, made at the attach only.)
struct Recorded {
  Recorded(hx::Memory& memory, hx::Clock& clock, hx::input::Input& input)
      : memory(memory, recorder), clock(clock, recorder), input(input, recorder) {}
  hx::record::Recorder recorder;
  hx::record::RecordingMemory memory;
  hx::record::RecordingClock clock;
  hx::record::RecordingInput input;
};

// What a measured run has beside the driver.
struct Run {
  int viewers = 0;         // pages watching its event stream
  bool recording = false;  // the flight recorder on
};

Figures measure(const std::string& release, bool batched, int frames, double latency_s,
                const std::filesystem::path& dir, Run run = {},
                std::uint64_t* viewer_bytes = nullptr) {
  Viewers watching(run.viewers, dir);
  hx::sim::Server server(hx::sim::Options::unix_socket((dir / (release + ".sock")).string()),
                         std::make_shared<hx::sim::Console>(hx::sim::release_info(release)));
  hx::sim::Simulator sim(server.shared_console(), release);
  if (latency_s > 0) server.set_fault(hx::sim::Fault::slow, hx::sim::kPermanent, latency_s);
  ServerWatch watch;
  server.set_message_hook([&](const hx::sim::MessageEvent& m) {
    const auto at = first_address(m.request);
    // File 2's pad copier runs on its own thread beside the frames.
    const bool copier =
        release == "file2" && (at == hx::maps::f2::PAD_BLOCK || at == hx::maps::f2::PAD_SHADOW);
    (copier ? watch.copier_messages : watch.driver_messages).fetch_add(1);
    watch.cpu.store(thread_cpu());
  });
  sim.start_clock(60.0);
  hx::pine::Link link;
  link.pine().set_transport(hx::pine::Transport::Unix);
  link.pine().set_socket_path(server.socket_path());
  if (!link.hook()) {
    std::fprintf(stderr, "cannot reach the simulator\n");
    std::exit(1);
  }
  hx::input::NeutralInput input;
  std::ostringstream out;
  CountingClock clock(watch, frames);
  const auto recorded =
      run.recording ? std::make_unique<Recorded>(link.memory(), clock, input) : nullptr;
  hx::settings::Store settings;
  settings.set_base_dir(dir);
  hx::driver::RunOptions options(settings, watching.telemetry(), link);
  options.stop = clock.token();
  options.clock = recorded ? static_cast<hx::Clock*>(&recorded->clock) : &clock;
  options.timeline = recorded ? &recorded->recorder : nullptr;
  options.out = &out;
  options.batch_frames = batched;
  // An overlay that never reads: datagrams are sent as to the real one.
  auto overlay = hx::net::Datagram::bind("127.0.0.1", 0);
  options.crosshair_port = overlay.port();
  const hx::maps::MapLink map_link{link, [&dir] { return dir; },
                                   recorded ? &recorded->memory : nullptr};
  std::unique_ptr<hx::maps::Release> map;
  if (release == "file1") {
    map = std::make_unique<hx::maps::f1::File1Map>(map_link);
  } else {
    map = std::make_unique<hx::maps::f2::File2Map>(map_link);
  }
  hx::driver::run(*map, recorded ? static_cast<hx::input::Input*>(&recorded->input) : &input,
                  options);
  if (viewer_bytes) *viewer_bytes = watching.bytes();
  map.reset();
  sim.stop_clock();
  server.set_message_hook({});
  link.pine().close();
  return clock.figures();
}

// Sleeps to deadlines one period apart and nothing else: the rate the machine's sleeps allow.
double bare_fps(int frames) {
  hx::SteadyClock clock;
  double next = hx::seconds(clock.now());
  const double start = next;
  for (int f = 0; f < frames; ++f) {
    next += kPeriod;
    clock.sleep_for(hx::from_seconds(std::max(0.0, next - hx::seconds(clock.now()))));
  }
  return frames / (hx::seconds(clock.now()) - start);
}

// Batched frames against one call at a time, on both releases.
void compare_batching(int frames, double latency_s, const std::filesystem::path& dir) {
  std::printf("%-6s %-20s %10s %9s %16s %15s %13s %14s\n", "", "", "msgs/frame", "frames/s",
              "driver CPU/frame", "sim CPU/s", "allocs/frame", "copier msgs/s");
  for (const std::string release : {"file1", "file2"}) {
    const Figures single = measure(release, false, frames, latency_s, dir);
    const Figures batched = measure(release, true, frames, latency_s, dir);
    for (const auto& [name, f] :
         {std::pair{"one call at a time", single}, std::pair{"batched", batched}}) {
      std::printf("%-6s %-20s %10.2f %9.1f %13.1f us %12.2f ms %13.2f %14.1f\n", release.c_str(),
                  name, f.messages, f.fps, f.driver_cpu_us, f.sim_cpu_ms, f.allocs, f.copier_per_s);
    }
    std::printf(
        "%-6s batched : one call at a time   messages %.2f   sim CPU/s %.2f   "
        "driver CPU/frame %.2f\n",
        release.c_str(), batched.messages / single.messages, batched.sim_cpu_ms / single.sim_cpu_ms,
        batched.driver_cpu_us / single.driver_cpu_us);
  }
  std::printf("bare loop of sleeps to the same deadlines: %.1f frames/s\n", bare_fps(frames));
}

// File 1 batched with four pages watching against none, twice each in turn so a slow moment of
// the machine does not land on one side only.
void compare_viewers(int frames, double latency_s, const std::filesystem::path& dir) {
  constexpr int kViewers = 4;
  double fps[2] = {0, 0}, cpu[2] = {0, 0};
  std::uint64_t streamed = 0;
  for (int round = 0; round < 2; ++round) {
    for (int side = 0; side < 2; ++side) {
      std::uint64_t bytes = 0;
      const Figures f =
          measure("file1", true, frames, latency_s, dir, {.viewers = side * kViewers}, &bytes);
      fps[side] += f.fps / 2;
      cpu[side] += f.driver_cpu_us / 2;
      streamed += bytes;
    }
  }
  std::printf("file1  batched, no viewer      : %9.1f frames/s %10.1f us driver CPU/frame\n",
              fps[0], cpu[0]);
  std::printf(
      "file1  batched, %d viewers      : %9.1f frames/s %10.1f us driver CPU/frame"
      "  (%.0f KB streamed)\n",
      kViewers, fps[1], cpu[1], static_cast<double>(streamed) / 1024.0);
  std::printf("viewer ratio (none : %d viewers)  frames/s %.3f   driver CPU/frame %.3f\n", kViewers,
              fps[0] / fps[1], cpu[1] / cpu[0]);
}

// Both releases batched with the recorder off and on, in turn, the side that goes first
// changing every round. The machine's load moves a run's CPU per frame by more than the recorder
// weighs, so each round's ratio is kept: their median, and their spread, say how far the ratio of
// the means can be trusted. Two runs of the same side differ by up to a fifth here, and with six
// rounds two identical sides came out 0.91 to 1.02: twelve rounds narrow that.
void compare_recording(int frames, double latency_s, const std::filesystem::path& dir) {
  constexpr int kRounds = 12;
  std::printf("recorder off and on, batched, %d rounds a side in turn:\n", kRounds);
  std::printf("%-6s %-10s %16s %13s %11s %9s\n", "", "", "driver CPU/frame", "allocs/frame",
              "msgs/frame", "frames/s");
  for (const std::string release : {"file1", "file2"}) {
    Figures side[2];
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      Figures f[2];
      for (int i = 0; i < 2; ++i) {
        const int on = (round + i) % 2;
        f[on] = measure(release, true, frames, latency_s, dir, {.recording = on == 1});
        side[on].driver_cpu_us += f[on].driver_cpu_us / kRounds;
        side[on].allocs += f[on].allocs / kRounds;
        side[on].messages += f[on].messages / kRounds;
        side[on].fps += f[on].fps / kRounds;
      }
      ratios.push_back(f[1].driver_cpu_us / f[0].driver_cpu_us);
    }
    for (int on = 0; on < 2; ++on) {
      std::printf("%-6s %-10s %13.1f us %13.2f %11.2f %9.1f\n", release.c_str(),
                  on ? "recording" : "off", side[on].driver_cpu_us, side[on].allocs,
                  side[on].messages, side[on].fps);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = (ratios[(kRounds - 1) / 2] + ratios[kRounds / 2]) / 2;
    std::printf(
        "%-6s recording : off   driver CPU/frame %.3f   rounds: median %.3f, %.3f to %.3f\n",
        release.c_str(), side[1].driver_cpu_us / side[0].driver_cpu_us, median, ratios.front(),
        ratios.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const double latency_s = argc > 2 ? std::atof(argv[2]) / 1000.0 : 0.0;
  const std::string part = argc > 3 ? argv[3] : "all";
  if (part != "all" && part != "batching" && part != "viewers" && part != "recorder") {
    std::fprintf(stderr, "usage: %s [FRAMES] [LATENCY_MS] [all|batching|viewers|recorder]\n",
                 argv[0]);
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hx_driver_bench_" + std::to_string(std::time(nullptr)));
  std::filesystem::create_directories(dir);
  std::printf("driver: %d steady frames (after %d warm-up), Unix socket, reply latency %.2f ms\n",
              frames, kWarmup, latency_s * 1e3);
  if (part == "all" || part == "batching") compare_batching(frames, latency_s, dir);
  if (part == "all" || part == "viewers") compare_viewers(frames, latency_s, dir);
  if (part == "all" || part == "recorder") compare_recording(frames, latency_s, dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
