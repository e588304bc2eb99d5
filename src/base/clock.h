// Monotonic time and sleeping on the same time line. The program runs on SteadyClock; tests
// and benches hand in a clock they step themselves, so time-driven code is deterministic.
#pragma once

#include <chrono>
#include <thread>

namespace hx {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;

 protected:
  ~Clock() = default;
};

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override {
    if (d > duration::zero()) std::this_thread::sleep_for(d);
  }
};

// Seconds on the clock's time line, for the arithmetic of rates and smoothing.
inline double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}
inline Clock::duration from_seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace hx
