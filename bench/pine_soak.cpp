// Fault soak: the process-wide PINE client shared by a driver-like loop and a status probe,
// against the simulator while it misbehaves (close mid-reply, stall, short and oversized
// length, error result, busy after a dropped client). One fault is outstanding at a time; the
// driver injects the next one only after it has seen a transaction succeed again.
//
// Checks, and exits 1 when one fails: every injected fault reaches a caller as an error (or,
// for an error result to the probe's VERSION request, is answered by its STATUS fallback, as
// the status probe does against an emulator without a game), no error arrives without a fault,
// every read returns the data in memory (never another request's reply), the driver recovers after
// each fault, and no transaction outlives the client's time-out by more than a margin (a hang).
// Prints the counts and the longest transaction.
//
//   bench_pine_soak [--transactions N] [--timeout S] [--tcp] [--seed N]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "pine/client.h"
#include "sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using hx::pine::Pine;
using hx::pine::PineError;
using hx::sim::Fault;

constexpr std::uint32_t kPattern = 0x00400000;  // words read and checked
constexpr std::uint32_t kPatternWords = 64;
constexpr std::uint32_t kScratch = 0x00500000;  // the driver's own write-then-read word

constexpr int kDrainSteps = 50;

std::uint32_t pattern_word(std::uint32_t i) { return 0x9E3779B9u * (i + 1); }

struct Options {
  long transactions = 10000;
  double timeout = 0.25;
  bool tcp = false;
  unsigned seed = 1;
};

struct Soak {
  Soak(Pine& p, hx::sim::Server& s) : pine(p), server(s) {}

  Pine& pine;
  hx::sim::Server& server;

  std::atomic<long> transactions{0};
  std::atomic<long> outstanding{0};  // faults injected and not yet seen as an error
  std::atomic<long> injected{0};
  std::atomic<long> errors{0};
  std::atomic<long> probe_errors{0};
  std::atomic<long> recoveries{0};
  std::atomic<long> absorbed{0};  // error results the probe's STATUS fallback answered
  std::atomic<bool> probe_asking{false};
  std::atomic<long> violations{0};
  std::atomic<std::int64_t> longest_ns{0};
  std::atomic<bool> done{false};
  std::mutex report_mu;

  void violation(const std::string& what) {
    violations.fetch_add(1);
    std::lock_guard lock(report_mu);
    std::fprintf(stderr, "[!] %s\n", what.c_str());
  }

  // An error that came over the wire: it must answer an injected fault.
  void wire_error(const char* who, const char* what) {
    errors.fetch_add(1);
    if (outstanding.fetch_sub(1) <= 0) {
      outstanding.fetch_add(1);
      violation(std::string(who) + ": error without a fault: " + what);
    }
  }

  // Runs one transaction under the client's lock and times it from the moment the lock is
  // held, so waiting for the other thread does not count against the time-out.
  template <typename F>
  void timed(F&& f) {
    std::lock_guard hold(pine.lock());
    const auto start = Clock::now();
    struct Record {
      Soak& s;
      Clock::time_point start;
      ~Record() {
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        std::int64_t seen = s.longest_ns.load();
        while (ns > seen && !s.longest_ns.compare_exchange_weak(seen, ns)) {
        }
        s.transactions.fetch_add(1);
      }
    } record{*this, start};
    f();
  }

  void check_pattern(const std::vector<std::uint8_t>& bytes, std::uint32_t first_word) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const std::uint32_t got = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                static_cast<std::uint32_t>(bytes[i + 3]) << 24;
      if (got != pattern_word(first_word + static_cast<std::uint32_t>(i / 4))) {
        violation("a read returned data that is not in memory");
        return;
      }
    }
  }

  // One driver step; true when it succeeded.
  bool driver_step(std::mt19937& rng, std::uint32_t& counter) {
    try {
      if (!pine.connected()) {
        timed([&] { pine.connect(); });
        timed([&] { (void)pine.version(); });
        return true;
      }
      switch (rng() % 3) {
        case 0: {
          const std::uint32_t w = rng() % (kPatternWords - 6);
          std::vector<std::uint8_t> bytes;
          timed([&] { bytes = pine.read_bytes(kPattern + 4 * w, 24); });
          check_pattern(bytes, w);
          break;
        }
        case 1: {
          ++counter;
          timed([&] { pine.write_u32(kScratch, counter); });
          std::uint32_t back = 0;
          timed([&] { back = pine.read_u32(kScratch); });
          if (back != counter) violation("the driver's write did not read back");
          break;
        }
        default: {
          std::array<std::uint32_t, 8> addrs{};
          const std::uint32_t w = rng() % (kPatternWords - 8);
          for (std::uint32_t i = 0; i < 8; ++i) addrs[i] = kPattern + 4 * (w + i);
          std::vector<std::array<std::uint8_t, 4>> words;
          timed([&] { words = pine.read_words_many(addrs); });
          std::vector<std::uint8_t> flat;
          for (const auto& word : words) flat.insert(flat.end(), word.begin(), word.end());
          check_pattern(flat, w);
          break;
        }
      }
      return true;
    } catch (const PineError& e) {
      // "not connected": the other thread's transaction failed and closed the link.
      if (std::string_view(e.what()).find("not connected") == std::string_view::npos) {
        wire_error("driver", e.what());
      }
    } catch (const std::system_error& e) {
      wire_error("driver", e.what());
    }
    return false;
  }

  // Runs on the server thread for every message it answers. The probe holds the client's lock
  // across its request, so a message that arrives while it asks is the probe's.
  void on_message(const hx::sim::MessageEvent& ev) {
    if (ev.fault == Fault::error_result && probe_asking.load() && !ev.request.empty() &&
        ev.request[0] == hx::pine::MSG_VERSION) {
      absorbed.fetch_add(1);
      outstanding.fetch_sub(1);
    }
  }

  void inject(std::mt19937& rng) {
    constexpr std::array kFaults = {Fault::close_mid_reply, Fault::stall,
                                    Fault::short_length,    Fault::oversized_length,
                                    Fault::error_result,    Fault::busy};
    const Fault f = kFaults[rng() % kFaults.size()];
    if (f == Fault::busy) {
      // The emulator restarts and another client takes the socket: the dropped connection
      // fails one transaction, and the next connection is held unanswered once.
      server.clear_fault(Fault::busy);  // releases connections held by the last busy fault
      outstanding.fetch_add(2);
      injected.fetch_add(2);
      server.set_fault(Fault::busy, 1);
      server.drop_client();
    } else {
      outstanding.fetch_add(1);
      injected.fetch_add(1);
      server.set_fault(f, 1);
    }
  }

  void driver(unsigned seed, long total) {
    std::mt19937 rng(seed);
    std::uint32_t counter = 0;
    long until_fault = 20;
    bool failed_last = false;
    while (transactions.load() < total) {
      const bool ok = driver_step(rng, counter);
      if (ok && failed_last) recoveries.fetch_add(1);
      failed_last = !ok;
      if (ok && outstanding.load() == 0 && --until_fault <= 0) {
        inject(rng);
        until_fault = 10 + static_cast<long>(rng() % 40);
      }
    }
    // A fault injected by the last steps has not met a request yet: a few more steps let it
    // act (a busy fault needs two), so every injected fault is counted.
    for (int i = 0; i < kDrainSteps && outstanding.load() > 0; ++i) driver_step(rng, counter);
    done.store(true);
  }

  // The status probe: while the link is up, one version request under the lock, as
  // is_hooked() does; a failure closes the client.
  void probe() {
    while (!done.load()) {
      bool asked = false;
      bool ok = true;
      {
        std::lock_guard hold(pine.lock());
        if (pine.connected()) {
          asked = true;
          probe_asking.store(true);
          timed([&] { ok = hx::pine::is_hooked(); });
          probe_asking.store(false);
        }
      }
      if (asked && !ok) {
        probe_errors.fetch_add(1);
        wire_error("probe", "is_hooked() false");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--tcp") {
      o.tcp = true;
    } else if (a == "--transactions" && has_value) {
      o.transactions = std::max(1L, std::atol(argv[++i]));
    } else if (a == "--timeout" && has_value) {
      o.timeout = std::max(0.01, std::atof(argv[++i]));
    } else if (a == "--seed" && has_value) {
      o.seed = static_cast<unsigned>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: bench_pine_soak [--transactions N] [--timeout S] [--tcp] [--seed N]\n");
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::random_device rd;
  hx::sim::Options where =
      o.tcp ? hx::sim::Options::tcp(0)
            : hx::sim::Options::unix_socket(hx::net::temp_dir() + "/hx_pine_soak_" +
                                            std::to_string(rd()) + ".sock");
  hx::sim::Server server(where, std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
  for (std::uint32_t i = 0; i < kPatternWords; ++i) {
    server.console().write_u32(kPattern + 4 * i, pattern_word(i));
  }

  Pine& pine = hx::pine::client();
  pine.set_transport(o.tcp ? hx::pine::Transport::Tcp : hx::pine::Transport::Unix);
  if (o.tcp) {
    pine.set_slot(server.port());
  } else {
    pine.set_socket_path(server.socket_path());
  }
  pine.set_timeout(o.timeout);
  if (!hx::pine::hook()) {
    std::fprintf(stderr, "[!] cannot reach the simulator\n");
    return 1;
  }

  Soak soak(pine, server);
  server.set_message_hook([&soak](const hx::sim::MessageEvent& ev) { soak.on_message(ev); });
  const auto start = Clock::now();
  std::thread probe([&] { soak.probe(); });
  soak.driver(o.seed, o.transactions);
  probe.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.set_message_hook({});
  server.clear_faults();

  if (soak.outstanding.load() != 0) {
    soak.violation(std::to_string(soak.outstanding.load()) + " injected fault(s) never reported");
  }
  const double longest = static_cast<double>(soak.longest_ns.load()) / 1e9;
  // A transaction may overrun its deadline by a wait on the socket and by scheduling on a busy
  // machine; twice the time-out and half a second more is a hang.
  if (longest > 2 * o.timeout + 0.5) soak.violation("a transaction outlived the time-out");

  std::printf(
      "PINE fault soak over %s: %ld transactions in %.1f s, %ld faults injected, %ld errors "
      "reported (%ld by the probe), %ld answered by the probe's STATUS fallback, %ld recoveries, "
      "longest transaction %.3f s (time-out %.3f "
      "s), %ld violations\n",
      o.tcp ? "TCP" : "a Unix socket", soak.transactions.load(), seconds, soak.injected.load(),
      soak.errors.load(), soak.probe_errors.load(), soak.absorbed.load(), soak.recoveries.load(),
      longest, o.timeout, soak.violations.load());
  return soak.violations.load() == 0 ? 0 : 1;
}
