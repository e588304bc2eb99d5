// Where PCSX2 keeps its PINE socket on Linux and macOS.
#include <cstdlib>

#include "pine/client.h"

namespace hx::pine::detail {

std::string socket_dir() {
  // PCSX2 looks in one variable only: the per-user runtime directory on Linux, the temporary
  // directory on macOS; without it the socket is in /tmp.
#ifdef __APPLE__
  const char* env = std::getenv("TMPDIR");
#else
  const char* env = std::getenv("XDG_RUNTIME_DIR");
#endif
  std::string dir = env && *env ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Transport platform_transport() { return Transport::Unix; }

}  // namespace hx::pine::detail
