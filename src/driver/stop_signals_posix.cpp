#include <csignal>

#include "driver/driver.h"
#include "driver/stop_signals.h"
#include "input/devices.h"

namespace hx::driver {

namespace {

extern "C" void request_stop(int) { STOP_REQUESTED.store(true); }

void stop_for_lost_display() { STOP_REQUESTED.store(true); }

}  // namespace

StopSignals::StopSignals() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  input::set_display_lost_handler(stop_for_lost_display);
}

StopSignals::~StopSignals() = default;

// A signal's handler returns at once; the main thread hands back before the process ends.
void StopSignals::handed_back() {}

bool console_event(unsigned long) { return false; }

}  // namespace hx::driver
