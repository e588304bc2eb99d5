// Virtual time for a run against the simulated game: each sleep moves the clock on and runs the
// game frames that fall due (one every 1/60 s), so whatever waits on the clock, the driver or a
// map polling the game, sees the game advance exactly as far as it waited, and never waits for
// real.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "sim/console.h"

namespace hx::test {

class StepClock final : public hx::Clock {
 public:
  explicit StepClock(hx::sim::Simulator& sim) : sim_(sim) {}
  time_point now() override { return t_; }
  void sleep_for(duration d) override {
    t_ += d;
    const auto due =
        static_cast<std::uint64_t>(t_.time_since_epoch() * 60 / std::chrono::seconds(1));
    if (due > frames_) {
      sim_.step(static_cast<int>(due - frames_));
      frames_ = due;
    }
    ++sleeps_;
    if (script) script(sleeps_);
  }
  int sleeps() const { return sleeps_; }
  // Called after every sleep with the number of sleeps so far.
  std::function<void(int)> script;

 private:
  hx::sim::Simulator& sim_;
  time_point t_{std::chrono::seconds(100)};
  std::uint64_t frames_ = 6000;
  int sleeps_ = 0;
};

}  // namespace hx::test
