// The driver's steady frames allocate nothing: a counting global allocator in this executable
// of its own, the File 1 engine model over a real PINE socket, and a clock that stops counting
// while the game and the test's script run inside the driver's sleeps.
#include <gtest/gtest.h>

#include "alloc_count.h"
#include "driver_fixture.h"

namespace {

using drivertest::DriverTest;

// The fixture's stepped clock; what runs inside a sleep (the simulated game, the script) is
// not the driver's and is left out of the count.
class UncountedSleeps final : public hx::driver::Clock {
 public:
  explicit UncountedSleeps(hx::driver::Clock& inner) : inner_(inner) {}
  double now() override { return inner_.now(); }
  void sleep(double seconds) override {
    alloc_count::paused = true;
    inner_.sleep(seconds);
    alloc_count::paused = false;
  }

 private:
  hx::driver::Clock& inner_;
};

class DriverAllocTest : public DriverTest {};

TEST_F(DriverAllocTest, SteadyFramesAllocateNothing) {
  // Walking while turning the view, with a sprint bind and wall collision: the injection,
  // steering, collision and cut-match stages all run every frame.
  settings({{"cam_collision", true},
            {"sprint_button", "pad:0x0040"},
            {"turn_to_camera", "moving"},
            {"far_clip", 9000.0}});
  constexpr int kWarmup = 300;  // attach, first reads, caches filled
  constexpr int kSteady = 600;  // 2.4 s of frames: every cache refresh and upkeep comes due
  long long counted_allocs = -1, at_start = 0;
  clock().script = [&](int n) {
    if (n == 20) {
      input.left = {0.2, 1.0};
      input.right = {0.3, 0.0};
      sim().set_sticks(0x90, 0x00);
    }
    if (n == kWarmup) at_start = alloc_count::allocations;
    if (n == kWarmup + kSteady) {
      counted_allocs = alloc_count::allocations - at_start;
      hx::driver::STOP_REQUESTED.store(true);
    }
  };
  UncountedSleeps sleeps(clock());
  std::ostringstream out;
  hx::driver::Telemetry telemetry;
  hx::driver::RunOptions options(hx::settings::maps_default_store(), telemetry);
  options.clock = &sleeps;
  options.out = &out;
  options.crosshair_port = crosshair().port();
  hx::maps::f1::File1Map map;
  hx::driver::run(map, &input, options);
  EXPECT_EQ(counted_allocs, 0) << out.str();
  EXPECT_NE(out.str().find("stopped; camera handed back to the engine."), std::string::npos);
}

}  // namespace
