// Per-call cost and heap traffic of the rig functions the driver runs several times a frame.
// Allocations are counted by replacing the global operator new for this executable.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "alloc_count.h"
#include "driver/controls.h"
#include "input/input.h"
#include "rig/rig.h"
#include "settings/store.h"

namespace {

using hx::rig::Follow;
using hx::rig::FollowHeading;

// Keeps results alive so the optimiser cannot drop the calls.
volatile double g_sink = 0.0;

template <class Body>
void measure(const char* name, long long calls, Body body) {
  // One warm-up pass so lazy one-time set-up does not count.
  double acc = 0.0;
  for (long long i = 0; i < calls / 10; ++i) acc += body(i);
  const long long allocs_before = alloc_count::allocations;
  const auto t0 = std::chrono::steady_clock::now();
  for (long long i = 0; i < calls; ++i) acc += body(i);
  const auto t1 = std::chrono::steady_clock::now();
  const long long allocs = alloc_count::allocations - allocs_before;
  g_sink = g_sink + acc;
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
  std::printf("%s: %.1f ns/call, %g allocs/call\n", name, ns, static_cast<double>(allocs) / calls);
}

}  // namespace

int main() {
  constexpr long long kCalls = 5'000'000;

  // Shows the counter is live: one small heap block per call.
  measure("counter check (new int)", kCalls / 10, [](long long i) {
    int* p = new int(static_cast<int>(i));
    const double v = *p;
    delete p;
    return v;
  });

  measure("eye_and_look", kCalls, [](long long i) {
    const double yaw = static_cast<double>(i % 3600) * 0.1;
    const auto r = hx::rig::eye_and_look(100.0, 0.0, -50.0, yaw, 12.5, 300.0, 50.0, 130.0, -50.0);
    return r.eye.x + r.look.z;
  });

  FollowHeading follow;
  measure("FollowHeading.update", kCalls, [&follow](long long i) {
    // A walk along a slow circle, the position changing every fourth call as in the game.
    const double t = static_cast<double>(i / 4) / 60.0;
    const double px = 500.0 * std::sin(t * 0.2), pz = 500.0 * std::cos(t * 0.2);
    const Follow r = follow.update(px, pz, t * 11.0, 1.0 / 240.0, (i & 64) != 0);
    return r.base_yaw;
  });

  measure("angwrap", kCalls,
          [](long long i) { return hx::rig::angwrap(static_cast<double>(i) * 0.37 - 9e5); });

  measure("sce_bit_for_bind", kCalls, [](long long i) {
    static constexpr const char* kCodes[] = {"pad:0x0200", "trig:L", "key:0x43", "pad:0x0300"};
    return static_cast<double>(hx::driver::sce_bit_for_bind(kCodes[i & 3]));
  });

  // The stock settings file size (every default plus a few overrides) decides the lookup depth.
  nlohmann::json cfg = nlohmann::json::parse(hx::settings::defaults_text());
  cfg["distance"] = 260.0;
  cfg["alt_height"] = 100.0;
  cfg["aim_distance"] = 120.0;
  cfg["aim_fov_deg"] = 0;
  const hx::settings::Snapshot reader = hx::settings::snapshot_of_text(cfg.dump());
  measure("resolve_presets (settings snapshot)", kCalls / 5, [&reader](long long i) {
    const auto p = hx::rig::resolve_presets(reader, (i & 1) != 0);
    return p.hip.height + p.aim.distance;
  });

  hx::input::NeutralInput none;
  measure("read_move_axes", kCalls, [&none](long long i) {
    const auto a = hx::driver::read_move_axes(none, static_cast<int>(i & 3), true);
    return a.lx + a.ly;
  });
  return 0;
}
