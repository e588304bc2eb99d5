// Route handlers of the backend's own API (status, layout, settings, game switch). Internal to
// the backend: the Backend puts them in its route table.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "server.h"

namespace hx::app {

Reply api_status(Backend& backend, const Json& payload);
Reply api_layout(Backend& backend, const Json& payload);
Reply api_get_config(Backend& backend, const Json& payload);
Reply api_post_config(Backend& backend, const Json& payload);
Reply api_reset_config(Backend& backend, const Json& payload);
Reply api_game(Backend& backend, const Json& payload);

// (connected, serial) of the emulator, cached per game key for a second.
std::pair<bool, std::string> probe_pine(const std::string& game);
void clear_probe_cache();
// The clock the probe's cache ages by: the steady clock, or a test's own (an empty function
// puts the steady clock back).
using ProbeClock = std::function<std::chrono::steady_clock::time_point()>;
void set_probe_clock(ProbeClock clock);
// The slot tried when the configured one does not answer (PCSX2's default, 28011, unless a
// test names another; nullopt puts the default back).
void set_probe_fallback_slot(std::optional<int> slot);

}  // namespace hx::app
