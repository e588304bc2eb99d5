#include <windows.h>

#include <memory>
#include <type_traits>

#include "driver/driver.h"
#include "driver/stop_signals.h"

namespace hx::driver {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Set once the camera is handed back; a held console event waits on it. Made before the
// handler is installed and never destroyed while the process runs handlers.
HANDLE handed_back_event() {
  static const Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event.get();
}

BOOL WINAPI request_stop(DWORD type) { return console_event(type) ? TRUE : FALSE; }

}  // namespace

bool console_event(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      STOP_REQUESTED.store(true);
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this returns: hold it until the hand-back is done.
      STOP_REQUESTED.store(true);
      if (HANDLE done = handed_back_event()) WaitForSingleObject(done, HOLD_FOR_HAND_BACK_MS);
      return true;
    default:
      return false;
  }
}

StopSignals::StopSignals() {
  if (HANDLE done = handed_back_event()) ResetEvent(done);
  SetConsoleCtrlHandler(request_stop, TRUE);
}

StopSignals::~StopSignals() { handed_back(); }

void StopSignals::handed_back() {
  if (HANDLE done = handed_back_event()) SetEvent(done);
}

}  // namespace hx::driver
