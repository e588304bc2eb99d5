// hx_camera_f2: the camera driver in the foreground on File 2, with File 2's settings file.
// Ctrl-C (or SIGTERM) stops it and the camera, the pad pointer and every patched word are
// handed back before the process ends.
//   hx_camera_f2
#include "camera_tool.h"
#include "maps/file2/map.h"

int main(int argc, char** argv) {
  return hx::cli::run_camera_tool(
      {.name = "hx_camera_f2",
       .game = "file2",
       .game_map = []() -> hx::maps::Release& { return hx::maps::f2::instance(); }},
      argc, argv);
}
