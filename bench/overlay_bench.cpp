// The crosshair overlay under the driver's datagram rate: `corvane --crosshair` on a private
// X server over the stand-in emulator window receives 250 state datagrams a second for a fixed
// time; printed are its share of one core and its peak resident memory, side by side with a
// baseline run of the same overlay that receives nothing (its idle ticking), and the heap
// allocations the overlay's own tick logic makes per tick.
//   bench_overlay_bench [SECONDS]   (default 10; Linux, needs Xvfb)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "base/fs.h"
#include "base/platform.h"
#include "net/socket.h"
#include "overlay/overlay.h"
#include "quiet_window.h"

using namespace std::chrono_literals;

namespace {

using hx::platform::ChildProcess;

struct Usage {
  double cpu_s = 0.0;  // user + system
  long peak_kb = 0;
};

// From /proc (Linux); nullopt elsewhere.
std::optional<Usage> usage_of(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  if (f.size() < 13) return std::nullopt;
  const double ticks_per_s = 100.0;  // USER_HZ on Linux
  Usage u;
  u.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / ticks_per_s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmHWM:", 0) == 0) u.peak_kb = std::stol(l.substr(6));
  }
  return u;
}

std::uint16_t free_udp_port() { return hx::net::Datagram::bind("127.0.0.1", 0).port(); }

// One overlay run: `rate` datagrams a second (0 = none) for `seconds`.
std::optional<Usage> measure(double seconds, int rate) {
  const std::uint16_t port = free_udp_port();
  ChildProcess overlay = ChildProcess::spawn(hx::fs::executable_dir() / "corvane",
                                             {"--crosshair", "--udp", std::to_string(port)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // binding and first search
  const std::optional<Usage> before = usage_of(static_cast<long>(overlay.native_id()));
  hx::net::Datagram sender = hx::net::Datagram::open();
  static constexpr std::uint8_t kAim[] = {'L', 'O', 'C', 'K', ' ', '0',
                                          ' ', 'A', 'I', 'M', ' ', '1'};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (rate > 0) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      while (sent < static_cast<long>(elapsed * rate)) {
        sender.send_to("127.0.0.1", port, kAim);
        ++sent;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::optional<Usage> after = usage_of(static_cast<long>(overlay.native_id()));
  overlay.terminate();
  if (!overlay.wait(5s)) overlay.kill();
  overlay.wait(5s);
  if (!before || !after) return std::nullopt;
  return Usage{after->cpu_s - before->cpu_s, after->peak_kb};
}

// One tick of 33 ms passes at every look at the clock.
class StepClock final : public hx::Clock {
 public:
  time_point now() override { return t += std::chrono::milliseconds(33); }
  void sleep_for(duration d) override { t += d; }
  time_point t{};
};

double allocations_per_tick() {
  // The tick logic alone, over a window that draws nothing.
  hx::test::QuietWindow window;
  StepClock clock;
  hx::overlay::CrosshairOverlay overlay(hx::overlay::Options{}, window, clock);
  const char aim[] = "LOCK 0 AIM 1";
  const char off[] = "LOCK 0 AIM 0";
  const int ticks = 10000;
  const long long before = alloc_count::allocations;
  for (int i = 0; i < ticks; ++i) {
    for (int k = 0; k < 8; ++k) {
      overlay.handle_datagram(std::span<const char>((i / 50) % 2 ? aim : off, sizeof aim - 1));
    }
    overlay.tick_after_datagrams();
  }
  return double(alloc_count::allocations - before) / ticks;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::printf("overlay tick logic: %.3f heap allocations per tick (8 datagrams each)\n",
              allocations_per_tick());
  if (std::getenv("DISPLAY") == nullptr) {
    std::printf("no DISPLAY: run under xvfb-run -a for the process measurement\n");
    return 0;
  }
  // The emulator stand-in, so the overlay tracks a window and draws as it would in play.
  std::optional<ChildProcess> standin;
  const auto standin_exe = hx::fs::executable_dir() / "standin" / "pcsx2-qt";
  if (std::filesystem::exists(standin_exe)) {
    standin = ChildProcess::spawn(standin_exe, {"50", "40", "640", "480", "/dev/null"});
  }
  const std::optional<Usage> idle = measure(seconds, 0);
  const std::optional<Usage> busy = measure(seconds, 250);
  if (standin) {
    standin->terminate();
    standin->wait(5s);
  }
  if (!idle || !busy) {
    std::printf("process usage is read from /proc: not available here\n");
    return 0;
  }
  const double idle_pct = 100.0 * idle->cpu_s / seconds;
  const double busy_pct = 100.0 * busy->cpu_s / seconds;
  std::printf("%-34s %10s %14s\n", ("run (" + std::to_string(int(seconds)) + " s)").c_str(),
              "CPU % core", "peak RSS (MB)");
  std::printf("%-34s %10.3f %14.2f\n", "baseline: no datagrams", idle_pct, idle->peak_kb / 1024.0);
  std::printf("%-34s %10.3f %14.2f\n", "250 datagrams/s", busy_pct, busy->peak_kb / 1024.0);
  std::printf("ratio 250/s vs baseline: CPU %.2fx, RSS %.2fx\n",
              idle_pct > 0 ? busy_pct / idle_pct : 0.0,
              idle->peak_kb > 0 ? double(busy->peak_kb) / idle->peak_kb : 0.0);
  std::printf("targets: CPU under 0.5 %% (%.2fx of it), RSS under 8 MB (%.2fx of it)\n",
              busy_pct / 0.5, busy->peak_kb / 1024.0 / 8.0);
  return 0;
}
