// The launcher's camera driver started as the launcher starts it (the process-wide supervisor),
// then exit() called when a line arrives on standard input: the way out a library takes when
// it ends the process itself. Prints "driving" once the driver thread runs.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "server_driver.h"

int main(int argc, char** argv) {
  // The supervisor starts the crosshair overlay from this executable: it has nothing to show.
  if (argc > 1 && std::string_view(argv[1]) == "--crosshair") return 0;
  hx::app::install_driver_supervisor(hx::app::camera_supervisor_config());
  hx::app::driver_supervisor()->start_driver();
  std::printf("driving\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  std::exit(0);
}
