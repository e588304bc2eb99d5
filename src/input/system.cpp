#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "input/devices.h"

namespace hx::input {
namespace {

void release_at_exit() { system_devices().release_capture(); }

}  // namespace

Devices& system_devices() {
  static Devices devices(make_platform_desktop(), make_platform_pads());
  // Registered after construction, so it runs before the object goes away.
  static const bool hooked = (std::atexit(release_at_exit), true);
  (void)hooked;
  return devices;
}

Input& system_input() { return system_devices(); }

int input_main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--restore-cursor") {
    system_devices().restore_cursor();
    std::puts("System cursors restored.");
    return 0;
  }
  std::puts("usage: hx_input --restore-cursor   (give the system cursors back after a crash)");
  return 2;
}

}  // namespace hx::input
