#include "input/devices.h"

namespace hx::input {

// Gamepads on Linux: the system's SDL2, when it is installed.
std::unique_ptr<PadSource> make_platform_pads() { return make_sdl_pads({"libSDL2-2.0.so.0"}); }

}  // namespace hx::input
