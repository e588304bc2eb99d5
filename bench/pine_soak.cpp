// Fault soak: one PINE link shared by a driver-like loop and a status probe,
// against the simulator while it misbehaves (close mid-reply, stall, short and oversized
// length, error result, busy after a dropped client). One fault is outstanding at a time, set
// while the client's lock is held and its connection is in step, so the transaction it meets
// is the next one that reaches the simulator (two for a busy emulator: the one on the dropped
// connection and the one on the next, held connection).
//
// Checks, and exits 1 when one fails; none of them depends on how fast the machine is:
// - the transaction that meets a fault fails (an error result to the probe's VERSION request
//   excepted: its STATUS fallback answers it, as the status probe does against an emulator
//   without a game);
// - every other transaction succeeds, or gives up at the client's time-out: a machine slower
//   than the time-out makes a transaction late (counted and printed), never one that fails
//   in another way;
// - every read returns the data in memory (never another request's reply);
// - faults were injected, every one met a transaction, and the driver succeeded again after
//   the last;
// - no transaction hangs: one still running HANG_TIMEOUTS time-outs plus HANG_MARGIN_S
//   seconds after it began ends the run at once.
// Prints the counts and the longest transaction.
//
//   bench_pine_soak [--transactions N] [--timeout S] [--tcp] [--seed N]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "pine/client.h"
#include "pine/link.h"
#include "sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using hx::pine::Pine;
using hx::pine::PineError;
using hx::sim::Fault;

constexpr std::uint32_t PATTERN = 0x00400000;  // words read and checked
constexpr std::uint32_t PATTERN_WORDS = 64;
constexpr std::uint32_t SCRATCH = 0x00500000;  // the driver's own write-then-read word

constexpr int DRAIN_STEPS = 50;

// A transaction still running this long has hung; no machine is that slow.
constexpr double HANG_TIMEOUTS = 40;
constexpr double HANG_MARGIN_S = 20;

std::uint32_t pattern_word(std::uint32_t i) { return 0x9E3779B9u * (i + 1); }

struct Options {
  long transactions = 10000;
  double timeout = 0.25;
  bool tcp = false;
  unsigned seed = 1;
};

// Watches the running transaction and ends the process when one outlives `limit_s`: the run
// would otherwise wait forever.
class HangGuard {
 public:
  explicit HangGuard(double limit_s)
      : limit_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s))),
        limit_s_(limit_s),
        thread_([this] { watch(); }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

  void begin() {
    {
      std::lock_guard lock(mu_);
      since_ = Clock::now();
    }
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    since_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!since_) {
        cv_.wait(lock);
        continue;
      }
      const auto began = *since_;
      if (Clock::now() - began < limit_) {
        cv_.wait_until(lock, began + limit_);
        continue;
      }
      std::fprintf(stderr, "[!] a transaction has run for %.0f s: hung\n", limit_s_);
      std::abort();
    }
  }

  const Clock::duration limit_;
  const double limit_s_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<Clock::time_point> since_;
  std::thread thread_;
};

struct Soak {
  Soak(hx::pine::Link& l, hx::sim::Server& s, double t)
      : link(l), pine(l.pine()), server(s), timeout(t), guard(HANG_TIMEOUTS * t + HANG_MARGIN_S) {}

  hx::pine::Link& link;
  Pine& pine;
  hx::sim::Server& server;
  const double timeout;
  HangGuard guard;

  // Held under the client's lock, as every transaction and every injection is.
  int must_fail = 0;  // transactions still to meet the injected fault
  Fault armed = Fault::stall;
  bool recovered = true;  // a transaction succeeded since the last fault was met

  std::atomic<long> transactions{0};
  std::atomic<long> injected{0};
  std::atomic<long> reported{0};  // transactions that met a fault and failed
  std::atomic<long> probe_reported{0};
  std::atomic<long> absorbed{0};  // error results the probe's STATUS fallback answered
  std::atomic<long> late{0};      // transactions without a fault that gave up at the time-out
  std::atomic<long> recoveries{0};
  std::atomic<long> violations{0};
  std::atomic<std::int64_t> longest_ns{0};
  std::atomic<bool> done{false};
  std::mutex report_mu;

  void violation(const std::string& what) {
    violations.fetch_add(1);
    std::lock_guard lock(report_mu);
    std::fprintf(stderr, "[!] %s\n", what.c_str());
  }

  // One transaction under the client's lock; `f` returns whether it succeeded, a throw is a
  // failure. Judged against the fault it was due to meet; the time counts from the moment the
  // lock is held, so waiting for the other thread does not count. A call made while the
  // client is not connected never reaches the simulator and is not judged.
  template <typename F>
  bool transaction(const char* who, bool probe, F&& f) {
    std::lock_guard hold(pine.lock());
    const bool on_wire = pine.connected();
    const bool faulted = on_wire && must_fail > 0;
    if (faulted) --must_fail;
    bool ok = false;
    bool timed_out = false;
    std::string what = "failed";
    guard.begin();
    const auto start = Clock::now();
    try {
      ok = f();
    } catch (const std::system_error& e) {
      timed_out = e.code() == std::errc::timed_out || hx::net::is_timeout(e);
      what = e.what();
    } catch (const PineError& e) {
      what = e.what();
    }
    const auto elapsed = Clock::now() - start;
    guard.end();
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    std::int64_t seen = longest_ns.load();
    while (ns > seen && !longest_ns.compare_exchange_weak(seen, ns)) {
    }
    transactions.fetch_add(1);
    // The probe's is_hooked() says only false; one that took the whole time-out gave up
    // waiting, as the client does at its deadline.
    if (probe && !ok) timed_out = std::chrono::duration<double>(elapsed).count() >= timeout;

    if (!on_wire) return ok;
    const std::string name = who;
    if (faulted) {
      if (!ok) {
        reported.fetch_add(1);
        if (probe) probe_reported.fetch_add(1);
      } else if (probe && armed == Fault::error_result) {
        absorbed.fetch_add(1);
      } else {
        violation(name + ": a " + std::string(hx::sim::fault_name(armed)) +
                  " fault was not reported");
      }
    } else if (ok) {
      if (!recovered && must_fail == 0) {
        recovered = true;
        recoveries.fetch_add(1);
      }
    } else if (timed_out) {
      late.fetch_add(1);
    } else {
      violation(name + ": error without a fault: " + what);
    }
    return ok;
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
    const auto step = [&](auto&& f) {
      return transaction("driver", false, [&] {
        f();
        return true;
      });
    };
    if (!pine.connected()) {
      return step([&] { pine.connect(); }) && step([&] { (void)pine.version(); });
    }
    switch (rng() % 3) {
      case 0: {
        const std::uint32_t w = rng() % (PATTERN_WORDS - 6);
        std::vector<std::uint8_t> bytes;
        if (!step([&] { bytes = pine.read_bytes(PATTERN + 4 * w, 24); })) return false;
        check_pattern(bytes, w);
        return true;
      }
      case 1: {
        ++counter;
        if (!step([&] { pine.write_u32(SCRATCH, counter); })) return false;
        std::uint32_t back = 0;
        if (!step([&] { back = pine.read_u32(SCRATCH); })) return false;
        if (back != counter) violation("the driver's write did not read back");
        return true;
      }
      default: {
        std::array<std::uint32_t, 8> addrs{};
        const std::uint32_t w = rng() % (PATTERN_WORDS - 8);
        for (std::uint32_t i = 0; i < 8; ++i) addrs[i] = PATTERN + 4 * (w + i);
        std::vector<std::array<std::uint8_t, 4>> words;
        if (!step([&] { words = pine.read_words_many(addrs); })) return false;
        std::vector<std::uint8_t> flat;
        for (const auto& word : words) flat.insert(flat.end(), word.begin(), word.end());
        check_pattern(flat, w);
        return true;
      }
    }
  }

  // Sets the next fault while no transaction runs and the connection is in step (its last
  // transaction got its whole reply), so the next request the simulator reads is the next
  // transaction's. False when the link is down; the driver tries again after its next step.
  bool inject(std::mt19937& rng) {
    constexpr std::array FAULTS = {Fault::close_mid_reply, Fault::stall,
                                   Fault::short_length,    Fault::oversized_length,
                                   Fault::error_result,    Fault::busy};
    std::lock_guard hold(pine.lock());
    if (!pine.connected() || must_fail > 0) return false;
    const Fault f = FAULTS[rng() % FAULTS.size()];
    armed = f;
    recovered = false;
    injected.fetch_add(1);
    if (f == Fault::busy) {
      // The emulator restarts and another client takes the socket: the dropped connection
      // fails the next transaction, and the next connection is held unanswered once.
      server.clear_fault(Fault::busy);  // releases connections held by the last busy fault
      server.set_fault(Fault::busy, 1);
      server.drop_client();
      // The simulator drops the connection at its next wait for a request; until then a
      // request could still be answered.
      guard.begin();
      while (server.client_connected()) std::this_thread::yield();
      guard.end();
      must_fail = 2;
    } else {
      server.set_fault(f, 1);
      must_fail = 1;
    }
    return true;
  }

  void driver(unsigned seed, long total) {
    std::mt19937 rng(seed);
    std::uint32_t counter = 0;
    long until_fault = 20;
    while (transactions.load() < total) {
      if (driver_step(rng, counter) && --until_fault <= 0 && inject(rng)) {
        until_fault = 10 + static_cast<long>(rng() % 40);
      }
    }
    // The last fault may not have met its transactions yet, or the driver not succeeded since.
    for (int i = 0; i < DRAIN_STEPS && !settled(); ++i) driver_step(rng, counter);
    done.store(true);
  }

  bool settled() {
    std::lock_guard hold(pine.lock());
    return must_fail == 0 && recovered;
  }

  // The status probe: while the link is up, one version request under the lock, as
  // is_hooked() does; a failure closes the client.
  void probe() {
    while (!done.load()) {
      {
        std::lock_guard hold(pine.lock());
        if (pine.connected()) transaction("probe", true, [this] { return link.is_hooked(); });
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
  for (std::uint32_t i = 0; i < PATTERN_WORDS; ++i) {
    server.console().write_u32(PATTERN + 4 * i, pattern_word(i));
  }

  hx::pine::Link link;
  Pine& pine = link.pine();
  pine.set_transport(o.tcp ? hx::pine::Transport::Tcp : hx::pine::Transport::Unix);
  if (o.tcp) {
    pine.set_slot(server.port());
  } else {
    pine.set_socket_path(server.socket_path());
  }
  pine.set_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(o.timeout)));
  if (!link.hook()) {
    std::fprintf(stderr, "[!] cannot reach the simulator\n");
    return 1;
  }

  Soak soak(link, server, o.timeout);
  const auto start = Clock::now();
  std::thread probe([&] { soak.probe(); });
  soak.driver(o.seed, o.transactions);
  probe.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.clear_faults();

  if (soak.injected.load() == 0) soak.violation("no fault was injected");
  if (!soak.settled()) {
    soak.violation("the last fault was never met, or the driver never succeeded after it");
  }
  const double longest = static_cast<double>(soak.longest_ns.load()) / 1e9;

  std::printf(
      "PINE fault soak over %s: %ld transactions in %.1f s, %ld faults injected, %ld failed "
      "transactions reported them (%ld by the probe), %ld answered by the probe's STATUS "
      "fallback, %ld recoveries, %ld late (no fault, gave up at the time-out), longest "
      "transaction %.3f s (time-out %.3f s), %ld violations\n",
      o.tcp ? "TCP" : "a Unix socket", soak.transactions.load(), seconds, soak.injected.load(),
      soak.reported.load(), soak.probe_reported.load(), soak.absorbed.load(),
      soak.recoveries.load(), soak.late.load(), longest, o.timeout, soak.violations.load());
  return soak.violations.load() == 0 ? 0 : 1;
}
