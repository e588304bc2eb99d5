#include <csignal>

#include "driver/driver.h"
#include "driver/stop_signals.h"

namespace hx::driver {

namespace {

extern "C" void request_stop(int) { STOP_REQUESTED.store(true); }

}  // namespace

StopSignals::StopSignals() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() = default;

// A signal's handler returns at once; the main thread hands back before the process ends.
void StopSignals::handed_back() {}

bool console_event(unsigned long) { return false; }

}  // namespace hx::driver
