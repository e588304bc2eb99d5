// The parts of the process services that need no operating-system call: the interrupt wait
// over the flag the platform's handlers set, and a child process's ownership, which only the
// platform's release() has to know how to give up.
#include "base/platform.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace hx::platform {

bool wait_for_interrupt(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + timeout;
  while (!interrupted()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(
        duration_cast<steady_clock::duration>(deadline - now), milliseconds(20)));
  }
  return true;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

}  // namespace hx::platform
