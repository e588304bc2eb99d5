// The driver's steady frames allocate nothing, on either release, with the flight recorder off
// and on: a counting global allocator in this executable of its own, the release's engine model
// over a real PINE socket, and a clock that stops counting while the game and the test's script
// run inside the driver's sleeps. The count is the driver thread's own (the allocator counts per
// thread): File 2's pad copier, on its thread, is not in it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stop_token>
#include <string>

#include "driver_fixture.h"
#include "maps/file2/map.h"
#include "record/recorder.h"
#include "uncounted_sleeps.h"

namespace {

using alloc_count::UncountedSleeps;
using drivertest::DriverTest;

// What the user does through the steady frames.
enum class Play {
  walk,  // walking while turning the view, with a sprint bind held ready
  aim,   // aiming and tilting the view, the gun following the pitch
};

struct Case {
  const char* name;
  const char* release;
  Play play;
  bool recording = false;  // as the camera tool runs: memory, clock and input recorded
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DriverAllocTest : public DriverTest, public ::testing::WithParamInterface<Case> {
 protected:
  const char* release() const override { return GetParam().release; }

  std::unique_ptr<hx::maps::Release> make_map(hx::Memory* memory) {
    if (std::string(GetParam().release) == "file2") {
      return std::make_unique<hx::maps::f2::File2Map>(map_link(memory));
    }
    return std::make_unique<hx::maps::f1::File1Map>(map_link(memory));
  }
};

TEST_P(DriverAllocTest, SteadyFramesAllocateNothing) {
  const Play play = GetParam().play;
  // Wall collision and the clip write on, with the sprint and aim binds: the injection,
  // steering, aim, collision and cut-match stages all run every frame.
  settings({{"cam_collision", true},
            {"sprint_button", "pad:0x0040"},
            {"aim_button", "pad:0x0200"},
            {"turn_to_camera", "moving"},
            {"far_clip", 9000.0}});
  constexpr int kWarmup = 300;  // attach, first reads, caches filled
  constexpr int kSteady = 600;  // 2.4 s of frames: every cache refresh and upkeep comes due
  long long counted_allocs = -1, at_start = 0;
  // The recorder reserves its memory when it is made, before the run.
  hx::record::Recorder recorder;
  hx::record::RecordingMemory recorded_memory(link().memory(), recorder);
  const bool recording = GetParam().recording;
  const auto map = make_map(recording ? &recorded_memory : nullptr);
  // Where she stood and whether the game confirmed the aim, at each end of the counted frames:
  // the frames counted are the ones the case is about.
  hx::Vec3 from{}, to{};
  bool aimed = false;
  std::stop_source stop;
  clock().script = [&](int n) {
    if (n == 20) {
      if (play == Play::walk) {
        input.left = {0.2, 1.0};
        input.right = {0.3, 0.0};
        sim().set_sticks(0x90, 0x00);
      } else {
        input.held.insert("pad:0x0200");
        input.right = {0.2, 0.3};
      }
    }
    if (n == kWarmup) {
      at_start = alloc_count::allocations;
      from = map->roles().player->player_pos();
    }
    if (n == kWarmup + kSteady) {
      counted_allocs = alloc_count::allocations - at_start;
      to = map->roles().player->player_pos();
      aimed = map->roles().aim->in_aim_state();
      stop.request_stop();
    }
  };
  UncountedSleeps sleeps(clock());
  hx::record::RecordingClock recorded_clock(sleeps, recorder);
  hx::record::RecordingInput recorded_input(input, recorder);
  std::ostringstream out;
  hx::driver::Telemetry telemetry;
  hx::driver::RunOptions options(store(), telemetry, link());
  options.stop = stop.get_token();
  options.clock = recording ? static_cast<hx::Clock*>(&recorded_clock) : &sleeps;
  options.timeline = recording ? &recorder : nullptr;
  options.out = &out;
  options.crosshair_port = crosshair().port();
  hx::driver::run(*map, recording ? static_cast<hx::input::Input*>(&recorded_input) : &input,
                  options);
  EXPECT_EQ(counted_allocs, 0) << out.str();
  if (recording) {
    // Every frame was recorded with its traffic, none lost, the counted ones among them.
    const auto frames = recorder.frames(hx::record::Stream::driver);
    EXPECT_GE(frames, static_cast<std::size_t>(kSteady));
    EXPECT_EQ(recorder.dropped(hx::record::Stream::driver), 0u);
    EXPECT_GT(recorder.used(hx::record::Stream::driver), frames * 2 * hx::record::FRAME_HEADER);
  } else {
    EXPECT_EQ(recorder.frames(hx::record::Stream::driver), 0u);
  }
  if (play == Play::walk) {
    EXPECT_GT(std::hypot(to.x - from.x, to.z - from.z), 100.0) << "she walked";
  } else {
    EXPECT_TRUE(aimed) << "the game took the aim";
  }
  EXPECT_NE(out.str().find("stopped; camera handed back to the engine."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Releases, DriverAllocTest,
                         ::testing::Values(Case{"File1Walking", "file1", Play::walk},
                                           Case{"File1Aiming", "file1", Play::aim},
                                           Case{"File2Walking", "file2", Play::walk},
                                           Case{"File2Aiming", "file2", Play::aim},
                                           Case{"File1WalkingRecorded", "file1", Play::walk, true},
                                           Case{"File1AimingRecorded", "file1", Play::aim, true},
                                           Case{"File2WalkingRecorded", "file2", Play::walk, true},
                                           Case{"File2AimingRecorded", "file2", Play::aim, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
