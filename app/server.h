// The launcher's HTTP backend: a loopback-only server for the settings page's static files and
// its JSON API. The launcher binds it and runs its accept loop on a background thread; every
// connection is handled on a worker thread of its own, so a five-second bind capture never
// holds up the page's status polling. What the routes work on is a Backend that the program's
// main builds over its settings store, telemetry and devices, with the status probe and the
// releases' maps registered; other modules add their routes to it.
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
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace hx::settings {
class Store;
}
namespace hx::driver {
struct Telemetry;
}
namespace hx::input {
class SystemDevices;
}

namespace hx::app {

class StatusProbe;
class ReleaseMaps;

using Json = nlohmann::ordered_json;

// What a route answers: an HTTP status and a JSON value sent as the body.
struct Reply {
  int status = 200;
  Json body;
};

// A route handler gets the request's JSON object ({} for GET) and answers a Reply. An
// exception escaping it becomes a 500 answer carrying the exception's message.
using RouteHandler = std::function<Reply(const Json& payload)>;

// {"ok": false, "error": text} with the given status.
Reply error_reply(int status, std::string_view text);

// What the backend needs from the camera driver's supervisor. Until one is installed the
// backend behaves as a build without a driver: nothing runs, nothing needs stopping.
class DriverSupervisor {
 public:
  virtual ~DriverSupervisor() = default;
  // "driver_running", "driver_error", "crosshair_running", "crosshair_error".
  virtual Json payload() = 0;
  // Runs `fn` under the driver lock while no driver runs; false (and `fn` not run) while one
  // does. The game switch goes through here so that a start and a switch never interleave.
  virtual bool run_while_stopped(const std::function<void()>& fn) = 0;
  // Stops the driver for good and waits up to the time-out for its hand-back; true once down.
  virtual bool shutdown(std::chrono::nanoseconds timeout) = 0;
};

// What the backend's routes work on: the program's settings store, the driver's telemetry and
// the platform's devices (built by main, outliving the backend), the route table with the
// backend's own routes, and the driver's supervisor once one is set. Safe to use from any
// thread.
class Backend {
 public:
  Backend(hx::settings::Store& settings, hx::driver::Telemetry& telemetry,
          hx::input::SystemDevices& devices);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  hx::settings::Store& settings() const { return settings_; }
  hx::driver::Telemetry& telemetry() const { return telemetry_; }
  hx::input::SystemDevices& devices() const { return devices_; }

  // Adds or replaces the handler for (method, path); method is "GET" or "POST".
  void add_route(std::string method, std::string path, RouteHandler handler);
  // Removes a route (used by tests that install throw-away routes).
  void remove_route(const std::string& method, const std::string& path);
  bool has_route(const std::string& method, const std::string& path) const;
  std::optional<RouteHandler> find_route(const std::string& method, const std::string& path) const;

  // Sets the supervisor (nullptr removes it). It must outlive every request.
  void set_driver_supervisor(DriverSupervisor* supervisor);
  // The driver payload, or the not-running payload without a supervisor.
  Json driver_payload() const;
  // Runs `fn` unless a driver runs (then false); see DriverSupervisor::run_while_stopped.
  bool run_while_driver_stopped(const std::function<void()>& fn);
  // The launcher's and the backend entry's shutdown step; true when no driver is left running.
  bool shutdown_driver(std::chrono::nanoseconds timeout = std::chrono::seconds(8));

  // What "/api/status" asks the emulator through (nullptr removes it; without one the status
  // tells the emulator as not there), and the maps whose lacking roles it lists (without them,
  // none). Both must outlive every request.
  void set_status_probe(StatusProbe* probe);
  StatusProbe* status_probe() const { return probe_.load(); }
  void set_release_maps(const ReleaseMaps* maps);
  const ReleaseMaps* release_maps() const { return release_maps_.load(); }

  // Held across a settings read-modify-write and a game switch: two posts that overlap would
  // otherwise both read the old file and the later write would drop the earlier one's keys, and
  // a switch between a read and its write would carry one release's settings into the other's
  // file.
  std::mutex& settings_update_mutex() { return settings_update_mu_; }
  // One bind capture at a time: the probe's baseline serves the whole program.
  std::mutex& bind_mutex() { return bind_mu_; }

 private:
  struct RouteTable;

  hx::settings::Store& settings_;
  hx::driver::Telemetry& telemetry_;
  hx::input::SystemDevices& devices_;
  std::unique_ptr<RouteTable> routes_;
  std::atomic<DriverSupervisor*> supervisor_{nullptr};
  std::atomic<StatusProbe*> probe_{nullptr};
  std::atomic<const ReleaseMaps*> release_maps_{nullptr};
  std::mutex settings_update_mu_;
  std::mutex bind_mu_;
};

// Largest request body accepted; a larger one answers 413.
inline constexpr std::size_t MAX_BODY_BYTES = 1 << 20;

// The folder holding the page, "app/web" beside the executable.
std::filesystem::path default_web_root();

// The multi-threaded HTTP server. Binding happens in the constructor; serve_forever() runs the
// accept loop on the calling thread until stop().
class ModServer {
 public:
  // Binds host:port (0 = the system picks) without any address-reuse option, so a port held
  // by another socket fails. Throws std::system_error when the port cannot be bound. The
  // backend must outlive the server.
  ModServer(Backend& backend, const std::string& host, int port, std::filesystem::path web_root);
  ~ModServer();
  ModServer(const ModServer&) = delete;
  ModServer& operator=(const ModServer&) = delete;

  const std::string& host() const { return host_; }
  // The port actually bound.
  int port() const { return port_; }
  const std::filesystem::path& web_root() const { return web_root_; }

  // Accepts and serves until stop(); returns at once when stop() came first.
  void serve_forever();
  // Ends the accept loop and waits until serve_forever() has left it and every worker thread
  // has finished. Safe to call from any thread, more than once, and before serving began.
  void stop();
  // Releases the listening socket (stop() first when serving).
  void close();
  // Runs one request, given as the bytes a client would send, through the same parser, checks
  // and routes as a connection, and returns the bytes the server would send back. Lets the
  // fuzzer drive the request path without a socket per input.
  std::string answer_bytes(std::string_view request);
  // Driver event streams this server has open now.
  int open_event_streams() const { return open_streams_->load(); }

 private:
  enum class State { Bound, Serving, Done };
  void handle(const httplib::Request& req, httplib::Response& res, const std::string* body,
              bool body_ok);

  Backend& backend_;
  std::string host_;
  int port_ = 0;
  std::filesystem::path web_root_;
  std::unique_ptr<httplib::Server> http_;
  std::intptr_t listen_handle_ = -1;  // the bound socket until the accept loop owns it
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Bound;
  bool stop_requested_ = false;
  bool stop_sent_ = false;
  bool closed_ = false;
  std::shared_ptr<std::atomic<bool>> streams_stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> open_streams_ = std::make_shared<std::atomic<int>>(0);
};

// Binds the backend on host:port, prints "[+] Corvane backend on http://host:port" and returns
// it without serving. Throws std::system_error when the port cannot be bound.
std::unique_ptr<ModServer> start_server(Backend& backend, int port = 8080,
                                        const std::string& host = "127.0.0.1");

// A port number from 0 to 65535 written in decimal digits only; nullopt for anything else.
std::optional<int> parse_port(std::string_view text);

// The backend run on its own without a window: optional port argument (default 8080), serves
// on the calling thread until Ctrl+C, then shuts the driver down. Returns the exit status.
int serve_main(int argc, char** argv);

// ---- settings API ---------------------------------------------------------------------------
// Exposed for the tests; the routes are the only other callers.

// The default of a posted key: its own, or for an "aim_"/"alt_" rig twin that of the rig key
// it mirrors; nullopt when it has none.
std::optional<nlohmann::json> default_for(std::string_view key);

// A value converted to the type of `default_value`, or the reason it was refused.
struct Coerced {
  std::optional<nlohmann::json> value;
  std::string reason;
};
Coerced coerce(const nlohmann::json& value, const nlohmann::json& default_value);

// A posted object checked key by key in request order; `error` holds the first rejection and
// `values` is then incomplete.
struct Validated {
  nlohmann::json values = nlohmann::json::object();
  std::optional<std::string> error;
};
Validated validate_config(const Json& payload);

// Defaults overlaid with the selected release's overrides.
nlohmann::json merged_config(const hx::settings::Store& settings);

// The editable layout file's name in the settings base directory.
inline constexpr std::string_view LAYOUT_FILE_NAME = "launcher_ui.json";

}  // namespace hx::app
