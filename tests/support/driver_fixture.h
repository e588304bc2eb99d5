// Test fixture for the camera driver: the File 1 engine model behind a real PINE socket, a
// scripted input source, and a clock the test owns. The driver's sleeps advance the clock,
// and the simulated game runs one frame for every 1/60 s of it, so a run is the same every
// time; a script called after every sleep plays the user and the game.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "f1_sim_fixture.h"
#include "input/input.h"
#include "maps/file1/map.h"
#include "script_input.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "step_clock.h"

namespace drivertest {

using StepClock = hx::test::StepClock;

class DriverTest : public f1test::SimTest {
 protected:
  // The release the simulated console runs (File 1 unless a test says otherwise).
  virtual const char* release() const { return "file1"; }

  void SetUp() override {
    SimTest::SetUp();
    sim_ = std::make_unique<hx::sim::Simulator>(server().shared_console(), release());
    clock_ = std::make_unique<StepClock>(*sim_);
    xh_ = hx::net::Datagram::bind("127.0.0.1", 0);
  }
  void TearDown() override {
    clock_.reset();
    sim_.reset();
    SimTest::TearDown();
  }

  hx::sim::Simulator& sim() { return *sim_; }
  StepClock& clock() { return *clock_; }
  hx::net::Datagram& crosshair() { return xh_; }
  // What the runs of this test show of themselves.
  hx::driver::Telemetry& telemetry() { return *telemetry_; }

  void settings(const nlohmann::json& overrides) {
    hx::settings::write_settings_text(store(), overrides.dump());
  }

  // Runs the driver until `frames` sleeps of this run have passed, returning its console
  // output; the script sees the sleeps of this run counted from 1. Attach errors propagate.
  std::string run_driver(int frames, std::function<void(int)> script = {},
                         hx::maps::Release* map = nullptr, hx::input::Input* devices = nullptr) {
    const int base = clock_->sleeps();
    std::stop_source stop = std::exchange(next_stop_, std::stop_source());
    clock_->script = [this, frames, script, base, stop](int total) mutable {
      const int n = total - base;
      for (auto& d : datagrams()) received.push_back(d);
      if (script) script(n);
      if (n >= frames) stop.request_stop();
    };
    std::ostringstream out;
    hx::driver::RunOptions options(store(), *telemetry_, link());
    options.stop = stop.get_token();
    options.clock = clock_.get();
    options.out = &out;
    options.crosshair_port = xh_.port();
    hx::maps::f1::File1Map own(map_link(nullptr, clock_.get()));
    try {
      hx::driver::run(map ? *map : own, devices ? devices : &input, options);
    } catch (...) {
      output_ = out.str();
      throw;
    }
    output_ = out.str();
    return output_;
  }
  const std::string& output() const { return output_; }
  // What the next run_driver() stops through (each run has one of its own): a test may ask a
  // stop of it before that run begins.
  std::stop_source& next_stop() { return next_stop_; }

  // ---- the game as the simulator holds it ----
  hx::Vec3 eye() {
    using namespace hx::sim::f1;
    return {f32(kCamSrc), f32(kCamSrc + 4), f32(kCamSrc + 8)};
  }
  hx::Vec3 target() {
    using namespace hx::sim::f1;
    return {f32(kCamSrc + 12), f32(kCamSrc + 16), f32(kCamSrc + 20)};
  }
  hx::Vec3 player() {
    using namespace hx::sim::f1;
    const auto p = char_base(0) + kPosOff;
    return {f32(p), f32(p + 4), f32(p + 8)};
  }
  double heading_deg() {
    using namespace hx::sim::f1;
    return s16(char_base(0) + kHeadingOff) * 360.0 / 65536.0;
  }
  // Yaw of the direction from the player to the eye.
  double eye_yaw() {
    const auto e = eye(), p = player();
    return std::atan2(e.x - p.x, e.z - p.z) * 180.0 / std::numbers::pi;
  }
  static double wrap(double a) { return a - 360.0 * std::floor((a + 180.0) / 360.0); }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Every datagram that reached the test's crosshair socket.
  std::vector<std::string> datagrams() {
    std::vector<std::string> out;
    while (auto d = xh_.receive(std::chrono::nanoseconds::zero())) out.push_back(*d);
    return out;
  }

  ScriptInput input;
  std::vector<std::string> received;  // crosshair datagrams in arrival order

 private:
  std::unique_ptr<hx::sim::Simulator> sim_;
  std::unique_ptr<StepClock> clock_;
  hx::net::Datagram xh_;
  std::unique_ptr<hx::driver::Telemetry> telemetry_ = std::make_unique<hx::driver::Telemetry>();
  std::string output_;
  std::stop_source next_stop_;
};

}  // namespace drivertest
