// The camera driver's frame cost against the console simulator on a Unix socket, side by side
// with a bare loop that makes the same number of PINE round trips per frame on the same server:
// frames per second, round trips per frame, CPU per frame (process time, which includes the
// in-process simulator for both loops alike), and heap allocations per steady frame on the
// driver's thread, counted through a replaced global operator new.
//   bench_driver_bench [FRAMES]
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "alloc_count.h"
#include "maps/file1/map.h"
#include "driver/run.h"
#include "settings/store.h"
#include "input/input.h"
#include "net/socket.h"
#include "pine/client.h"
#include "sim/sim.h"
#include "sim/console.h"

namespace {

constexpr int kWarmup = 250;  // frames before the steady state is measured

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The real clock, counting the driver's frames (its 4 ms sleeps) and stopping it after `frames`.
class CountingClock final : public hx::driver::Clock {
 public:
  CountingClock(hx::sim::Console& console, int frames) : console_(console), frames_(frames) {}
  double now() override { return hx::driver::system_clock().now(); }
  void sleep(double seconds) override {
    hx::driver::system_clock().sleep(seconds);
    if (seconds != 0.004) return;
    ++frame_;
    if (frame_ == kWarmup) {
      allocs_ = alloc_count::allocations;
      messages_ = console_.counters().messages;
      cpu_ = cpu_seconds();
      wall_ = now();
    }
    if (frame_ == kWarmup + frames_) {
      allocs_ = alloc_count::allocations - allocs_;
      messages_ = console_.counters().messages - messages_;
      cpu_ = cpu_seconds() - cpu_;
      wall_ = now() - wall_;
      hx::driver::STOP_REQUESTED.store(true);
    }
  }
  int frames() const { return frames_; }
  long long allocs() const { return allocs_; }
  std::uint64_t messages() const { return messages_; }
  double cpu() const { return cpu_; }
  double wall() const { return wall_; }

 private:
  hx::sim::Console& console_;
  int frames_;
  int frame_ = 0;
  long long allocs_ = 0;
  std::uint64_t messages_ = 0;
  double cpu_ = 0, wall_ = 0;
};

struct Bare {
  double cpu = 0, wall = 0;
  long long allocs = 0;
};

// The same number of 4-byte reads per frame (into one reused buffer) and the same sleep,
// nothing else.
Bare bare_loop(int frames, int trips_per_frame) {
  Bare b;
  std::array<std::uint8_t, 4> word{};
  const long long a0 = alloc_count::allocations;
  const double c0 = cpu_seconds();
  const double w0 = hx::driver::system_clock().now();
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < trips_per_frame; ++i) hx::pine::read_into(0x00306338, word);
    hx::driver::system_clock().sleep(0.004);
  }
  b.cpu = cpu_seconds() - c0;
  b.wall = hx::driver::system_clock().now() - w0;
  b.allocs = alloc_count::allocations - a0;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hx_driver_bench_" + std::to_string(std::time(nullptr)));
  std::filesystem::create_directories(dir);
  hx::settings::set_base_dir(dir);
  {
    hx::sim::Server server(hx::sim::Options::unix_socket((dir / "pine.sock").string()),
                           std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
    hx::sim::Simulator sim(server.shared_console(), "file1");
    sim.start_clock(60.0);
    auto& client = hx::pine::client();
    client.set_transport(hx::pine::Transport::Unix);
    client.set_socket_path(server.socket_path());
    if (!hx::pine::hook()) {
      std::fprintf(stderr, "cannot reach the simulator\n");
      return 1;
    }
    hx::input::NeutralInput input;
    std::ostringstream out;
    CountingClock clock(server.console(), frames);
    hx::driver::RunOptions options;
    options.clock = &clock;
    options.out = &out;
    // An overlay that never reads: datagrams are sent as to the real one.
    auto overlay = hx::net::Datagram::bind("127.0.0.1", 0);
    options.crosshair_port = overlay.port();
    hx::maps::f1::File1Map map;
    hx::driver::run(map, &input, options);

    const double trips = static_cast<double>(clock.messages()) / frames;
    const int whole_trips = static_cast<int>(trips + 0.5);
    const Bare bare = bare_loop(frames, whole_trips);
    const double cpu_frame = clock.cpu() / frames * 1e6;
    const double bare_cpu_frame = bare.cpu / frames * 1e6;
    std::printf("driver: %d steady frames (after %d warm-up) on File 1, Unix socket\n", frames,
                kWarmup);
    std::printf("  frames/s                 %8.1f\n", frames / clock.wall());
    std::printf("  PINE round trips/frame   %8.2f\n", trips);
    std::printf("  CPU/frame (us)           %8.1f\n", cpu_frame);
    std::printf("  allocations/frame        %8.2f  (%lld in all steady frames)\n",
                static_cast<double>(clock.allocs()) / frames, clock.allocs());
    std::printf("bare loop: %d reads + 4 ms sleep per frame\n", whole_trips);
    std::printf("  frames/s                 %8.1f\n", frames / bare.wall);
    std::printf("  CPU/frame (us)           %8.1f\n", bare_cpu_frame);
    std::printf("  allocations/frame        %8.2f\n", static_cast<double>(bare.allocs) / frames);
    std::printf("ratio CPU/frame driver : bare   %.2f\n", cpu_frame / bare_cpu_frame);
    sim.stop_clock();
    client.close();
  }
  hx::settings::set_base_dir({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
