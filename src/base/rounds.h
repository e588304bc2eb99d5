// Work a map runs beside the driver in rounds (File 2's pad copier), and what paces it. The map
// says what one round does and what it works from; the pacer says when rounds run. A live run
// paces them on a thread of their own by the steady clock. A recording pacer notes each round's
// input where its traffic goes, and a replaying one runs the recorded rounds at the driver
// frames they fell in, each from the input it had, so a replay does not hang on how a thread
// happened to be scheduled.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace hx {

// What a round works from, of a fixed size so that handing it on allocates nothing.
inline constexpr std::size_t ROUND_INPUT_BYTES = 8;
using RoundInput = std::array<std::uint8_t, ROUND_INPUT_BYTES>;

class RoundWork {
 public:
  // What a round that begins now works from.
  virtual RoundInput round_input() = 0;
  // One round from `input`; false when it failed, so that the next one waits longer.
  virtual bool run_round(const RoundInput& input) noexcept = 0;

 protected:
  ~RoundWork() = default;
};

// How often rounds run on a live run's own clock.
struct RoundTiming {
  std::chrono::milliseconds period{5};
  std::chrono::milliseconds backoff{50};  // after a failed round
};

class RoundPacer {
 public:
  virtual ~RoundPacer() = default;
  // Rounds of `work` run from now until stop(); `work` outlives that stop.
  virtual void start(RoundWork& work, RoundTiming timing) = 0;
  // Returns once no round runs any more (one under way finishes first); a pacer not started
  // does nothing.
  virtual void stop() = 0;
  // The driver set what the rounds work from to `input`: a recorder keeps it, a replay checks
  // it against the recording; live pacing has nothing to do with it.
  virtual void input_set(const RoundInput& input) = 0;
};

// Rounds on a thread of their own, on the steady clock.
class ThreadPacer final : public RoundPacer {
 public:
  ThreadPacer() = default;
  ~ThreadPacer() override { stop(); }
  ThreadPacer(const ThreadPacer&) = delete;
  ThreadPacer& operator=(const ThreadPacer&) = delete;

  void start(RoundWork& work, RoundTiming timing) override;
  void stop() override;
  void input_set(const RoundInput&) override {}

 private:
  void run(RoundWork& work, RoundTiming timing);

  std::mutex mu_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;  // started and joined by the caller's thread only
};

}  // namespace hx
