// Standard input on POSIX: poll() on descriptor 0.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "sim/stdin.h"

namespace hx::sim {

InputWait wait_stdin(double timeout_s) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(std::ceil(timeout_s * 1000.0)));
  if (r == 0) return InputWait::timeout;
  if (r < 0) return errno == EINTR ? InputWait::timeout : InputWait::closed;
  if ((p.revents & POLLNVAL) != 0) return InputWait::closed;
  // POLLHUP with nothing left to read shows up as a read of 0 bytes.
  return InputWait::ready;
}

std::size_t read_stdin(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace hx::sim
