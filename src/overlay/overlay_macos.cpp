// No overlay window on macOS yet: the reticle is not drawn there, and the process says so.
#include <stdexcept>

#include "overlay/overlay.h"

namespace hx::overlay {

std::unique_ptr<OverlayWindow> open_overlay_window() {
  throw std::runtime_error("the crosshair overlay has no window on macOS");
}

void make_dpi_aware() {}

}  // namespace hx::overlay
