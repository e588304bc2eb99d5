// The simulated console's frame clock and its text control with the engine model attached.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/console.h"
#include "sim/f1.h"
#include "sim/sim.h"

namespace {

using namespace hx::sim;

class SimControlEngine : public ::testing::Test {
 protected:
  SimControlEngine()
      : console_(std::make_shared<Console>()),
        sim_(console_, "file1"),
        server_(Options::tcp(0), console_),
        control_(server_, &sim_) {}

  std::shared_ptr<Console> console_;
  Simulator sim_;
  Server server_;
  Control control_;
};

TEST_F(SimControlEngine, PadSceneAndStepCommands) {
  EXPECT_EQ(control_.run("press circle+cross 2"), "ok");
  EXPECT_EQ(control_.run("step"), "ok");
  EXPECT_EQ(control_.run("read32 0x00292b9c"), "ok 0x00009fff");
  EXPECT_EQ(control_.run("step 2"), "ok");
  EXPECT_EQ(control_.run("read32 0x00292b9c"), "ok 0x0000ffff") << "a tap lets go";
  EXPECT_EQ(control_.run("frames"), "ok 3");

  EXPECT_EQ(control_.run("place 10 0 20 90"), "ok");
  EXPECT_EQ(control_.run("readf 0x00476e08"), "ok 10");
  EXPECT_EQ(control_.run("menu"), "ok");
  EXPECT_EQ(control_.run("read32 0x00292db0"), "ok 0x00000014");
  EXPECT_EQ(control_.run("level"), "ok");
  EXPECT_EQ(control_.run("read32 0x00292db0"), "ok 0x00000040");

  EXPECT_EQ(control_.run("press bogus").rfind("error unknown button", 0), 0u);
  EXPECT_EQ(control_.run("stick 300 0").rfind("error", 0), 0u);
}

TEST_F(SimControlEngine, CrashesPatchesAndStates) {
  EXPECT_EQ(control_.run("save clean"), "ok");
  EXPECT_EQ(control_.run("write32 0x001afd38 0x080b6804"), "ok");  // a hook to no cave
  EXPECT_EQ(control_.run("step"), "ok");
  const std::string crashes = control_.run("crashes");
  EXPECT_EQ(crashes.rfind("ok 1 1/0x001afd38/no return", 0), 0u) << crashes;
  EXPECT_EQ(control_.run("load clean"), "ok");
  EXPECT_FALSE(sim_.hung());
  EXPECT_EQ(control_.run("read32 0x001afd38"), "ok 0x8ccc0000");
  EXPECT_EQ(control_.run("patches"), "ok writes=0 unguarded=0");
  EXPECT_EQ(control_.run("release file2"), "ok");
  EXPECT_EQ(console_->info().serial, "SLPM-65692");
  EXPECT_EQ(control_.run("read32 0x00267918"), "ok 0x002a0d40");
}

TEST_F(SimControlEngine, CodeListsSitesThatDifferFromTheBootedEngine) {
  const std::string clean = control_.run("code");
  EXPECT_EQ(clean.rfind("ok sites=", 0), 0u) << clean;
  EXPECT_NE(clean.find(" changed=0"), std::string::npos) << clean;
  EXPECT_EQ(control_.run("write32 0x001afd38 0"), "ok");
  const std::string patched = control_.run("code");
  EXPECT_NE(patched.find(" changed=1 0x001afd38=0x00000000/0x8ccc0000"), std::string::npos)
      << patched;
  EXPECT_EQ(control_.run("write32 0x001afd38 0x8ccc0000"), "ok");
  EXPECT_NE(control_.run("code").find(" changed=0"), std::string::npos);
  EXPECT_EQ(control_.run("write32 0x00400000 0"), "ok");  // data, not code
  EXPECT_NE(control_.run("code").find(" changed=0"), std::string::npos);
}

TEST(SimClock, RunsSixtyFramesASecondUntilPaused) {
  auto console = std::make_shared<Console>();
  Simulator sim(console, "file1");
  using Clock = std::chrono::steady_clock;
  const std::uint32_t start = console->read_u32(f1::kFrames);
  const auto t0 = Clock::now();
  sim.start_clock();
  // It runs (however slowly a loaded machine lets it), and never faster than 60 frames in
  // each second that passed.
  while (console->read_u32(f1::kFrames) - start < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::uint32_t running = console->read_u32(f1::kFrames) - start;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LE(running, 60.0 * seconds + 1.0);
  sim.set_paused(true);
  EXPECT_EQ(console->info().status, hx::sim::kStatusPaused) << "STATUS reads 1 while paused";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint32_t paused = console->read_u32(f1::kFrames);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(console->read_u32(f1::kFrames), paused);
  sim.step(2);  // explicit frames still run
  EXPECT_EQ(console->read_u32(f1::kFrames), paused + 2);
  sim.set_paused(false);
  EXPECT_EQ(console->info().status, hx::sim::kStatusRunning);
  sim.stop_clock();
}

}  // namespace
