// The flight recorder's cost on the camera driver's frames: the driver against the console
// simulator on both releases, its map's memory, its clock and its input wrapped by forwarding
// decorators that record nothing, side by side with the recording ones (in turn, three times each,
// so a slow moment of the machine does not land on one side only). Prints the driver thread's CPU
// per frame and heap allocations per steady frame of each, their ratio, the bytes a frame takes
// in the recording and how many seconds of such frames the default recorder holds. The link's
// cost varies from run to run by more than the recorder's, so the recorder's own work is also
// timed alone, by recording the steady frames' events again.
//   bench_record_bench [FRAMES]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>

#include "alloc_count.h"
#include "base/platform.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "input/input.h"
#include "maps/file1/map.h"
#include "maps/file2/map.h"
#include "pine/client.h"
#include "pine/link.h"
#include "record/recorder.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/sim.h"

namespace {

constexpr int kWarmup = 250;
constexpr int kRounds = 3;
constexpr double kFrameSleep = 0.01;  // longer sleeps are the attach check's, not frames'

// Forwards and records nothing: the same indirection as the recording decorators.
class PassMemory final : public hx::Memory {
 public:
  explicit PassMemory(hx::Memory& inner) : inner_(inner) {}
  std::vector<std::uint8_t> read_bytes(std::uint32_t a, std::size_t n) override {
    return inner_.read_bytes(a, n);
  }
  void write_bytes(std::uint32_t a, std::span<const std::uint8_t> d) override {
    inner_.write_bytes(a, d);
  }
  void read_into(std::uint32_t a, std::span<std::uint8_t> out) override {
    inner_.read_into(a, out);
  }
  std::vector<std::array<std::uint8_t, 4>> read_words(std::span<const std::uint32_t> a) override {
    return inner_.read_words(a);
  }
  void transfer(std::span<const hx::MemWrite> w, std::span<const hx::MemRange> r,
                std::span<std::uint8_t> out) override {
    inner_.transfer(w, r, out);
  }

 private:
  hx::Memory& inner_;
};

// The real clock, calling `frame` after each of the driver's frame sleeps.
class FrameSleeps final : public hx::Clock {
 public:
  explicit FrameSleeps(std::function<void()> frame) : frame_(std::move(frame)) {}
  time_point now() override { return steady_.now(); }
  void sleep_for(duration d) override {
    steady_.sleep_for(d);
    if (std::chrono::duration<double>(d).count() < kFrameSleep) frame_();
  }

 private:
  hx::SteadyClock steady_;
  std::function<void()> frame_;
};

// Wall time, the calling thread's CPU time and its allocations at one moment.
struct Reading {
  double wall = 0, cpu = 0;
  long long allocs = 0;
  static Reading now() {
    return {hx::seconds(hx::SteadyClock().now()), hx::platform::thread_cpu_seconds(),
            alloc_count::allocations};
  }
};

struct Figures {
  double cpu_us = 0, allocs = 0, fps = 0, bytes_per_frame = 0;
  double record_only_us = 0;  // the recorder's own work per steady frame
};

// The recording's steady driver frames recorded again into a fresh recorder, event by event:
// the recorder's own work per frame (locking, encoding, copying into the ring) without the
// link's, which varies from run to run far more than that work weighs.
double record_only_us(const hx::record::Recording& r, std::size_t from) {
  struct Raw {
    std::span<const std::uint8_t> bytes;
    std::size_t size() const { return bytes.size(); }
    void put(hx::record::Put& p) const { p.bytes(bytes); }
  };
  constexpr int kPasses = 20;
  hx::record::Recorder again;
  const std::size_t n = r.frame_count(hx::record::Stream::driver);
  const double t0 = hx::platform::thread_cpu_seconds();
  for (int pass = 0; pass < kPasses; ++pass) {
    for (std::size_t i = from; i < n; ++i) {
      again.begin_frame();
      const auto events = r.frame(hx::record::Stream::driver, i).events;
      for (std::size_t at = 0; at < events.size();) {
        const auto e = hx::record::next_event(events, at);
        again.record(e.kind, Raw{e.request}, e.reply);
      }
    }
  }
  const double t1 = hx::platform::thread_cpu_seconds();
  return (t1 - t0) / (kPasses * static_cast<double>(n - from)) * 1e6;
}

Figures measure(const std::string& release, bool recording, int frames,
                const std::filesystem::path& dir) {
  // TCP, the transport of the primary platform.
  hx::sim::Server server(hx::sim::Options::tcp(0),
                         std::make_shared<hx::sim::Console>(hx::sim::release_info(release)));
  hx::sim::Simulator sim(server.shared_console(), release);
  sim.start_clock(60.0);
  hx::pine::Link client(server.port());
  client.pine().set_transport(hx::pine::Transport::Tcp);
  if (!client.hook()) throw std::runtime_error("cannot reach the simulator");
  auto recorder = std::make_unique<hx::record::Recorder>();
  hx::input::NeutralInput devices;
  PassMemory pass(client.memory());
  hx::record::RecordingMemory recorded(client.memory(), *recorder);
  hx::Memory& memory = recording ? static_cast<hx::Memory&>(recorded) : pass;
  // The figures are taken over the steady frames, between the warm-up and the stop.
  int count = 0;
  Reading start, end;
  std::stop_source stop;
  FrameSleeps counting([&] {
    if (++count == kWarmup) start = Reading::now();
    if (count == kWarmup + frames) {
      end = Reading::now();
      stop.request_stop();
    }
    if (recording) recorder->begin_frame();
  });
  hx::record::RecordingClock recording_clock(counting, *recorder);
  hx::record::RecordingInput recording_input(devices, *recorder);
  std::ostringstream out;
  hx::driver::Telemetry telemetry;
  hx::settings::Store settings;
  settings.set_base_dir(dir);
  hx::driver::RunOptions options(settings, telemetry, client);
  options.clock = recording ? static_cast<hx::Clock*>(&recording_clock) : &counting;
  options.stop = stop.get_token();
  options.out = &out;
  auto overlay = hx::net::Datagram::bind("127.0.0.1", 0);
  options.crosshair_port = overlay.port();
  const hx::maps::MapLink link{client, [&dir] { return dir; }, &memory, options.clock};
  std::unique_ptr<hx::maps::Release> map;
  if (release == "file1") {
    map = std::make_unique<hx::maps::f1::File1Map>(link);
  } else {
    map = std::make_unique<hx::maps::f2::File2Map>(link);
  }
  if (recording) recorder->begin_frame();  // the attach is frame 0, on this thread
  hx::driver::run(*map, recording ? static_cast<hx::input::Input*>(&recording_input) : &devices,
                  options);
  map.reset();
  sim.stop_clock();
  client.pine().close();
  Figures f{(end.cpu - start.cpu) / frames * 1e6,
            static_cast<double>(end.allocs - start.allocs) / frames,
            frames / (end.wall - start.wall), 0};
  if (recording) {
    const auto r = recorder->snapshot();
    // Steady frames only: the attach's frame and the first frames read whole tables.
    const std::size_t n = r.frame_count(hx::record::Stream::driver);
    const std::size_t from = std::min<std::size_t>(n - 1, kWarmup);
    const std::size_t bytes = r.frame_offset(hx::record::Stream::driver, n) -
                              r.frame_offset(hx::record::Stream::driver, from);
    f.bytes_per_frame = static_cast<double>(bytes) / static_cast<double>(n - from);
    f.record_only_us = record_only_us(r, from);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hx_record_bench_" + std::to_string(std::time(nullptr)));
  std::filesystem::create_directories(dir);
  const hx::record::Limits limits;
  std::printf(
      "recorder: %d steady frames (after %d warm-up) a run, %d runs a side in turn; holds %.0f "
      "MiB of driver frames\n",
      frames, kWarmup, kRounds, static_cast<double>(limits.driver_bytes) / (1 << 20));
  std::printf("%-6s %-14s %9s %16s %13s %15s %14s\n", "", "", "frames/s", "driver CPU/frame",
              "allocs/frame", "bytes/frame", "seconds held");
  for (const std::string release : {"file1", "file2"}) {
    Figures side[2];
    for (int round = 0; round < kRounds; ++round) {
      for (int on = 0; on < 2; ++on) {
        const Figures f = measure(release, on == 1, frames, dir);
        side[on].cpu_us += f.cpu_us / kRounds;
        side[on].allocs += f.allocs / kRounds;
        side[on].fps += f.fps / kRounds;
        side[on].bytes_per_frame += f.bytes_per_frame / kRounds;
        side[on].record_only_us += f.record_only_us / kRounds;
      }
    }
    for (int on = 0; on < 2; ++on) {
      const Figures& f = side[on];
      const double held =
          on ? static_cast<double>(limits.driver_bytes) / (f.bytes_per_frame * std::max(1.0, f.fps))
             : 0.0;
      std::printf("%-6s %-14s %9.1f %13.1f us %13.2f %15.0f %14.0f\n", release.c_str(),
                  on ? "recording" : "pass-through", f.fps, f.cpu_us, f.allocs, f.bytes_per_frame,
                  held);
    }
    std::printf("%-6s recording : pass-through   driver CPU/frame %.3f\n", release.c_str(),
                side[1].cpu_us / side[0].cpu_us);
    std::printf(
        "%-6s the recorder's own work %.2f us a frame: (pass-through + it) : pass-through %.4f\n",
        release.c_str(), side[1].record_only_us,
        (side[0].cpu_us + side[1].record_only_us) / side[0].cpu_us);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
