// The hand-back of a run that the process ends from inside. A library that calls exit() on the
// driver thread (from inside a frame) runs the process's exit hooks on that very thread: the run
// below them never returns, so nothing can wait for it to hand back. The hook hands it back
// itself, through what the run armed here.
#pragma once

#include <functional>

namespace hx::driver {

// While it lives, the hand-back of the calling thread's run: run() arms one from its first
// change to the game until its own hand-back has run.
class ExitHandBack {
 public:
  explicit ExitHandBack(std::function<void()> hand_back);
  ~ExitHandBack();
  ExitHandBack(const ExitHandBack&) = delete;
  ExitHandBack& operator=(const ExitHandBack&) = delete;

 private:
  friend bool hand_back_on_this_thread();
  std::function<void()> hand_back_;
};

// Runs the hand-back armed on the calling thread, once (it is disarmed first); false when this
// thread has none armed.
bool hand_back_on_this_thread();

}  // namespace hx::driver
