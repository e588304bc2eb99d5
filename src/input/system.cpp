#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "input/devices.h"

namespace hx::input {
namespace {

void release_at_exit() { system_devices().release_capture(); }

}  // namespace

Devices& system_devices() {
  // Never destroyed: a hand-back at exit may still poll it. Made on first use, so a program
  // that never reads a device never opens the display (nor says that there is none).
  static Devices& devices = *new Devices(make_platform_desktop(), make_platform_pads());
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
