// Route handlers of the backend's own API (status, layout, settings, game switch, report), and the
// status route's probe of the emulator. Internal to the backend: the Backend puts the handlers
// in its route table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "pine/doctor.h"
#include "pine/link.h"
#include "server.h"

namespace hx::app {

Reply api_status(Backend& backend, const Json& payload);
Reply api_layout(Backend& backend, const Json& payload);
Reply api_get_config(Backend& backend, const Json& payload);
Reply api_post_config(Backend& backend, const Json& payload);
Reply api_reset_config(Backend& backend, const Json& payload);
Reply api_game(Backend& backend, const Json& payload);
// POST "/api/report": the driver's current or last run written as a report into the data
// folder, named by when it was saved; answers its path.
Reply api_report(Backend& backend, const Json& payload);

// What "/api/status" knows of the emulator, asked through the program's link at most once a
// second per release and link setting: the page polls about once a second from every window
// it has open, and each poll must not cost the driver a PINE round trip. Built by the
// backend's owner and registered with the backend; any thread may ask. The probe's lock is
// held across a whole probe, so a request that finds one running waits for its answer instead
// of asking the emulator a second time; it is taken before the link's own lock.
class StatusProbe {
 public:
  // The slot PCSX2 uses unless told otherwise, looked at when the configured one does not
  // answer.
  static constexpr int PCSX2_DEFAULT_SLOT = hx::pine::STANDARD_SLOT;

  // What the page's settings ask of the link, and whether our driver runs on it.
  struct Request {
    int slot = 0;             // 0: the slot the link was given (HX_PINE_SLOT, else 28011)
    std::string socket_path;  // "": the search
    bool driver_running = false;
    // Asked only when the probe asks afresh: the running emulator's executable, beside which a
    // portable install keeps its settings. Empty: not known.
    std::function<std::optional<std::filesystem::path>()> emulator_image;
  };

  struct Answer {
    hx::Clock::time_point asked{};
    bool connected = false;
    std::string serial;                            // "" without a game
    std::optional<std::uint32_t> emulator_status;  // 0 running, 1 paused, 2 shut down
    int slot = PCSX2_DEFAULT_SLOT;                 // the slot the link looks on
    hx::pine::Diagnosis doctor;                    // the link doctor's word on it
  };

  // Ages its answers by `clock` (a test's own), or by a steady clock of its own when null.
  // The link (and a given clock) must outlive the probe.
  explicit StatusProbe(hx::pine::Link& link, hx::Clock* clock = nullptr);
  StatusProbe(const StatusProbe&) = delete;
  StatusProbe& operator=(const StatusProbe&) = delete;

  // The answer for the release `game`: the cached one while it is younger than a second, else
  // asked afresh with `request` applied to the link first. Never throws: a link that fails
  // answers "not connected".
  Answer answer(const std::string& game, const Request& request);
  Answer answer(const std::string& game);
  // A slot looked at besides ours and PCSX2's settings' when the link's own does not answer
  // (PCSX2_DEFAULT_SLOT until set).
  void set_fallback_slot(int slot);

 private:
  Answer ask(hx::Clock::time_point now, const std::string& game, const Request& request);
  // While our driver runs the link is its own: nothing is sent on it (a request that failed
  // would close the connection under the driver, and a slot set on the page would move it).
  // The answer is what the link shows without a request: connected while the driver's
  // connection stands, with the serial seen before the run.
  Answer answer_beside_driver(hx::Clock::time_point now, const std::string& game);
  void apply(const Request& request);

  hx::pine::Link& link_;
  hx::SteadyClock steady_;
  hx::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Answer> cache_;  // by game key and link setting
  int fallback_slot_ = PCSX2_DEFAULT_SLOT;
  // The link's slot before a page's setting replaced it, put back when the setting goes.
  std::optional<int> slot_before_setting_;
  std::string serial_before_driver_;  // the serial the last look before a run saw
};

}  // namespace hx::app
