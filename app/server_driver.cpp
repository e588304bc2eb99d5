#include "server_driver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/datadir.h"
#include "driver/driver.h"
#include "driver/exit_hand_back.h"
#include "driver/flight.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "driver/waking_clock.h"
#include "input/devices.h"
#include "maps/common.h"
#include "maps/file1/map.h"
#include "maps/file2/map.h"
#include "net/socket.h"
#include "record/report.h"

namespace hx::app {
namespace {

// An error's message, or what failed when it carries none.
std::string reason_of(const std::exception& e, const char* what_failed) {
  const std::string what = e.what();
  return what.empty() ? std::string(what_failed) + " (the error gave no reason)" : what;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// ---- overlay command line and the quit datagram ---------------------------------------------

std::vector<std::string> overlay_args(const hx::settings::Snapshot& s) {
  auto integer = [&](const char* key) { return std::to_string(s.get_int(key)); };
  return {"--crosshair",
          "--style",
          s.get_text("crosshair_style"),
          "--size",
          integer("crosshair_size"),
          "--gap",
          integer("crosshair_gap"),
          "--thickness",
          integer("crosshair_thickness"),
          "--color",
          s.get_text("crosshair_color"),
          "--dx",
          integer("crosshair_dx"),
          "--dy",
          integer("crosshair_dy")};
}

bool ask_stray_overlay_to_quit(std::uint16_t port) {
  static constexpr std::uint8_t QUIT_DATAGRAM[] = {'Q', 'U', 'I', 'T'};
  try {
    hx::net::Datagram::open().send_to("127.0.0.1", port, QUIT_DATAGRAM);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Supervisor -----------------------------------------------------------------------------

Supervisor::Supervisor(SupervisorConfig config, hx::settings::Store& settings,
                       hx::driver::Telemetry& telemetry)
    : config_(std::move(config)), settings_(settings), telemetry_(telemetry) {
  if (!config_.body) throw std::invalid_argument("supervisor without a driver");
  if (config_.overlay_exe.empty()) config_.overlay_exe = platform::own_executable();
}

Supervisor::~Supervisor() {
  shutdown(config_.exit_join);
  // A driver that did not stop in time is still waited for: its thread works on this object
  // (its error, the settings and telemetry it was given), so it cannot be left running past
  // it. Its PINE requests time out, so its end comes.
  forget_driver();
}

void Supervisor::say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
  telemetry_.log.append(line);
}

void Supervisor::set_error(std::optional<std::string>& field, std::optional<std::string> value) {
  std::lock_guard lock(state_mu_);
  field = std::move(value);
}

std::shared_ptr<Supervisor::DriverThread> Supervisor::current_driver() {
  std::lock_guard lock(state_mu_);
  return driver_;
}

bool Supervisor::driver_alive() {
  const std::shared_ptr<DriverThread> d = current_driver();
  if (!d) return false;
  std::lock_guard lock(d->mu);
  return !d->done;
}

bool Supervisor::crosshair_running() {
  std::lock_guard lock(state_mu_);
  if (!crosshair_) return false;
  if (crosshair_->running()) return true;
  // Only stop_crosshair ends the overlay: one that ended by itself (a setting it refused, no
  // display) is a failure to report beside Start.
  crosshair_error_ = "the crosshair overlay ended right after it started (exit code " +
                     std::to_string(crosshair_->exit_code().value_or(-1)) + ")";
  crosshair_.reset();
  return false;
}

Json Supervisor::payload() {
  const bool driver = driver_alive();
  const bool crosshair = crosshair_running();
  std::lock_guard lock(state_mu_);
  Json p = Json::object();
  p["driver_running"] = driver;
  p["driver_error"] = text_or_null(driver_error_);
  p["crosshair_running"] = crosshair;
  p["crosshair_error"] = text_or_null(crosshair_error_);
  return p;
}

bool Supervisor::run_while_stopped(const std::function<void()>& fn) {
  std::lock_guard lock(DRIVER_LOCK);
  if (driver_alive()) return false;
  fn();
  return true;
}

void Supervisor::run_driver_loop(std::stop_token stop, const std::string& game) {
  set_error(driver_error_, std::nullopt);
  try {
    config_.body(std::move(stop), game);
  } catch (const std::exception& e) {
    set_error(driver_error_, reason_of(e, "the camera driver failed"));
  } catch (...) {
    set_error(driver_error_, "the camera driver failed with an error of no known kind");
  }
}

bool Supervisor::wait_for_driver(std::chrono::nanoseconds timeout) {
  const std::shared_ptr<DriverThread> d = current_driver();
  if (!d) return true;
  std::unique_lock lock(d->mu);
  return d->cv.wait_for(lock, timeout, [&] { return d->done; });
}

// Called once the body has returned, so the join is immediate; only the destructor may find a
// driver that is still ending, and waits for it.
void Supervisor::forget_driver() {
  std::shared_ptr<DriverThread> d;
  {
    std::lock_guard lock(state_mu_);
    d.swap(driver_);
  }
  if (d && d->thread.joinable()) d->thread.join();
}

bool Supervisor::request_stop() {
  const std::shared_ptr<DriverThread> d = current_driver();
  if (!d) return false;
  std::lock_guard lock(d->mu);
  if (d->done) return false;
  d->stop.request_stop();
  return true;
}

bool Supervisor::on_driver_thread() {
  const std::shared_ptr<DriverThread> d = current_driver();
  return d && d->id == std::this_thread::get_id();
}

void Supervisor::start_driver() {
  std::lock_guard lock(DRIVER_LOCK);
  if (shutdown_latch_) {
    set_error(driver_error_, "the launcher is shutting down");
    return;
  }
  if (driver_alive()) {
    say("[*] waiting for the previous driver to finish handing back...");
    if (!wait_for_driver(config_.restart_grace)) {
      set_error(driver_error_, "the previous driver is still stopping - try again in a moment");
      return;
    }
  }
  // The originals of every patched word must be storable before the first one is changed.
  if (const std::string problem = settings_.data_folder_problem(); !problem.empty()) {
    set_error(driver_error_, "the data folder " + hx::datadir::utf8(settings_.base_dir()) +
                                 " cannot be written, so the engine's original code could not "
                                 "be kept safe (" +
                                 problem + ")");
    return;
  }
  forget_driver();
  set_error(driver_error_, std::nullopt);
  const std::string game = settings_.current_game();
  auto d = std::make_shared<DriverThread>();
  // The thread holds a plain pointer: the record owns the thread, and a thread that held the
  // last reference would have to join itself.
  DriverThread* self = d.get();
  try {
    d->thread = std::jthread([this, self, game](std::stop_token stop) {
      {
        // Until the supervisor knows this thread, an exit() from it could not be told apart
        // from one on another thread.
        std::unique_lock lock(self->mu);
        self->cv.wait(lock, [self] { return self->published; });
      }
      platform::set_current_thread_name(DRIVER_THREAD_NAME);
      run_driver_loop(std::move(stop), game);
      std::lock_guard done_lock(self->mu);
      self->done = true;
      self->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    set_error(driver_error_, std::string("could not start the driver thread: ") + e.what());
    return;
  }
  d->id = d->thread.get_id();
  d->stop = d->thread.get_stop_source();
  {
    std::lock_guard state(state_mu_);
    driver_ = d;
  }
  {
    std::lock_guard published(d->mu);
    d->published = true;
  }
  d->cv.notify_all();
  // A driver that fails at once (no emulator, wrong game) never gets an overlay.
  if (!wait_for_driver(config_.settle)) start_crosshair();
}

bool Supervisor::stop_driver(std::optional<std::chrono::nanoseconds> timeout) {
  std::lock_guard lock(DRIVER_LOCK);
  const bool asked = request_stop();
  stop_crosshair();
  if (!asked) {
    forget_driver();
    return true;
  }
  // The point of the stop: the answer waits for the driver's own hand-back.
  if (!wait_for_driver(timeout.value_or(config_.stop_join))) return false;
  forget_driver();
  return true;
}

bool Supervisor::shutdown(std::chrono::nanoseconds timeout) {
  if (on_driver_thread()) return hand_back_on_driver_thread();
  std::lock_guard lock(DRIVER_LOCK);
  shutdown_latch_ = true;
  stop_crosshair();
  if (!driver_alive()) {
    forget_driver();
    return true;
  }
  say("[*] stopping the camera driver...");
  if (stop_driver(timeout)) return true;
  say("[!] the camera driver did not stop in time - PCSX2 may still have its");
  say("    camera handlers patched out. Load a save state (or reboot the game)");
  say("    to get the vanilla camera back.");
  return false;
}

// exit() called on the driver thread (by a library inside a frame): the run below never returns,
// so waiting for this thread would wait for itself. The run's armed hand-back runs here instead;
// the driver lock is not taken, as a stop on another thread may hold it while it waits for us.
bool Supervisor::hand_back_on_driver_thread() {
  shutdown_latch_ = true;
  stop_crosshair();
  say("[*] the process is ending on the camera driver's thread; handing the camera back there...");
  if (config_.hand_back_here) config_.hand_back_here();
  return true;
}

Reply Supervisor::api_driver(const Json& request) {
  std::string action = "toggle";
  if (auto it = request.find("action"); it != request.end()) {
    if (!it->is_string()) return error_reply(400, "action must be start, stop or toggle");
    action = it->get<std::string>();
  }
  if (action != "start" && action != "stop" && action != "toggle") {
    return error_reply(400, "action must be start, stop or toggle");
  }
  std::lock_guard lock(DRIVER_LOCK);
  const bool running = driver_alive();
  if (action == "toggle") action = running ? "stop" : "start";
  if (action == "start" && !running) start_driver();
  if (action == "stop" && running) stop_driver();
  Json body = Json::object();
  body["ok"] = true;
  const Json state = payload();
  for (const auto& [key, value] : state.items()) body[key] = value;
  return {200, std::move(body)};
}

// ---- the overlay child ----------------------------------------------------------------------

void Supervisor::start_crosshair() {
  if (crosshair_running()) return;
  try {
    const hx::settings::SnapshotPtr settings = settings_.load();
    if (!settings->get_bool("crosshair")) {
      ask_stray_overlay_to_quit(config_.overlay_port);
      return;
    }
    // An overlay left over from an earlier run gives the port up.
    ask_stray_overlay_to_quit(config_.overlay_port);
    platform::ChildProcess child = platform::ChildProcess::spawn(
        config_.overlay_exe, overlay_args(*settings), config_.overlay_exe.parent_path());
    std::lock_guard lock(state_mu_);
    crosshair_ = std::move(child);
    crosshair_error_.reset();
  } catch (const std::exception& e) {
    // The reticle is cosmetic: a failed overlay never costs the camera.
    set_error(crosshair_error_, reason_of(e, "the crosshair overlay could not start"));
  }
}

bool Supervisor::stop_crosshair() {
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(state_mu_);
    child.swap(crosshair_);
  }
  try {
    if (!child || !child->running()) {
      ask_stray_overlay_to_quit(config_.overlay_port);
      return true;
    }
    // A reticle left painted over the game with nothing driving it is the one failure the
    // player cannot clear without hunting the process down: terminate, then kill.
    child->terminate();
    if (!child->wait(config_.overlay_stop_wait)) {
      child->kill();
      child->wait(config_.overlay_stop_wait);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- the camera driver ----------------------------------------------------------------------

std::shared_ptr<hx::driver::Flight> Flights::begin(const std::string& game,
                                                   const std::filesystem::path& dir) {
  {
    std::lock_guard lock(mu_);
    latest_.reset();
  }
  auto flight = std::make_shared<hx::driver::Flight>(game);
  flight->keep_originals(dir);
  std::lock_guard lock(mu_);
  latest_ = flight;
  return flight;
}

std::shared_ptr<const hx::driver::Flight> Flights::latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

ReleaseMaps::ReleaseMaps(hx::pine::Link& link, const hx::settings::Store& settings)
    : link_(link), settings_(settings) {
  const hx::maps::MapLink map_link{link, [&settings] { return settings.base_dir(); }};
  file1_ = std::make_unique<hx::maps::f1::File1Map>(map_link);
  file2_ = std::make_unique<hx::maps::f2::File2Map>(map_link);
}

ReleaseMaps::~ReleaseMaps() = default;

hx::maps::Release* ReleaseMaps::for_game(std::string_view game) const {
  if (game == "file1") return file1_.get();
  if (game == "file2") return file2_.get();
  return nullptr;
}

std::unique_ptr<hx::maps::Release> ReleaseMaps::make_for_run(std::string_view game,
                                                             hx::Memory& memory, hx::Clock& clock,
                                                             hx::RoundPacer& pacer) const {
  const hx::settings::Store& settings = settings_;
  const hx::maps::MapLink map_link{link_, [&settings] { return settings.base_dir(); }, &memory,
                                   &clock, &pacer};
  if (game == "file1") return std::make_unique<hx::maps::f1::File1Map>(map_link);
  if (game == "file2") return std::make_unique<hx::maps::f2::File2Map>(map_link);
  return nullptr;
}

namespace {

// A run that ends with an error leaves its report by itself, under one name, so the newest
// failure replaces the one before and failed starts do not pile up files. Where it went, or why
// it could not be written, is a line of the driver's log, which the page shows.
void save_failed_run(const hx::driver::Flight& flight, const hx::settings::Store& settings,
                     hx::driver::Telemetry& telemetry) {
  const std::filesystem::path path =
      settings.base_dir() /
      (std::string(FAILED_RUN_REPORT) + std::string(hx::record::REPORT_EXTENSION));
  try {
    flight.write(path, settings, telemetry.log);
    telemetry.log.append("[!] a report of the failed run was written to " +
                         hx::datadir::utf8(path));
  } catch (const std::exception& e) {
    telemetry.log.append(std::string("[!] the failed run's report could not be written: ") +
                         e.what());
  }
}

}  // namespace

SupervisorConfig camera_supervisor_config(hx::settings::Store& settings,
                                          hx::driver::Telemetry& telemetry,
                                          hx::input::SystemDevices& devices, ReleaseMaps& releases,
                                          std::uint16_t overlay_port) {
  SupervisorConfig c;
  c.hand_back_here = hx::driver::hand_back_on_this_thread;
  c.overlay_port = overlay_port;
  c.body = [&settings, &telemetry, &devices, &releases, overlay_port](std::stop_token stop,
                                                                      const std::string& game) {
    if (releases.for_game(game) == nullptr) {
      throw std::runtime_error("this build has no camera driver for " + game);
    }
    hx::driver::RunOptions options(settings, telemetry, releases.link());
    options.stop = std::move(stop);
    options.crosshair_port = overlay_port;
    // Always on, so "Save a report" has the run to write. The originals are kept as they were
    // before the map reads them: they decide the start warning and the restores.
    const std::shared_ptr<hx::driver::Flight> flight =
        releases.flights().begin(game, settings.base_dir());
    hx::driver::WakingClock clock(options.stop);
    hx::driver::RecordedRun recorded(*flight, releases.link().memory(), clock, devices.input(),
                                     options);
    const std::unique_ptr<hx::maps::Release> map =
        releases.make_for_run(game, recorded.memory(), recorded.clock(), recorded.pacer());
    hx::driver::RecordedRelease recorded_game(*map, *flight);
    try {
      hx::driver::run(recorded_game, recorded.input(), options);
    } catch (const std::exception&) {
      save_failed_run(*flight, settings, telemetry);
      throw;  // the page shows the run's own error
    }
  };
  return c;
}

// ---- the installed supervisor and the process's exit hook ------------------------------------

namespace {

// The install the exit hook and the display-lost handler reach: both are C callbacks without a
// user pointer. Null while none lives, so a hook that runs after main returned does nothing.
std::atomic<SupervisorInstall*> g_installed{nullptr};
std::once_flag g_hooks_registered;

void exit_hook() {
  if (SupervisorInstall* installed = g_installed.load()) installed->at_exit();
}

// Called from inside the windowing library on whichever thread found the loss out.
void display_lost_hook() {
  if (SupervisorInstall* installed = g_installed.load()) installed->display_lost();
}

}  // namespace

SupervisorInstall::SupervisorInstall(Backend& backend, Supervisor& supervisor)
    : backend_(backend), supervisor_(supervisor) {
  std::call_once(g_hooks_registered, [] {
    // An exit() runs it while main's objects are alive and the driver thread can be joined.
    std::atexit(exit_hook);
    hx::input::set_display_lost_handler(display_lost_hook);
  });
  g_installed.store(this);
  backend_.set_driver_supervisor(&supervisor_);
  Supervisor* s = &supervisor_;
  backend_.add_route("POST", "/api/driver",
                     [s](const Json& request) { return s->api_driver(request); });
}

SupervisorInstall::~SupervisorInstall() {
  backend_.remove_route("POST", "/api/driver");
  backend_.set_driver_supervisor(nullptr);
  SupervisorInstall* self = this;
  g_installed.compare_exchange_strong(self, nullptr);
}

// Nothing may escape the hook and bury the driver's own report of what happened to the camera:
// a failure is told after it.
void SupervisorInstall::at_exit() noexcept {
  try {
    backend_.shutdown_driver();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[!] the camera driver's shutdown at exit failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[!] the camera driver's shutdown at exit failed\n");
  }
  backend_.devices().release_capture();
}

void SupervisorInstall::display_lost() noexcept { supervisor_.request_stop(); }

// ---- a backend program's objects --------------------------------------------------------------

namespace {

SupervisorConfig camera_config_adjusted(hx::settings::Store& settings,
                                        hx::driver::Telemetry& telemetry,
                                        hx::input::SystemDevices& devices, ReleaseMaps& releases,
                                        std::uint16_t overlay_port,
                                        const std::function<void(SupervisorConfig&)>& adjust) {
  SupervisorConfig config =
      camera_supervisor_config(settings, telemetry, devices, releases, overlay_port);
  if (adjust) adjust(config);
  return config;
}

// The store with its data folder chosen, before the maps load their originals from it.
const hx::settings::Store& in_folder(hx::settings::Store& settings,
                                     const std::filesystem::path& data_dir) {
  if (!data_dir.empty()) settings.set_base_dir(data_dir);
  return settings;
}

}  // namespace

BackendObjects::BackendObjects(std::uint16_t overlay_port,
                               const std::function<void(SupervisorConfig&)>& adjust,
                               const std::filesystem::path& data_dir)
    : telemetry(std::make_unique<hx::driver::Telemetry>()),
      link(hx::pine::Link::from_environment()),
      releases(link, in_folder(settings, data_dir)),
      probe(link),
      backend(settings, *telemetry, devices),
      supervisor(
          camera_config_adjusted(settings, *telemetry, devices, releases, overlay_port, adjust),
          settings, *telemetry),
      installed(backend, supervisor) {
  backend.set_status_probe(&probe);
  backend.set_release_maps(&releases);
}

}  // namespace hx::app
