#include <csignal>

#include "driver/driver.h"
#include "driver/stop_signals.h"

namespace hx::driver {

namespace {

extern "C" void request_stop(int) { STOP_REQUESTED.store(true); }

}  // namespace

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace hx::driver
