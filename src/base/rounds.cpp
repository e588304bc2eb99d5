#include "base/rounds.h"

namespace hx {

void ThreadPacer::start(RoundWork& work, RoundTiming timing) {
  stop();  // a thread of an earlier start whose stop never came
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  thread_ = std::thread([this, &work, timing] { run(work, timing); });
}

void ThreadPacer::stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadPacer::run(RoundWork& work, RoundTiming timing) {
  std::unique_lock lock(mu_);
  while (running_) {
    if (wake_.wait_for(lock, timing.period, [this] { return !running_; })) break;
    lock.unlock();
    const bool ok = work.run_round(work.round_input());
    lock.lock();
    if (!ok) wake_.wait_for(lock, timing.backoff, [this] { return !running_; });
  }
}

}  // namespace hx
