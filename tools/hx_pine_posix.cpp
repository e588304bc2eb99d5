// Where PCSX2 keeps its PINE socket on Linux and macOS.
#include <cstdlib>

#include "hx_pine.h"

namespace hx::pine::detail {

std::string socket_dir() {
#ifndef __APPLE__
  // PCSX2 on Linux prefers the per-user runtime directory over /tmp.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    std::string dir = xdg;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
#endif
  return hx::net::temp_dir();
}

Transport platform_transport() { return Transport::Unix; }

}  // namespace hx::pine::detail
