#include <windows.h>

#include "driver/driver.h"
#include "driver/stop_signals.h"

namespace hx::driver {

namespace {

BOOL WINAPI request_stop(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      STOP_REQUESTED.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_stop_signals() { SetConsoleCtrlHandler(request_stop, TRUE); }

}  // namespace hx::driver
