// The launcher's operating-system services: interrupts (Ctrl+C, SIGTERM, the console close
// event), child processes for the app-mode browser, the default browser, and the last socket
// error. Implemented in platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace hx::platform {

// ---- interrupts -------------------------------------------------------------------------

// While alive, Ctrl+C (and SIGTERM on Linux and macOS, the console's close, log-off and
// shut-down events on Windows) set the interrupt flag instead of ending the process. The
// previous handling comes back on destruction. One instance at a time.
class InterruptHandlers {
 public:
  InterruptHandlers();
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

bool interrupted();
// Sets the flag as an interrupt would (used by windows that close on their own terms, and by
// tests).
void request_interrupt();
void clear_interrupt();
// Sleeps until the flag is set or the time-out passed; true when it is set.
bool wait_for_interrupt(std::chrono::nanoseconds timeout);
// On Windows the console close event ends the process as soon as its handler returns; the
// handler waits for this call (up to the system's own limit) so that the shutdown sequence
// can hand the camera back first. A no-op elsewhere.
void notify_shutdown_complete();

// ---- processes ----------------------------------------------------------------------------

// A started child process. Destroying the object does not end the process; it only releases
// the handle (a child that has exited is reaped).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `exe` with `args` (not including the program name), in `cwd` when one is given, with
  // no console window and the null device as standard streams. Throws std::system_error.
  static ChildProcess spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd = {});

  bool valid() const { return handle_ != -1; }
  // The process id on POSIX, the process handle on Windows.
  std::intptr_t native_id() const { return handle_; }
  // True while the process has not exited.
  bool running();
  // Waits up to the time-out (negative = forever); true when the process has exited.
  bool wait(std::chrono::nanoseconds timeout);
  // The exit status once wait() or running() saw the end.
  std::optional<int> exit_code() const { return exit_code_; }
  // Asks the process to end (SIGTERM; on Windows the same as kill()).
  void terminate();
  void kill();

 private:
  void release() noexcept;
  std::intptr_t handle_ = -1;  // pid on POSIX, process HANDLE on Windows
  std::optional<int> exit_code_;
};

// Opens `url` in the user's default browser (ShellExecute, `open`, `xdg-open`). Returns the
// opener process where there is one (an empty object on Windows). Throws std::system_error
// when the opener cannot be started.
ChildProcess open_default_browser(const std::string& url);

// The running program's own executable file.
std::filesystem::path own_executable();
// The running process's id.
std::uint64_t current_process_id();

// Names the calling thread for debuggers and process listings (best effort). Linux keeps 15
// bytes of a name: a longer one is cut there rather than refused.
void set_current_thread_name(const char* name);
// The calling thread's name as the system holds it; "" when it has none or cannot say.
std::string current_thread_name();

// ---- places -------------------------------------------------------------------------------

// The user's home directory, when known.
std::optional<std::filesystem::path> home_dir();
// Where the app-mode browser's profile folder goes when LOCALAPPDATA is not set: the user's
// application-support folder on macOS; nullopt elsewhere (the program's own folder is used).
std::optional<std::filesystem::path> profile_parent_fallback();

// ---- sockets ------------------------------------------------------------------------------

// The error of the last failed socket call on this thread (errno or WSAGetLastError()).
std::error_code last_socket_error();

// ---- time ---------------------------------------------------------------------------------

// CPU time the calling thread has used, in seconds (for the benchmarks).
double thread_cpu_seconds();

}  // namespace hx::platform
