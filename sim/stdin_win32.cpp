// Standard input on Windows: pipes are peeked, consoles waited on, files are always ready.
#include <windows.h>

#include <algorithm>

#include "sim/stdin.h"

namespace hx::sim {

InputWait wait_stdin(double timeout_s) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return InputWait::closed;
  const DWORD ms = static_cast<DWORD>(std::max(0.0, timeout_s * 1000.0));
  switch (::GetFileType(in)) {
    case FILE_TYPE_PIPE: {
      const ULONGLONG deadline = ::GetTickCount64() + ms;
      for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) {
          // Wine hands a Unix pipe over as a pipe that cannot be peeked: fall back to a
          // blocking read, which still returns each line and 0 at the end of input.
          return ::GetLastError() == ERROR_BROKEN_PIPE ? InputWait::closed : InputWait::ready;
        }
        if (available > 0) return InputWait::ready;
        if (::GetTickCount64() >= deadline) return InputWait::timeout;
        ::Sleep(10);
      }
    }
    case FILE_TYPE_CHAR:
      // Any console event wakes this; the read then waits for the end of the line.
      return ::WaitForSingleObject(in, ms) == WAIT_OBJECT_0 ? InputWait::ready : InputWait::timeout;
    case FILE_TYPE_DISK:
      return InputWait::ready;
    default:
      return InputWait::closed;
  }
}

std::size_t read_stdin(std::span<char> buffer) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD got = 0;
  if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return 0;
  return got;
}

}  // namespace hx::sim
