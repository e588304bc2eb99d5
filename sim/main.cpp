// hx_sim: a stand-in PCSX2 that answers PINE from simulated memory, for tests and tools.
// Runs until Ctrl+C, SIGTERM or "quit"; control lines on stdin (and on --control) are
// answered on stdout.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sim/console.h"
#include "sim/sim.h"
#include "sim/stdin.h"

namespace {

// Parses the command line, boots the simulator, opens the PINE server and then feeds lines from
// stdin to the control object until a stop is asked for. Bad arguments and unknown releases end
// with exit code 2, a failure to listen with 1, a normal stop with 0. The signal handler and the
// main loop share only this flag, which the loop polls between waits of about 0.1 s. The simulator
// is built before the server, and shutdown ends the control server, the clock and the PINE server
// in that order.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag, because a signal handler may not take locks, allocate or print; the cleanup
// happens after the main loop has seen it.
extern "C" void on_stop_signal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: hx_sim --release file1|file2|none [--slot N] [--tcp] [--port N]\n"
               "              [--unix PATH] [--control PATH|tcp:PORT]\n"
               "  --slot N      PINE slot (default HX_PINE_SLOT, else 28011)\n"
               "  --tcp         listen on TCP 127.0.0.1 at the slot instead of the Unix socket\n"
               "  --port N      TCP port to listen on (implies --tcp; 0 = any free port)\n"
               "  --unix PATH   Unix socket to listen on (with --tcp: both)\n"
               "  --control X   also take control lines on a Unix socket or tcp:PORT\n"
               "  --paused      start with the frame clock paused (frames only by \"step\")\n");
}

struct Args {
  std::string release;
  std::optional<long> slot;
  bool tcp = false;
  std::optional<long> port;
  std::optional<std::string> unix_path;
  std::optional<std::string> control;
  bool paused = false;
};

// Accepts a whole decimal number from 0 to max. With "12x" strtol stops at the x, so *end is not
// the terminator and the text is refused; an empty text leaves end equal to text. A number too big
// for long comes back as LONG_MAX, which lies above the 65535 the callers pass.
std::optional<long> number(const char* text, long max) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return std::nullopt;
  return v;
}

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last fails its test below and ends in the final
    // else, so parse returns nothing and main prints the usage.
    const bool has_value = i + 1 < argc;
    if (arg == "--tcp") {
      a.tcp = true;
    } else if (arg == "--paused") {
      a.paused = true;
    } else if (arg == "--release" && has_value) {
      a.release = argv[++i];
    } else if (arg == "--slot" && has_value) {
      a.slot = number(argv[++i], 65535);
      if (!a.slot || *a.slot == 0) return std::nullopt;
    } else if (arg == "--port" && has_value) {
      a.port = number(argv[++i], 65535);
      if (!a.port) return std::nullopt;
      a.tcp = true;
    } else if (arg == "--unix" && has_value) {
      a.unix_path = argv[++i];
    } else if (arg == "--control" && has_value) {
      a.control = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (a.release.empty()) return std::nullopt;
  return a;
}

std::string describe(const hx::sim::Server& server) {
  std::string where;
  if (!server.socket_path().empty()) where = "unix:" + server.socket_path();
  if (server.port() != 0) {
    where += (where.empty() ? "" : " and ") + std::string("tcp:127.0.0.1:") +
             std::to_string(server.port());
  }
  return where;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Args> args = parse(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  hx::sim::GameInfo info;
  try {
    info = hx::sim::release_info(args->release);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "[!] %s\n", e.what());
    return 2;
  }

  const auto slot = static_cast<std::uint16_t>(args->slot.value_or(hx::sim::slot_from_env()));
  hx::sim::Options options;
  if (args->unix_path) options.unix_path = *args->unix_path;
  // An explicit port wins over the slot: "--slot 28012 --port 0" asks for any free port, "--slot
  // 28012 --tcp" for 28012.
  if (args->tcp) options.tcp_port = static_cast<std::uint16_t>(args->port.value_or(slot));
  if (!options.unix_path && !options.tcp_port) options = hx::sim::Options::pcsx2_default(slot);

  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);

  std::unique_ptr<hx::sim::Server> server;
  std::unique_ptr<hx::sim::Simulator> sim;
  std::unique_ptr<hx::sim::Control> control;
  std::unique_ptr<hx::sim::ControlServer> control_server;
  try {
    // The game is booted before the first client can connect.
    auto console = std::make_shared<hx::sim::Console>(info);
    sim = std::make_unique<hx::sim::Simulator>(console, args->release);
    sim->set_paused(args->paused);
    sim->start_clock();
    server = std::make_unique<hx::sim::Server>(options, console);
    control = std::make_unique<hx::sim::Control>(*server, sim.get());
    if (args->control) {
      control_server = std::make_unique<hx::sim::ControlServer>(
          *control, hx::sim::listen_control(*args->control));
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[!] hx_sim cannot listen: %s\n", e.what());
    return 1;
  }

  std::printf("[+] hx_sim %s (%s) listening on %s\n", args->release.c_str(),
              info.serial.empty() ? "no game" : info.serial.c_str(), describe(*server).c_str());
  if (args->control) std::printf("    control on %s\n", args->control->c_str());
  std::fflush(stdout);

  // Without stdin (a closed or redirected-empty input) the simulator keeps serving until a
  // signal or a "quit" on the control socket.
  bool input_open = true;
  std::string pending;
  while (g_stop == 0 && !control->quit_requested()) {
    if (!input_open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The short wait bounds how long a signal or a quit from the control socket goes unnoticed.
    const hx::sim::InputWait w = hx::sim::wait_stdin(0.1);
    if (w == hx::sim::InputWait::timeout) continue;
    char buf[4096];
    const std::size_t n = w == hx::sim::InputWait::ready ? hx::sim::read_stdin(buf) : 0;
    if (n == 0) {
      input_open = false;
      continue;
    }
    pending.append(buf, n);
    // One read may hold several lines or part of one: "a\nb\nc" runs a and b and keeps c in
    // pending until its newline arrives.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::printf("%s\n", control->run(line).c_str());
      // stdout is fully buffered on a pipe, so without the flush a tool waiting for the answer
      // would not see it yet.
      std::fflush(stdout);
    }
  }

  // The control server works through control, which uses both the simulator and the server, so it
  // goes before either of them is stopped.
  control_server.reset();
  sim->stop_clock();
  server->stop();
  std::printf("[*] hx_sim stopped\n");
  return 0;
}
