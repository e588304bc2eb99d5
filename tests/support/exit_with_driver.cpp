// The launcher's camera driver started as the launcher starts it (the process-wide supervisor),
// then exit() called when a line arrives on standard input: the way out a library takes when
// it ends the process itself. Prints "driving" once the driver thread runs.
//
// With "--on-the-driver-thread" the driver thread itself calls exit(), as a library does from
// inside a frame. Its stand-in for a run patches the engine's camera code and arms the hand-back
// as a run does; the hand-back prints "handed back on the driver thread".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "driver/driver.h"
#include "driver/exit_hand_back.h"
#include "maps/file1/map.h"
#include "server_driver.h"

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void exit_on_a_line() {
  std::string line;
  std::getline(std::cin, line);
  std::exit(0);
}

void run_that_exits(const std::string&) {
  hx::maps::GameMap& map = hx::maps::f1::instance();
  if (!map.hook()) throw std::runtime_error(hx::driver::PINE_NOT_CONNECTED);
  map.freeze_camera(true);
  hx::driver::ExitHandBack armed([&map] {
    map.freeze_camera(false);
    say("handed back on the driver thread");
  });
  say("driving");
  exit_on_a_line();
}

}  // namespace

int main(int argc, char** argv) {
  // The supervisor starts the crosshair overlay from this executable: it has nothing to show.
  if (argc > 1 && std::string_view(argv[1]) == "--crosshair") return 0;
  const bool on_driver_thread = argc > 1 && std::string_view(argv[1]) == "--on-the-driver-thread";
  hx::app::SupervisorConfig config = hx::app::camera_supervisor_config();
  if (on_driver_thread) config.body = run_that_exits;
  hx::app::install_driver_supervisor(std::move(config));
  hx::app::driver_supervisor()->start_driver();
  if (on_driver_thread) {
    // The driver thread ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  say("driving");
  exit_on_a_line();
}
