// The backend's request path on arbitrary bytes sent over a real connection: request line,
// headers, JSON bodies and the settings routes behind them. "@HOST@" in an input becomes the
// server's own "127.0.0.1:port", so seeds reach the routes behind the Host check. Whatever
// arrives, the backend answers with a well-formed HTTP status line or closes the connection,
// and keeps serving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "fuzz_util.h"
#include "settings/store.h"
#include "net/socket.h"
#include "pine/client.h"
#include "server.h"

namespace {

class Backend {
 public:
  Backend() {
    const std::filesystem::path root = hx::fuzz::scratch_dir();
    std::filesystem::create_directories(root / "web");
    std::filesystem::create_directories(root / "base");
    hx::fuzz::write_input(root / "web" / "index.html",
                          reinterpret_cast<const std::uint8_t*>("<title>page</title>"), 19);
    hx::settings::set_base_dir(root / "base");
    // The status route probes PINE; there is no emulator here.
    hx::pine::client().set_transport(hx::pine::Transport::Unix);
    hx::pine::client().set_socket_path((root / "no-emulator.sock").string());
    server_ = std::make_unique<hx::app::ModServer>("127.0.0.1", 0, root / "web");
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  ~Backend() {
    server_->stop();
    loop_.join();
    server_->close();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<hx::app::ModServer> server_;
  std::thread loop_;
};

std::string with_host(std::string text, int port) {
  const std::string token = "@HOST@";
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + host.size())) {
    text.replace(at, token.size(), host);
  }
  return text;
}

// Sends the request, ends the sending side and reads the answer until the server closes.
std::string exchange(int port, const std::string& request) {
  hx::net::Socket s = hx::net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), 5.0);
  s.set_timeout(30.0);
  std::string answer;
  try {
    s.send_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    s.shutdown_send();
    std::uint8_t buf[16384];
    for (std::size_t n; (n = s.recv_some(buf)) != 0;) {
      answer.append(reinterpret_cast<const char*>(buf), n);
    }
  } catch (const std::system_error& e) {
    // A reset after the server refused the rest of a request is an answer too; a time-out
    // is a hang.
    if (hx::net::is_timeout(e)) std::abort();
  }
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Backend backend;
  const std::string request =
      with_host(std::string(reinterpret_cast<const char*>(data), size), backend.port());
  const std::string answer = exchange(backend.port(), request);
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
