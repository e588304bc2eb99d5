// The backend's input routes: the device list for the settings page and bind capture.
#pragma once

#include "server.h"

namespace hx::app {

// GET "/api/devices": {"devices": [{"id", "name"}, ...]}, the two software entries first.
Reply api_devices(Backend& backend, const Json& payload);
// GET "/api/bind": waits up to BIND_TIMEOUT for the next control pressed and answers
// {"ok": true, "code", "label"} (both null when nothing was pressed); 409 while another
// capture runs.
Reply api_bind(Backend& backend, const Json& payload);

inline constexpr double BIND_TIMEOUT = 5.0;

}  // namespace hx::app
