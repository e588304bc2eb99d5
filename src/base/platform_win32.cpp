#include "base/platform.h"

// winsock2.h must come before windows.h, and shellapi.h needs windows.h.
#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdlib>

namespace hx::platform {
namespace {

std::atomic<bool> g_interrupted{false};
// Signalled once the shutdown sequence is over; the close-event handler waits for it.
HANDLE g_shutdown_done = nullptr;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_interrupted.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning ends the process at once; hold on until the camera has been handed back
      // (Windows itself ends the wait after a few seconds).
      g_interrupted.store(true);
      if (g_shutdown_done != nullptr) WaitForSingleObject(g_shutdown_done, 20000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// ---- interrupts ---------------------------------------------------------------------------

InterruptHandlers::InterruptHandlers() {
  if (g_shutdown_done == nullptr) g_shutdown_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptHandlers::~InterruptHandlers() { SetConsoleCtrlHandler(on_console_event, FALSE); }

bool interrupted() { return g_interrupted.load(); }
void request_interrupt() { g_interrupted.store(true); }
void clear_interrupt() { g_interrupted.store(false); }

void notify_shutdown_complete() {
  if (g_shutdown_done != nullptr) SetEvent(g_shutdown_done);
}

// ---- processes ----------------------------------------------------------------------------

void ChildProcess::release() noexcept {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

ChildProcess ChildProcess::spawn(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd) {
  std::wstring cmd = quote_arg(exe.wstring());
  for (const auto& a : args) cmd += L" " + quote_arg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // No handle inheritance: the browser must not keep the backend's sockets open.
  // No console window; with no handles inherited the standard streams are the null device.
  if (!CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot start " + exe.string());
  }
  CloseHandle(pi.hThread);
  ChildProcess child;
  child.handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return child;
}

bool ChildProcess::running() { return !wait(std::chrono::nanoseconds::zero()); }

bool ChildProcess::wait(std::chrono::nanoseconds timeout) {
  if (handle_ == -1 || exit_code_) return true;
  // WaitForSingleObject counts whole milliseconds.
  const DWORD ms =
      timeout < timeout.zero()
          ? INFINITE
          : static_cast<DWORD>(
                std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
  exit_code_ = static_cast<int>(code);
  return true;
}

void ChildProcess::terminate() { kill(); }

void ChildProcess::kill() {
  if (handle_ != -1 && !exit_code_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

std::filesystem::path own_executable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

namespace {

// SetThreadDescription and GetThreadDescription arrived with Windows 10 1607: looked up at run
// time, so older systems run without thread names.
template <typename F>
F kernel32_entry(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

}  // namespace

void set_current_thread_name(const char* name) {
  using Set = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set = kernel32_entry<Set>("SetThreadDescription");
  if (!set) return;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), n);
  set(GetCurrentThread(), wide.c_str());
}

std::string current_thread_name() {
  using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = kernel32_entry<Get>("GetThreadDescription");
  if (!get) return {};
  PWSTR wide = nullptr;
  if (FAILED(get(GetCurrentThread(), &wide)) || !wide) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  LocalFree(wide);
  out.resize(out.empty() ? 0 : out.size() - 1);
  return out;
}

ChildProcess open_default_browser(const std::string& url) {
  const auto r = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot open the default browser");
  }
  return ChildProcess();
}

// ---- places -------------------------------------------------------------------------------

std::optional<std::filesystem::path> home_dir() {
  if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home != nullptr && *home != L'\0') {
    return std::filesystem::path(home);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> profile_parent_fallback() { return std::nullopt; }

std::error_code last_socket_error() { return {WSAGetLastError(), std::system_category()}; }

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

double thread_cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0.0;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns units
}

}  // namespace hx::platform
