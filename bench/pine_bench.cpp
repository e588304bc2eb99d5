// PINE transactions per second: the project's client against a bare send/recv loop on the same
// simulator server, for single 4-byte reads, single 4-byte writes and batches of 32 word reads,
// over the Unix socket and over TCP. Runs are interleaved (bare, client, client, bare, ...); the
// ratio printed is the median over rounds of client / bare within a round.
//
//   bench_pine [--rounds N] [--transactions N]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/socket.h"
#include "pine/client.h"
#include "sim/sim.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using hx::pine::Pine;
using hx::pine::Transport;

constexpr std::uint32_t kBase = 0x00340000;
constexpr std::size_t kBatch = 32;

enum class Workload { Read4, Write4, Batch32 };

const char* workload_name(Workload w) {
  switch (w) {
    case Workload::Read4:
      return "read 4 bytes";
    case Workload::Write4:
      return "write 4 bytes";
    case Workload::Batch32:
      return "batch of 32 reads";
  }
  return "?";
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The request a bare loop sends for a workload, length field included, and its reply size.
struct BareMessage {
  std::vector<std::uint8_t> request;
  std::size_t reply_bytes = 0;
};

BareMessage bare_message(Workload w) {
  BareMessage m;
  std::vector<std::uint8_t> payload;
  switch (w) {
    case Workload::Read4:
      payload.push_back(hx::pine::MSG_READ32);
      put_u32(payload, kBase);
      m.reply_bytes = 5 + 4;
      break;
    case Workload::Write4:
      payload.push_back(hx::pine::MSG_WRITE32);
      put_u32(payload, kBase);
      put_u32(payload, 0x12345678);
      m.reply_bytes = 5;
      break;
    case Workload::Batch32:
      for (std::size_t i = 0; i < kBatch; ++i) {
        payload.push_back(hx::pine::MSG_READ32);
        put_u32(payload, kBase + static_cast<std::uint32_t>(4 * i));
      }
      m.reply_bytes = 5 + 4 * kBatch;
      break;
  }
  put_u32(m.request, static_cast<std::uint32_t>(payload.size() + 4));
  m.request.insert(m.request.end(), payload.begin(), payload.end());
  return m;
}

hx::net::Socket connect_bare(const hx::sim::Server& server, Transport t) {
  hx::net::Socket s = t == Transport::Tcp ? hx::net::connect_tcp("127.0.0.1", server.port(), 5s)
                                          : hx::net::connect_unix(server.socket_path(), 5s);
  if (t == Transport::Tcp) s.set_nodelay();
  s.set_timeout(5s);
  return s;
}

// One send and the receives of one reply, nothing else.
void bare_transaction(hx::net::Socket& s, const BareMessage& m, std::vector<std::uint8_t>& reply) {
  s.send_all(m.request);
  if (!s.recv_exact(std::span(reply).first(m.reply_bytes)) || reply[4] != 0) {
    std::fprintf(stderr, "[!] bare loop: bad reply\n");
    std::exit(1);
  }
}

double bare_rate(const hx::sim::Server& server, Transport t, Workload w, int transactions) {
  const BareMessage m = bare_message(w);
  std::vector<std::uint8_t> reply(m.reply_bytes);
  hx::net::Socket s = connect_bare(server, t);
  bare_transaction(s, m, reply);  // the server has taken this connection on
  const auto start = Clock::now();
  for (int i = 0; i < transactions; ++i) bare_transaction(s, m, reply);
  return transactions / std::chrono::duration<double>(Clock::now() - start).count();
}

double client_rate(const hx::sim::Server& server, Transport t, Workload w, int transactions) {
  Pine pine;
  pine.set_transport(t);
  if (t == Transport::Tcp) {
    pine.set_slot(server.port());
  } else {
    pine.set_socket_path(server.socket_path());
  }
  pine.connect();
  std::array<std::uint32_t, kBatch> addrs{};
  for (std::size_t i = 0; i < kBatch; ++i) addrs[i] = kBase + static_cast<std::uint32_t>(4 * i);
  std::function<void()> one;
  switch (w) {
    case Workload::Read4:
      one = [&] { (void)pine.read_u32(kBase); };
      break;
    case Workload::Write4:
      one = [&] { pine.write_u32(kBase, 0x12345678); };
      break;
    case Workload::Batch32:
      one = [&] { (void)pine.read_words_many(addrs); };
      break;
  }
  one();
  const auto start = Clock::now();
  for (int i = 0; i < transactions; ++i) one();
  return transactions / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string scratch_socket() {
  std::random_device rd;
  return hx::net::temp_dir() + "/hx_bench_pine_" + std::to_string(rd()) + ".sock";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int transactions = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--transactions") == 0) {
      transactions = std::max(1, std::atoi(argv[i + 1]));
    }
  }

  std::vector<Transport> transports;
  if (hx::net::unix_sockets_supported()) transports.push_back(Transport::Unix);
  transports.push_back(Transport::Tcp);

  std::printf("PINE client vs bare send/recv loop, %d interleaved rounds of %d transactions\n",
              rounds, transactions);
  std::printf("%-5s %-18s %14s %14s %7s\n", "link", "workload", "bare tx/s", "client tx/s",
              "ratio (median of rounds)");
  for (Transport t : transports) {
    hx::sim::Options options = t == Transport::Tcp
                                   ? hx::sim::Options::tcp(0)
                                   : hx::sim::Options::unix_socket(scratch_socket());
    hx::sim::Server server(options,
                           std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
    for (Workload w : {Workload::Read4, Workload::Write4, Workload::Batch32}) {
      // Each round runs the bare loop and the client back to back; the ratio of a round
      // compares runs that saw the same load on the machine.
      std::vector<double> bare, client, ratio;
      for (int r = 0; r < rounds; ++r) {
        const bool client_first = r % 2 == 1;
        double c = client_first ? client_rate(server, t, w, transactions) : 0;
        const double b = bare_rate(server, t, w, transactions);
        if (!client_first) c = client_rate(server, t, w, transactions);
        bare.push_back(b);
        client.push_back(c);
        ratio.push_back(c / b);
      }
      std::printf("%-5s %-18s %14.0f %14.0f %7.3f  (rounds %.3f to %.3f)\n",
                  t == Transport::Tcp ? "tcp" : "unix", workload_name(w), median(bare),
                  median(client), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()));
    }
  }
  return 0;
}
