// Supervision of the camera driver thread and of the crosshair overlay process: the
// "/api/driver" route, the driver payload, the shutdown latch and the process's exit hook. The
// driver hands the camera back on its own thread when its loop ends; everything here waits for that
// thread rather than report a stop that has not happened. Running means alive: the payload reads
// the thread and the child process themselves. Called from HTTP workers and the main thread; one
// re-entrant lock guards every start, stop and shutdown.
//
// Each driver thread is a std::jthread whose stop source comes with it: a stop asked the moment
// after a start (a lost display, the exit hook) reaches that run even before its body began,
// and the next start begins with a source of its own, so no stop outlives the thread it was
// asked of.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/overlay_port.h"
#include "base/platform.h"
#include "driver/telemetry.h"
#include "input/devices.h"
#include "pine/link.h"
#include "server.h"
#include "server_api.h"
#include "settings/store.h"

namespace hx {
class Clock;
class RoundPacer;
class Memory;
}  // namespace hx
namespace hx::driver {
class Flight;
}
namespace hx::maps {
class Release;
namespace f1 {
class File1Map;
}
namespace f2 {
class File2Map;
}
}  // namespace hx::maps

namespace hx::app {

// What the driver thread runs for a game key: the camera driver over that release's map. It
// returns when its stop token asks it to, or throws with the reason it ended.
using DriverBody = std::function<void(std::stop_token stop, const std::string& game)>;

// The driver thread's name (Linux keeps 15 bytes of one).
inline constexpr const char* DRIVER_THREAD_NAME = "hx-cam-driver";
// The report a run that ends with an error leaves in the data folder, with the report extension.
inline constexpr std::string_view FAILED_RUN_REPORT = "corvane_failed_run";

struct SupervisorConfig {
  DriverBody body;
  // Hands back the run in progress on the calling thread, if one is armed there (true then):
  // for an exit() called on the driver thread itself, which nothing can wait for.
  std::function<bool()> hand_back_here;
  std::filesystem::path overlay_exe;  // empty: the program's own executable
  std::uint16_t overlay_port = hx::OVERLAY_PORT;
  std::chrono::nanoseconds stop_join = std::chrono::seconds(3);              // DRIVER_STOP_JOIN
  std::chrono::nanoseconds exit_join = std::chrono::seconds(8);              // DRIVER_EXIT_JOIN
  std::chrono::nanoseconds restart_grace = std::chrono::milliseconds(1500);  // DRIVER_RESTART_GRACE
  std::chrono::nanoseconds settle = std::chrono::milliseconds(350);
  std::chrono::nanoseconds overlay_stop_wait = std::chrono::seconds(2);
};

// The overlay's command line from the settings: "--crosshair" and the reticle options, numbers
// as decimal integers cut toward zero.
std::vector<std::string> overlay_args(const hx::settings::Snapshot& settings);

// One "QUIT" datagram to 127.0.0.1:port from a fresh socket; false when none could be sent
// (no socket to be had), which leaves nothing to do: the callers go on either way.
bool ask_stray_overlay_to_quit(std::uint16_t port);

// Reads the selection, the data folder and the overlay's settings from `settings`, and says what
// it does to the console and to `telemetry`'s log; both must outlive it. Throws
// std::invalid_argument for a config without a body. Destroying it shuts the driver down and
// then waits for its thread however long that takes, as the thread works on this object.
class Supervisor final : public DriverSupervisor {
 public:
  Supervisor(SupervisorConfig config, hx::settings::Store& settings,
             hx::driver::Telemetry& telemetry);
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  Json payload() override;
  bool run_while_stopped(const std::function<void()>& fn) override;
  bool shutdown(std::chrono::nanoseconds timeout) override;

  // POST "/api/driver".
  Reply api_driver(const Json& request);

  void start_driver();
  bool stop_driver(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  bool driver_alive();
  // Asks a live driver thread to stop and returns without waiting for it (so it may be called
  // on that thread, and from inside a library's callback); false, and nothing asked, when no
  // driver thread is alive.
  bool request_stop();

 private:
  // One driver thread and whether its body has returned. The id and the stop source are copied
  // from the thread before it is published and never change, so any thread may read them while
  // the one that forgets it joins the thread.
  struct DriverThread {
    std::mutex mu;
    std::condition_variable cv;
    bool published = false;  // the body waits for it
    bool done = false;
    std::thread::id id;
    std::stop_source stop;
    std::jthread thread;  // last: stopped and joined before the rest of the record goes
  };

  std::shared_ptr<DriverThread> current_driver();
  bool on_driver_thread();
  void run_driver_loop(std::stop_token stop, const std::string& game);
  bool wait_for_driver(std::chrono::nanoseconds timeout);
  void forget_driver();
  bool hand_back_on_driver_thread();
  void start_crosshair();
  bool stop_crosshair();
  bool crosshair_running();
  void set_error(std::optional<std::string>& field, std::optional<std::string> value);
  // To the console and, for the pages watching the driver, to its log.
  void say(const char* line);

  SupervisorConfig config_;
  hx::settings::Store& settings_;
  hx::driver::Telemetry& telemetry_;
  std::recursive_mutex DRIVER_LOCK;
  // Read by the status route without the driver lock.
  std::mutex state_mu_;
  std::shared_ptr<DriverThread> driver_;
  std::optional<std::string> driver_error_;
  std::atomic<bool> shutdown_latch_{false};
  std::optional<platform::ChildProcess> crosshair_;
  std::optional<std::string> crosshair_error_;
};

// The flight recorder of the driver's current run, or of the last one once it ended: the
// driver thread records into it, the report route writes it out from an HTTP worker. Any
// thread may call.
class Flights {
 public:
  // A fresh flight for a run of `game`, holding the originals files of `dir` as they are now,
  // and from now on the latest. The last run's recording goes first, so two are never held.
  std::shared_ptr<hx::driver::Flight> begin(const std::string& game,
                                            const std::filesystem::path& dir);
  // Null before the first run.
  std::shared_ptr<const hx::driver::Flight> latest() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<hx::driver::Flight> latest_;
};

// The releases a backend program drives: both maps over the program's one PINE link, keeping
// their originals files in the settings store's data folder (read from it when the maps are
// made, saved to wherever it is at each save), and the flight recorder of their runs. Built by
// the program's main, which hands them to the supervisor's driver body, to the status route
// and to the report route; the link and the store must outlive them.
class ReleaseMaps {
 public:
  ReleaseMaps(hx::pine::Link& link, const hx::settings::Store& settings);
  ~ReleaseMaps();
  ReleaseMaps(const ReleaseMaps&) = delete;
  ReleaseMaps& operator=(const ReleaseMaps&) = delete;

  hx::pine::Link& link() const { return link_; }
  hx::maps::f1::File1Map& file1() const { return *file1_; }
  hx::maps::f2::File2Map& file2() const { return *file2_; }
  // The map of a game key; null for a key this build has no map for.
  hx::maps::Release* for_game(std::string_view game) const;
  // A map of its own for one run of a game key, over `memory` (the link's seen through a
  // recorder), waiting on `clock` (the run's) with its side work paced by `pacer`, loading its
  // originals afresh; null for a key this build has no map for.
  std::unique_ptr<hx::maps::Release> make_for_run(std::string_view game, hx::Memory& memory,
                                                  hx::Clock& clock, hx::RoundPacer& pacer) const;
  Flights& flights() const { return flights_; }

 private:
  hx::pine::Link& link_;
  const hx::settings::Store& settings_;
  std::unique_ptr<hx::maps::f1::File1Map> file1_;
  std::unique_ptr<hx::maps::f2::File2Map> file2_;
  mutable Flights flights_;
};

// The camera driver (`hx::driver::run`) over a map of the game key made by `releases` for the
// run, reading `settings` and `devices` and writing `telemetry` (all of which must outlive the
// supervisor), telling the overlay on `overlay_port` when to show the reticle. Every run is
// recorded into a fresh flight of `releases`, as the foreground tools record theirs.
SupervisorConfig camera_supervisor_config(hx::settings::Store& settings,
                                          hx::driver::Telemetry& telemetry,
                                          hx::input::SystemDevices& devices, ReleaseMaps& releases,
                                          std::uint16_t overlay_port = hx::OVERLAY_PORT);

// While it lives, `supervisor` is the backend's: it answers the driver payload, guards the game
// switch and takes "/api/driver". It is also what the process's exit hook and the display-lost
// handler reach: an exit() that skips main's destructors (a library's) shuts the driver down and
// gives the backend's devices' pointer back, and a lost display asks the driver to stop. The
// hook is registered once per process, by the first install; everything the driver works on
// is main's own and still alive when an exit() runs it. One install at a time; the backend and
// the supervisor must outlive it.
class SupervisorInstall {
 public:
  SupervisorInstall(Backend& backend, Supervisor& supervisor);
  ~SupervisorInstall();
  SupervisorInstall(const SupervisorInstall&) = delete;
  SupervisorInstall& operator=(const SupervisorInstall&) = delete;

  // What the exit hook does: shuts the driver down, then gives the pointer back.
  void at_exit() noexcept;
  // What the display-lost handler does: asks the driver to stop, without waiting.
  void display_lost() noexcept;

 private:
  Backend& backend_;
  Supervisor& supervisor_;
};

// What a backend program runs on, made once by its main and handed down from here: the settings
// store, the driver's telemetry, the platform's devices, the PINE link as the environment asks
// for it, the two releases' maps over that link and the store's data folder, the status probe
// over the link, the backend over them (the probe and the maps registered) and the camera
// driver's supervisor over the overlay on `overlay_port`, installed. `adjust`, when given,
// changes the supervisor's config first; `data_dir`, when given, is the settings' data folder
// from the start (a bench's scratch folder), so the maps load their originals from it.
struct BackendObjects {
  explicit BackendObjects(std::uint16_t overlay_port = hx::OVERLAY_PORT,
                          const std::function<void(SupervisorConfig&)>& adjust = {},
                          const std::filesystem::path& data_dir = {});

  hx::settings::Store settings;
  std::unique_ptr<hx::driver::Telemetry> telemetry;
  hx::input::SystemDevices devices;
  hx::pine::Link link;
  ReleaseMaps releases;
  StatusProbe probe;
  Backend backend;
  Supervisor supervisor;
  SupervisorInstall installed;
};

}  // namespace hx::app
