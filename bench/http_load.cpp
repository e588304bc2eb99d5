// The backend under load, in two phases.
//
// 1. Busy: while the camera driver runs against the console simulator (started and stopped
//    through "/api/driver"), many clients at once, each polling "/api/status" and posting
//    settings (its own key). Every request must answer 200, afterwards the settings file must
//    hold, for each key, the last value written to it, the driver must have kept writing the
//    camera throughout and must stop cleanly.
// 2. Idle flood: thousands of connections opened and left silent. While they are held, a
//    status request's time, the process's thread count and its resident memory are printed
//    against the figures measured when the backend was written (50 threads, 6 MB, status in
//    10 ms) as ratios. The status request must be answered while they are held, and again once
//    they are closed.
//
// Exits 1 when a request of the busy phase failed, a setting was lost, the driver stopped or
// failed, or a status request of the flood went unanswered; the flood's time, threads and memory
// are printed for comparison. Linux only for the thread and memory figures (/proc/self/status).
// Needs a descriptor limit above twice the idle connections (scripts/test.sh raises it).
//
//   bench_http_load [--clients N] [--rounds N] [--idle N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/socket.h"
#include "pine/client.h"
#include "scratch_dir.h"
#include "server.h"
#include "server_driver.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/sim.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the backend as first written: the baseline of the idle flood.
constexpr double kBaseThreads = 50;
constexpr double kBaseRssMb = 6;
constexpr double kBaseStatusMs = 10;

// The settings keys the clients write: every key whose default is a real number, one key per
// client, so that "the last write of each key" is well defined while the writes overlap.
std::vector<std::pair<std::string, double>> real_keys() {
  std::vector<std::pair<std::string, double>> keys;
  const nlohmann::json defaults = nlohmann::json::parse(hx::settings::defaults_text());
  for (const auto& [key, value] : defaults.items()) {
    if (value.is_number_float()) keys.emplace_back(key, value.get<double>());
  }
  return keys;
}

// The value a client writes in round r: its key's default and a step off it, alternating, so
// a write lost behind an older one leaves a value other than the last.
double value_for(double base, int round) { return round % 2 ? base + 0.001 : base; }

struct Reply {
  int status = 0;
  std::string body;
};

Reply http_exchange(int port, const std::string& request) {
  hx::net::Socket s = hx::net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 10s);
  s.set_timeout(30s);
  s.send_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::string raw;
  std::uint8_t buf[16384];
  for (std::size_t n; (n = s.recv_some(buf)) != 0;) raw.append(reinterpret_cast<char*>(buf), n);
  Reply r;
  if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) r.status = std::atoi(raw.c_str() + 9);
  const std::size_t body = raw.find("\r\n\r\n");
  if (body != std::string::npos) r.body = raw.substr(body + 4);
  return r;
}

std::string get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

std::string post(int port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// "Threads:" and "VmRSS:" (kB) of this process; 0 where /proc is missing.
std::pair<long, long> threads_and_rss_kb() {
  std::ifstream in("/proc/self/status");
  long threads = 0, rss = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name == "Threads:") words >> threads;
    if (name == "VmRSS:") words >> rss;
  }
  return {threads, rss};
}

struct Options {
  int clients = 16;
  int rounds = 40;
  int idle = 3000;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--clients") {
      o.clients = v;
    } else if (a == "--rounds") {
      o.rounds = v;
    } else if (a == "--idle") {
      o.idle = v;
    } else {
      std::fprintf(stderr, "usage: bench_http_load [--clients N] [--rounds N] [--idle N]\n");
      std::exit(2);
    }
  }
  return o;
}

// The server's folders in a scratch folder of the run's own: a page to serve and the data
// folder.
class Scratch {
 public:
  Scratch() {
    std::filesystem::create_directories(dir_.path() / "web");
    std::filesystem::create_directories(dir_.path() / "base");
    std::ofstream(dir_.path() / "web" / "index.html") << "<title>page</title>";
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  hx::test::ScratchDir dir_{"hx-http-load-"};
};

// "/api/driver" with `action`; the answer's body, or null when the request failed.
nlohmann::json drive(int port, const std::string& action) {
  const Reply r = http_exchange(port, post(port, "/api/driver", "{\"action\":\"" + action + "\"}"));
  if (r.status != 200) return nullptr;
  return nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
}

bool driver_running(int port) {
  const Reply r = http_exchange(port, get(port, "/api/status"));
  const nlohmann::json s = nlohmann::json::parse(r.body, nullptr, false);
  return r.status == 200 && s.is_object() && s.value("driver_running", false);
}

// Starts the driver and waits (bounded) for its first camera writes. Returns whether it runs.
bool start_driver(int port, hx::sim::Console& console) {
  const nlohmann::json started = drive(port, "start");
  if (!started.is_object() || !started.value("driver_running", false)) {
    std::fprintf(stderr, "[!] the driver did not start: %s\n", started.dump().c_str());
    return false;
  }
  const std::uint64_t before = console.counters().bytes_written;
  for (int i = 0; i < 500 && console.counters().bytes_written == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return console.counters().bytes_written != before;
}

// Phase 1. Returns the number of failures.
long busy_phase(int port, const Options& o, const hx::settings::Store& settings) {
  const auto keys = real_keys();
  const int clients = std::min<int>(o.clients, static_cast<int>(keys.size()));
  std::atomic<long> requests{0}, failures{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const auto& [key, base] = keys[static_cast<std::size_t>(c)];
      for (int r = 0; r < o.rounds; ++r) {
        try {
          requests.fetch_add(2);
          if (http_exchange(port, get(port, "/api/status")).status != 200) failures.fetch_add(1);
          const std::string body = nlohmann::json{{key, value_for(base, r)}}.dump();
          const Reply reply = http_exchange(port, post(port, "/api/config", body));
          if (reply.status != 200) {
            failures.fetch_add(1);
            std::fprintf(stderr, "[!] POST %s answered %d %s\n", body.c_str(), reply.status,
                         reply.body.c_str());
          }
        } catch (const std::system_error& e) {
          failures.fetch_add(1);
          std::fprintf(stderr, "[!] request failed: %s\n", e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const nlohmann::json saved =
      nlohmann::json::parse(hx::settings::read_settings_text(settings, /*raw=*/true));
  long lost = 0;
  for (int c = 0; c < clients; ++c) {
    const auto& [key, base] = keys[static_cast<std::size_t>(c)];
    const double want = value_for(base, o.rounds - 1);
    const bool kept = saved.contains(key) && saved[key].is_number() &&
                      std::abs(saved[key].get<double>() - want) < 1e-9;
    if (!kept) {
      ++lost;
      std::fprintf(stderr, "[!] %s: the file holds %s, the last write was %g\n", key.c_str(),
                   saved.contains(key) ? saved[key].dump().c_str() : "nothing", want);
    }
  }
  std::printf("busy: %d clients, %ld requests in %.1f s, %ld failed, %ld of %d settings lost\n",
              clients, requests.load(), seconds, failures.load(), lost, clients);
  return failures.load() + lost;
}

// Phase 1 with the driver running against the console simulator, which is gone again
// afterwards (the flood then measures the backend alone). Returns the number of failures.
long busy_phase_while_driving(int port, const Options& o, hx::app::BackendObjects& objects) {
  const hx::settings::Store& settings = objects.settings;
  // The emulator: the console simulator running File 1 on a loopback port, its clock ticking.
  hx::sim::Server emulator(hx::sim::Options::tcp(0),
                           std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  hx::sim::Simulator game(emulator.shared_console(), "file1");
  game.start_clock(60.0);
  hx::pine::Pine& pine = objects.link.pine();
  pine.set_transport(hx::pine::Transport::Tcp);
  pine.set_host("127.0.0.1");
  pine.set_slot(emulator.port());

  long failures = 0;
  if (http_exchange(port, post(port, "/api/config", R"({"crosshair":false})")).status != 200 ||
      !start_driver(port, emulator.console())) {
    ++failures;
  }
  const std::uint64_t written_before = emulator.console().counters().bytes_written;
  failures += busy_phase(port, o, settings);
  const std::uint64_t written = emulator.console().counters().bytes_written - written_before;
  const bool still_running = driver_running(port);
  const nlohmann::json stopped = drive(port, "stop");
  const bool clean_stop = stopped.is_object() && !stopped.value("driver_running", true) &&
                          stopped.value("driver_error", nlohmann::json()).is_null();
  std::printf("driver: %s through the busy phase (%llu bytes written to the console), %s\n",
              still_running ? "running" : "NOT RUNNING", static_cast<unsigned long long>(written),
              clean_stop ? "stopped cleanly" : ("stop FAILED: " + stopped.dump()).c_str());
  if (!still_running || written == 0 || !clean_stop) ++failures;
  game.stop_clock();
  pine.close();
  return failures;
}

// Phase 2. Returns the number of failures.
long idle_phase(int port, const Options& o) {
  std::vector<hx::net::Socket> idle;
  idle.reserve(static_cast<std::size_t>(o.idle));
  long refused = 0;
  for (int i = 0; i < o.idle; ++i) {
    try {
      idle.push_back(hx::net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 10s));
    } catch (const std::system_error&) {
      ++refused;
    }
  }
  // Let the backend settle with every connection open: idle ones it has given up on are
  // closed on its side.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto [threads, rss_kb] = threads_and_rss_kb();
  const auto start = Clock::now();
  long failures = 0;  // the status request during the flood
  try {
    if (http_exchange(port, get(port, "/api/status")).status != 200) ++failures;
  } catch (const std::system_error& e) {
    ++failures;
    std::fprintf(stderr, "[!] status request during the flood failed: %s\n", e.what());
  }
  const double status_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double rss_mb = static_cast<double>(rss_kb) / 1024.0;
  std::printf(
      "idle flood: %zu connections held (%ld not opened); status %s in %.1f ms (%.2f x %g "
      "ms); %ld threads (%.2f x %g); %.1f MB resident (%.2f x %g MB)\n",
      idle.size(), refused, failures ? "NOT ANSWERED" : "answered", status_ms,
      status_ms / kBaseStatusMs, kBaseStatusMs, threads,
      static_cast<double>(threads) / kBaseThreads, kBaseThreads, rss_mb, rss_mb / kBaseRssMb,
      kBaseRssMb);
  // The time, threads and memory above are figures to compare; what must hold is that the
  // status request was answered during the flood and that the backend is still there once the
  // flood lets go.
  idle.clear();
  long down = 0;
  try {
    if (http_exchange(port, get(port, "/api/status")).status != 200) ++down;
  } catch (const std::system_error& e) {
    ++down;
    std::fprintf(stderr, "[!] status request after the flood failed: %s\n", e.what());
  }
  std::printf("after the flood: status %s\n", down ? "FAILED" : "answered");
  return failures + down;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Scratch scratch;
  // The driver's aim datagrams go to a port of this process's own; no overlay is started. The
  // settings and the maps' originals live in the scratch folder.
  const hx::net::Datagram overlay_port = hx::net::Datagram::bind("127.0.0.1", 0);
  hx::app::BackendObjects objects(overlay_port.port(), {}, scratch.path() / "base");

  auto server =
      std::make_unique<hx::app::ModServer>(objects.backend, "127.0.0.1", 0, scratch.path() / "web");
  std::thread loop([&] { server->serve_forever(); });
  const int port = server->port();

  long failures = busy_phase_while_driving(port, o, objects);
  if (const long flood = idle_phase(port, o); flood != 0) {
    std::fprintf(stderr, "[!] the backend left a status request unanswered in the flood\n");
    failures += flood;
  }

  server->stop();
  loop.join();
  server->close();
  return failures == 0 ? 0 : 1;
}
