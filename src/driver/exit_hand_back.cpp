#include "driver/exit_hand_back.h"

#include <utility>

namespace hx::driver {

namespace {

// A plain pointer: exit() ends the calling thread's thread-local objects before it runs the
// exit hooks, and the armed object itself lives on the run's stack, which exit() leaves alone.
thread_local ExitHandBack* t_armed = nullptr;

}  // namespace

ExitHandBack::ExitHandBack(std::function<void()> hand_back) : hand_back_(std::move(hand_back)) {
  t_armed = this;
}

ExitHandBack::~ExitHandBack() {
  if (t_armed == this) t_armed = nullptr;
}

bool hand_back_on_this_thread() {
  ExitHandBack* armed = std::exchange(t_armed, nullptr);
  if (armed == nullptr) return false;
  armed->hand_back_();
  return true;
}

}  // namespace hx::driver
