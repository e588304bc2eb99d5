// Console interrupts (Ctrl-C, and SIGTERM where the platform has it) become a stop request
// for the driver, so the foreground tool always hands the camera back before it exits.
#pragma once

namespace hx::driver {

void install_stop_signals();

}  // namespace hx::driver
