// The PINE client against arbitrary server bytes. The first input byte picks the requests the
// client makes on one connection, the second sizes them; the rest is everything the server
// answers before it closes. Whatever arrives, the client returns data of the size asked for
// or fails with PineError or a socket error, and a failure that is not an error result leaves
// it disconnected.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "fuzz_util.h"
#include "net/socket.h"
#include "pine/client.h"

using namespace std::chrono_literals;

namespace {

using hx::pine::Pine;
using hx::pine::PineError;

constexpr std::uint32_t kAddr = 0x00340000;

// Serves one connection per input: reads the first request, sends the input's server bytes,
// ends its sending side and reads until the client closes.
class FakeServer {
 public:
  FakeServer()
      : listener_(hx::net::listen_unix((hx::fuzz::scratch_dir() / "pine.sock").string())),
        thread_([this] { run(); }) {}

  const std::string& path() const { return listener_.unix_path(); }

  // Hands the bytes to the server thread before the client connects.
  void expect(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    bytes_.assign(bytes.begin(), bytes.end());
    ++posted_;
  }
  // Waits until the server thread has finished the connection of the last expect().
  void wait_done() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ == posted_; });
  }

  ~FakeServer() {
    stopping_.store(true);
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

 private:
  void run() {
    while (!stopping_.load()) {
      std::optional<hx::net::Socket> conn = listener_.accept(100ms);
      if (!conn) continue;
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(mu_);
        bytes = bytes_;
      }
      serve(*conn, bytes);
      conn->close();
      {
        std::lock_guard lock(mu_);
        ++done_;
      }
      cv_.notify_all();
    }
  }

  static void serve(hx::net::Socket& conn, const std::vector<std::uint8_t>& bytes) {
    try {
      conn.set_timeout(5s);
      std::uint8_t header[4];
      if (!conn.recv_exact(header)) return;
      const std::uint32_t len = header[0] | header[1] << 8 | header[2] << 16 |
                                static_cast<std::uint32_t>(header[3]) << 24;
      std::vector<std::uint8_t> rest(len > 4 ? len - 4 : 0);
      if (!conn.recv_exact(rest)) return;
      conn.send_all(bytes);
      // The client reads the end of the stream after the last byte instead of waiting.
      conn.shutdown_send();
      std::uint8_t sink[4096];
      while (conn.recv_some(sink) != 0) {
      }
    } catch (const std::system_error&) {
      // The client gave up first.
    }
  }

  hx::net::Listener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void check_size(std::size_t got, std::size_t want) {
  if (got != want) std::abort();
}

// One request of the kind `op` picks; returns false when it failed.
bool request(Pine& pine, std::uint8_t op, std::uint8_t n) {
  try {
    switch (op % 7) {
      case 0:
        check_size(pine.read_bytes(kAddr, 1 + n % 64).size(), 1 + n % 64);
        break;
      case 1:
        pine.write_u32(kAddr, n);
        break;
      case 2: {
        std::vector<std::uint32_t> addrs(1 + n % 40, kAddr);
        check_size(pine.read_words_many(addrs).size(), addrs.size());
        break;
      }
      case 3:
        (void)pine.version();
        break;
      case 4:
        (void)pine.status();
        break;
      case 5:
        (void)pine.game_id();
        break;
      default:
        (void)pine.read_float(kAddr);
        break;
    }
    return true;
  } catch (const PineError& e) {
    // Only an error result keeps the connection.
    if (pine.connected() && std::string_view(e.what()).find("error code") == std::string::npos) {
      std::abort();
    }
  } catch (const std::system_error&) {
    if (pine.connected()) std::abort();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeServer server;
  if (size < 2) return 0;
  const std::uint8_t ops = data[0];
  const std::uint8_t n = data[1];
  server.expect(std::span(data + 2, size - 2));
  Pine pine;
  pine.set_transport(hx::pine::Transport::Unix);
  pine.set_socket_path(server.path());
  pine.set_timeout(5s);
  try {
    pine.connect();
  } catch (const std::system_error&) {
    std::abort();  // the server is always there
  }
  // Up to three requests on the connection, while they succeed or fail with an error result.
  for (int i = 0; i < 3 && pine.connected(); ++i) {
    request(pine, static_cast<std::uint8_t>(ops >> (2 * i)), n);
  }
  pine.close();
  server.wait_done();
  return 0;
}
