// Console interrupts (Ctrl-C, and SIGTERM where the platform has it; on Windows also the
// console window's close, log-off and shut-down events) and, on an X11 desktop, the loss of
// the display become a stop request for the driver, so the foreground tool always hands the
// camera back before it exits. Nothing here ever clears the request: the run does once it has
// acted on it, so one that comes before the run starts is not lost.
#pragma once

namespace hx::driver {

// Installs the handlers for the life of the process. Windows ends a process as soon as its
// handler returns from a close, log-off or shut-down event: the handler holds such an event
// until handed_back() is called (or the object is destroyed), within the time Windows allows.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The run has ended and the camera is handed back: a held console event may let go.
  void handed_back();
};

// How long a held console event waits for the hand-back, in milliseconds (Windows ends the
// process about five seconds after a close event whatever the handler does).
inline constexpr unsigned long HOLD_FOR_HAND_BACK_MS = 4500;

// What the Windows console handler does with an event (exposed for the tests): true when the
// event is handled here. A close, log-off or shut-down event returns only after handed_back()
// or HOLD_FOR_HAND_BACK_MS.
bool console_event(unsigned long type);

}  // namespace hx::driver
