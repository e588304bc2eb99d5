// hx_camera_f2: the camera driver in the foreground on File 2, with File 2's settings file.
// Ctrl-C (or SIGTERM) stops it and the camera, the pad pointer and every patched word are
// handed back before the process ends.
//   hx_camera_f2
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "driver/run.h"
#include "driver/stop_signals.h"
#include "driver/telemetry.h"
#include "input/devices.h"
#include "maps/file2/map.h"
#include "settings/store.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: hx_camera_f2\nunknown option: %s\n", argv[1]);
    return 2;
  }
  hx::settings::Store settings;
  const auto telemetry = std::make_unique<hx::driver::Telemetry>();
  hx::input::SystemDevices devices;
  // The engine's original words must be storable before the first one is changed.
  if (const std::string problem = settings.data_folder_problem(); !problem.empty()) {
    std::fprintf(stderr, "[!] the data folder %s cannot be written (%s); nothing was changed.\n",
                 hx::datadir::utf8(settings.base_dir()).c_str(), problem.c_str());
    return 1;
  }
  // A console close waits for handed_back(): Windows ends the process once it returns.
  hx::driver::StopSignals stop_signals;
  try {
    settings.select_game("file2");
    hx::driver::run(hx::maps::f2::instance(), devices.input(), {settings, *telemetry});
    stop_signals.handed_back();
  } catch (const std::exception& e) {
    stop_signals.handed_back();  // the run hands back before its error comes out
    std::fprintf(stderr, "[!] %s\n", e.what());
    return 1;
  }
  return 0;
}
