#include "server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "net/socket.h"
#include "server_api.h"
#include "server_driver.h"
#include "server_events.h"
#include "server_input.h"

using namespace std::chrono_literals;

namespace hx::app {
namespace {

// ---- small helpers ------------------------------------------------------------------------

std::string dump(const Json& value) {
  // Replacement instead of an exception: an OS message in a foreign code page must not turn an
  // answer into a failure.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Paths longer than this never name anything here; refusing them early also keeps the
// library's regular-expression route matching away from long inputs.
constexpr std::size_t MAX_PATH_BYTES = 1024;
// A chunked body beyond the cap is still read to its end (so the connection stays in step)
// but only up to this much; past it the connection is dropped.
constexpr std::size_t MAX_DRAIN_BYTES = 16 * MAX_BODY_BYTES;

const char* content_type_for(const std::filesystem::path& file) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  auto it = types.find(lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// True when `inner` is `root` or lies below it (both already canonical).
bool within(const std::filesystem::path& root, const std::filesystem::path& inner) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

// ---- the backend: routes and supervisor ------------------------------------------------------

struct Backend::RouteTable {
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mu;
  std::map<Key, RouteHandler> routes;
};

Backend::Backend(hx::settings::Store& settings, hx::driver::Telemetry& telemetry,
                 hx::input::SystemDevices& devices)
    : settings_(settings),
      telemetry_(telemetry),
      devices_(devices),
      routes_(std::make_unique<RouteTable>()) {
  using Handler = Reply (*)(Backend&, const Json&);
  const std::pair<RouteTable::Key, Handler> own[] = {
      {{"GET", "/api/status"}, api_status},
      {{"GET", "/api/layout"}, api_layout},
      {{"GET", "/api/config"}, api_get_config},
      {{"POST", "/api/config"}, api_post_config},
      {{"POST", "/api/config/reset"}, api_reset_config},
      {{"POST", "/api/game"}, api_game},
      {{"POST", "/api/report"}, api_report},
      {{"GET", "/api/devices"}, api_devices},
      {{"GET", "/api/bind"}, api_bind},
  };
  for (const auto& route : own) {
    const Handler handler = route.second;
    routes_->routes[route.first] = [this, handler](const Json& payload) {
      return handler(*this, payload);
    };
  }
}

Backend::~Backend() = default;

void Backend::add_route(std::string method, std::string path, RouteHandler handler) {
  std::lock_guard lock(routes_->mu);
  routes_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Backend::remove_route(const std::string& method, const std::string& path) {
  std::lock_guard lock(routes_->mu);
  routes_->routes.erase({method, path});
}

bool Backend::has_route(const std::string& method, const std::string& path) const {
  return find_route(method, path).has_value();
}

std::optional<RouteHandler> Backend::find_route(const std::string& method,
                                                const std::string& path) const {
  std::lock_guard lock(routes_->mu);
  auto it = routes_->routes.find({method, path});
  if (it == routes_->routes.end()) return std::nullopt;
  return it->second;
}

Reply error_reply(int status, std::string_view text) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = std::string(text);
  return {status, std::move(body)};
}

void Backend::set_driver_supervisor(DriverSupervisor* supervisor) { supervisor_.store(supervisor); }

void Backend::set_status_probe(StatusProbe* probe) { probe_.store(probe); }

void Backend::set_release_maps(const ReleaseMaps* maps) { release_maps_.store(maps); }

Json Backend::driver_payload() const {
  if (DriverSupervisor* s = supervisor_.load()) return s->payload();
  Json p = Json::object();
  p["driver_running"] = false;
  p["driver_error"] = nullptr;
  p["crosshair_running"] = false;
  p["crosshair_error"] = nullptr;
  return p;
}

bool Backend::run_while_driver_stopped(const std::function<void()>& fn) {
  if (DriverSupervisor* s = supervisor_.load()) return s->run_while_stopped(fn);
  fn();
  return true;
}

bool Backend::shutdown_driver(std::chrono::nanoseconds timeout) {
  if (DriverSupervisor* s = supervisor_.load()) return s->shutdown(timeout);
  return true;
}

std::filesystem::path default_web_root() { return hx::fs::executable_dir() / "app" / "web"; }

// ---- request handling ---------------------------------------------------------------------

namespace {

void send_json(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  // "Cache-Control: no-store" comes with the server's default headers on every response.
  res.set_content(dump(reply.body), "application/json");
}

// The request body as a JSON object; nullopt when it is not one. An empty body is {}.
std::optional<Json> read_json(const std::string& body) {
  if (body.empty()) return Json::object();
  try {
    Json value = Json::parse(body);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Runs the route for (method, path); false when no route takes it and the path is outside
// "/api/" (a GET then falls back to static files).
bool dispatch_route(const Backend& backend, const std::string& method, const std::string& path,
                    const Json& payload, httplib::Response& res) {
  std::optional<RouteHandler> handler = backend.find_route(method, path);
  if (!handler) {
    if (path.starts_with("/api/")) {
      send_json(res, error_reply(404, "no such endpoint"));
      return true;
    }
    return false;
  }
  try {
    send_json(res, (*handler)(payload));
  } catch (const std::exception& e) {
    send_json(res, error_reply(500, e.what()));
  } catch (...) {
    send_json(res, error_reply(500, "unknown error"));
  }
  return true;
}

// The file under `root` that `url_path` names, or nullopt when it names none or tries to
// leave the root (dot-dot segments, encoded or not, drive or stream syntax, backslashes,
// absolute paths, symbolic links pointing outside).
std::optional<std::filesystem::path> static_file(const std::filesystem::path& root,
                                                 const std::string& url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  std::string rel = url_path == "/" ? std::string("index.html") : url_path.substr(1);
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::stringstream segments(rel);
  for (std::string seg; std::getline(segments, seg, '/');) {
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    parts.push_back(seg);
  }
  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  std::filesystem::path candidate = canonical_root;
  for (const auto& p : parts) candidate /= std::filesystem::u8path(p);
  const std::filesystem::path resolved = std::filesystem::canonical(candidate, ec);
  if (ec || !within(canonical_root, resolved)) return std::nullopt;
  if (!std::filesystem::is_regular_file(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

void serve_static(const std::filesystem::path& root, const std::string& path,
                  httplib::Response& res) {
  std::optional<std::filesystem::path> file = static_file(root, path);
  std::string data;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.good() || in.eof()) {
      data = buf.str();
    } else {
      file.reset();
    }
  }
  if (!file) {
    send_json(res, error_reply(404, "file not found"));
    return;
  }
  res.status = 200;
  res.set_content(std::move(data), content_type_for(*file));
}

// Host header of a request meant for this server: the loopback address or "localhost" with
// the bound port. Anything else is a page reached under a foreign name (DNS rebinding).
bool host_allowed(const httplib::Request& req, const std::string& bound_host, int port) {
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = lower(req.get_header_value("Host"));
  const std::string suffix = ":" + std::to_string(port);
  for (const std::string& name :
       {std::string("127.0.0.1"), std::string("localhost"), lower(bound_host)}) {
    if (host == name + suffix) return true;
    if (port == 80 && host == name) return true;
  }
  return false;
}

// A POST from a browser names the page that sent it; only the page's own origin may write.
bool origin_allowed(const httplib::Request& req) {
  const std::size_t n = req.get_header_value_count("Origin");
  if (n == 0) return true;
  if (n > 1) return false;
  return lower(req.get_header_value("Origin")) == "http://" + lower(req.get_header_value("Host"));
}

// Browsers label every request with where it came from; the API answers only the page
// itself (and requests typed into the address bar).
bool fetch_site_allowed(const httplib::Request& req) {
  if (!req.has_header("Sec-Fetch-Site")) return true;
  const std::string site = lower(req.get_header_value("Sec-Fetch-Site"));
  return site == "same-origin" || site == "none";
}

// One connection's work. The library answers a request's own failures itself; nothing may
// escape a worker, so what comes out here anyway (a failure while it wrote an answer) is told.
void serve_connection(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[!] a connection to the backend failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[!] a connection to the backend failed\n");
  }
}

class ThreadPerRequest final : public httplib::TaskQueue {
 public:
  ~ThreadPerRequest() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reap_locked();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back(Worker{std::jthread([task, done] {
                                  serve_connection(*task);
                                  done->store(true);
                                }),
                                done});
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accept thread rather than drop it.
      serve_connection(*task);
    }
  }

  void shutdown() override {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.swap(workers_);
    }
    for (auto& w : all) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

 private:
  // A jthread: a worker the list still holds when it goes is joined, never left running on a
  // connection of a server that is gone.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Worker> workers_;
};

bool is_token_method(const std::string& m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isupper(c) != 0 || c == '-' || c == '_';
  });
}

}  // namespace

// ---- ModServer ------------------------------------------------------------------------------

// The library's server, with its one-request entry open to answer_bytes().
class HttpEngine : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

// A connection held in memory: reads come from the request's bytes, writes collect the answer.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, input_.size());
    std::copy_n(input_.data(), n, ptr);
    input_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string take_output() { return std::move(output_); }

 private:
  std::string_view input_;
  std::string output_;
};

ModServer::ModServer(Backend& backend, const std::string& host, int port,
                     std::filesystem::path web_root)
    : backend_(backend),
      host_(host),
      web_root_(std::move(web_root)),
      http_(std::make_unique<HttpEngine>()) {
  httplib::Server& s = *http_;
  s.new_task_queue = [] { return new ThreadPerRequest; };
  // Replacing the library's default options drops SO_REUSEADDR / SO_REUSEPORT: a port that
  // another socket holds must fail to bind, or two launchers would share one port.
  s.set_socket_options(
      [this](socket_t sock) { listen_handle_ = static_cast<std::intptr_t>(sock); });
  s.set_default_headers({{"Cache-Control", "no-store"}});
  s.set_payload_max_length(MAX_BODY_BYTES);
  // Idle keep-alive connections each hold a worker; a short idle time keeps stop() quick.
  s.set_keep_alive_timeout(1);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() > MAX_PATH_BYTES) {
      send_json(res, error_reply(414, "request path too long"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Requests that may carry a body go through the content handlers below, which read it
    // first so that the connection stays in step whatever the answer.
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
      handle(req, res, nullptr, true);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string body;
    std::size_t seen = 0;
    auto sink = [&](const char* data, std::size_t n) {
      seen += n;
      if (seen > MAX_BODY_BYTES) return seen <= MAX_DRAIN_BYTES;
      body.append(data, n);
      return true;
    };
    bool ok = true;
    if (!req.has_header("Content-Length") &&
        !httplib::detail::is_chunked_transfer_encoding(req.headers)) {
      // No length and no chunks: no body. (The library would otherwise read until the
      // client closes, which a client waiting for its answer never does.)
    } else if (req.is_multipart_form_data()) {
      // Form uploads are never a JSON object; read them to the end and refuse them.
      ok = reader([](const httplib::MultipartFormData&) { return true; }, sink);
      body = "-";
    } else {
      ok = reader(sink);
    }
    if (seen > MAX_BODY_BYTES || res.status == 413) {
      send_json(res, error_reply(413, "request body too large"));
      return;
    }
    handle(req, res, &body, ok);
  };
  const char* any = "[\\s\\S]*";
  s.Post(any, with_body);
  s.Put(any, with_body);
  s.Patch(any, with_body);
  s.Delete(any, with_body);

  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // The library refuses methods it does not know while parsing the request line; those
        // are unsupported methods, not malformed requests.
        if (res.status == 400 && is_token_method(req.method) && req.method != "GET" &&
            req.method != "POST" && req.method != "HEAD") {
          res.status = 501;
        }
        std::string text = "bad request";
        switch (res.status) {
          case 404:
            text = "not found";
            break;
          case 413:
            text = "request body too large";
            break;
          case 414:
            text = "request line too long";
            break;
          case 501:
            text = "unsupported method";
            break;
          default:
            if (res.status >= 500) text = "server error";
            break;
        }
        send_json(res, error_reply(res.status, text));
        return httplib::Server::HandlerResponse::Handled;
      }));

  int bound = -1;
  if (port == 0) {
    bound = s.bind_to_any_port(host);
  } else if (s.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    const std::error_code ec = platform::last_socket_error();
    listen_handle_ = -1;  // the library closed the socket it could not bind
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::address_in_use),
                            "cannot bind " + host + ":" + std::to_string(port));
  }
  port_ = bound;
}

ModServer::~ModServer() { close(); }

void ModServer::handle(const httplib::Request& req, httplib::Response& res, const std::string* body,
                       bool body_ok) {
  if (!host_allowed(req, host_, port_)) {
    send_json(res, error_reply(403, "host not allowed"));
    return;
  }
  const bool api = req.path.starts_with("/api/");
  if (api && !fetch_site_allowed(req)) {
    send_json(res, error_reply(403, "cross-site request refused"));
    return;
  }
  if (req.method == "GET" && req.path == DRIVER_EVENTS_PATH) {
    // An EventSource names the page that opened it, as a POST does.
    if (!origin_allowed(req)) {
      send_json(res, error_reply(403, "origin not allowed"));
      return;
    }
    open_driver_events(req, res, backend_.telemetry(), streams_stopping_, open_streams_);
    return;
  }
  if (req.method == "GET") {
    if (!dispatch_route(backend_, "GET", req.path, Json::object(), res))
      serve_static(web_root_, req.path, res);
    return;
  }
  if (req.method == "HEAD") {
    serve_static(web_root_, req.path, res);
    return;
  }
  if (req.method != "POST") {
    send_json(res, error_reply(501, "unsupported method"));
    return;
  }
  if (!origin_allowed(req)) {
    send_json(res, error_reply(403, "origin not allowed"));
    return;
  }
  std::optional<Json> payload;
  if (body_ok && body != nullptr) payload = read_json(*body);
  if (!payload) {
    send_json(res, error_reply(400, "body must be a JSON object"));
    return;
  }
  if (!dispatch_route(backend_, "POST", req.path, *payload, res)) {
    send_json(res, error_reply(404, "no such endpoint"));
  }
}

std::string ModServer::answer_bytes(std::string_view request) {
  MemoryStream connection(request);
  bool connection_closed = false;
  static_cast<HttpEngine&>(*http_).process_request(connection, /*close_connection=*/true,
                                                   connection_closed, nullptr);
  return connection.take_output();
}

void ModServer::serve_forever() {
  {
    std::lock_guard lock(mu_);
    if (stop_requested_ || closed_ || state_ != State::Bound) return;
    state_ = State::Serving;
  }
  http_->listen_after_bind();
  {
    std::lock_guard lock(mu_);
    state_ = State::Done;
    listen_handle_ = -1;  // the accept loop closes the socket on its way out
  }
  cv_.notify_all();
}

void ModServer::stop() {
  // Open event streams end at their next sample, so the workers they hold can be joined.
  streams_stopping_->store(true);
  std::unique_lock lock(mu_);
  stop_requested_ = true;
  if (state_ != State::Serving) return;
  // The library marks itself running only once its accept loop has begun, and its stop() does
  // nothing before that; wait for the mark so the request cannot be lost.
  while (state_ == State::Serving && !http_->is_running()) {
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
  if (state_ == State::Serving && !stop_sent_) {
    stop_sent_ = true;
    http_->stop();
  }
  cv_.wait(lock, [this] { return state_ == State::Done; });
}

void ModServer::close() {
  stop();
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (state_ == State::Bound && listen_handle_ != -1) {
    // Never served: the library keeps the bound socket until its accept loop ends, which
    // will not happen now, so release it here.
    hx::net::Socket owned(static_cast<hx::net::NativeHandle>(listen_handle_));
  }
  listen_handle_ = -1;
}

std::unique_ptr<ModServer> start_server(Backend& backend, int port, const std::string& host) {
  auto server = std::make_unique<ModServer>(backend, host, port, default_web_root());
  std::printf("[+] Corvane backend on http://%s:%d\n", server->host().c_str(), server->port());
  std::fflush(stdout);
  return server;
}

// ---- the backend's own entry ----------------------------------------------------------------

int serve_main(int argc, char** argv) {
  int port = 8080;
  if (argc > 1) {
    std::optional<int> parsed = parse_port(argv[1]);
    if (!parsed) {
      std::fprintf(stderr, "[!] the port must be an integer from 0 to 65535 (got '%s')\n", argv[1]);
      return 2;
    }
    port = *parsed;
  }
  platform::InterruptHandlers interrupts;
  BackendObjects objects;
  Backend& backend = objects.backend;
  std::unique_ptr<ModServer> server;
  try {
    server = start_server(backend, port);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[!] could not bind port %d: %s\n", port, e.what());
    return 1;
  }
  // Watches for Ctrl-C until the server has ended; a jthread, so that it is stopped and joined
  // before the server it stops goes, however serve_forever() ends.
  std::jthread watcher([&](std::stop_token served) {
    while (!served.stop_requested()) {
      if (platform::wait_for_interrupt(250ms)) {
        std::printf("\n[*] Shutting down server...\n");
        std::fflush(stdout);
        // The camera first: stopping the server waits for every open event stream.
        backend.shutdown_driver();
        server->stop();
        return;
      }
    }
  });
  server->serve_forever();
  watcher.request_stop();
  watcher.join();
  backend.shutdown_driver();
  server->close();
  platform::notify_shutdown_complete();
  return 0;
}

std::optional<int> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace hx::app
