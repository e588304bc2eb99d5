// A real backend on a loopback port for the tests: its own web root and settings folder in a
// scratch directory, served on a background thread, and a raw HTTP client that sends exactly
// the bytes a test writes (so malformed and hostile requests reach the server unaltered).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "driver/telemetry.h"
#include "input/devices.h"
#include "net/socket.h"
#include "pine/link.h"
#include "scratch_dir.h"
#include "server.h"
#include "server_api.h"
#include "server_driver.h"
#include "settings/store.h"

namespace hx::test {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has_header(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

inline std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits an answer as the server sent it into status, headers and body (status 0 when the
// answer holds no complete head).
inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(lower_ascii(line.substr(0, colon)), value);
  }
  // A HEAD answer announces a length but carries no body.
  if (r.has_header("content-length") && status_line.find("HTTP/1.1") == 0) {
    const std::size_t len = std::stoul(r.header("content-length"));
    if (r.body.size() > len) r.body.resize(len);
  }
  return r;
}

// Sends `request` as it stands and reads the answer until the server closes the connection.
inline HttpReply send_raw(int port, const std::string& request) {
  hx::net::Socket s =
      hx::net::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port), std::chrono::seconds(5));
  s.set_timeout(std::chrono::seconds(10));
  s.send_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::string raw;
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t n = 0;
    try {
      n = s.recv_some(buf);
    } catch (const std::system_error&) {
      break;  // a reset after the whole answer arrived
    }
    if (n == 0) break;
    raw.append(reinterpret_cast<const char*>(buf), n);
  }
  return parse_reply(raw);
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a backend works on, as a program's main makes it: a settings store of its own with its
// data folder in `data_dir` (the releases' maps load their originals from it when they are
// made), telemetry, the platform's devices (made only when a route reads them) or the test's
// own, a PINE link
// that no emulator answers until a test points it at one, the status probe over it, both
// releases' maps and the backend over them, the probe and the maps registered.
struct TestBackend {
  explicit TestBackend(const std::filesystem::path& data_dir,
                       std::unique_ptr<hx::input::Devices> made = nullptr)
      : devices(std::move(made)) {
    settings.set_base_dir(data_dir);
    releases = std::make_unique<hx::app::ReleaseMaps>(link, settings);
    backend.set_status_probe(&probe);
    backend.set_release_maps(releases.get());
  }

  hx::settings::Store settings;
  std::unique_ptr<hx::driver::Telemetry> telemetry = std::make_unique<hx::driver::Telemetry>();
  hx::input::SystemDevices devices;
  hx::pine::Link link;
  hx::app::StatusProbe probe{link};
  std::unique_ptr<hx::app::ReleaseMaps> releases;
  hx::app::Backend backend{settings, *telemetry, devices};
};

// A served backend: web root "<scratch>/web" holding a small page, settings in "<scratch>/base",
// "file1" selected, a fresh status probe.
class BackendFixture : public ::testing::Test {
 protected:
  BackendFixture() = default;
  // The backend over devices the test made (a desktop of its own).
  explicit BackendFixture(std::unique_ptr<hx::input::Devices> made)
      : objects_{base_, std::move(made)} {}

  void SetUp() override {
    std::filesystem::create_directories(base_);
    write_file(web_ / "index.html", "<!doctype html><title>page</title>");
    write_file(web_ / "style.css", "body { color: #eee; }");
    write_file(web_ / "app.js", "console.log('hi');");
    write_file(web_ / "sub" / "page.txt", "inside");
    write_file(scratch_.path() / "secret.txt", "TOP-SECRET");
    server_ = std::make_unique<hx::app::ModServer>(backend(), "127.0.0.1", 0, web_);
    loop_ = std::thread([this] { server_->serve_forever(); });
  }

  void TearDown() override {
    server_->stop();
    loop_.join();
    server_->close();
  }

  int port() const { return server_->port(); }
  hx::settings::Store& settings() { return objects_.settings; }
  hx::pine::Link& link() { return objects_.link; }
  hx::driver::Telemetry& telemetry() { return *objects_.telemetry; }
  hx::app::Backend& backend() { return objects_.backend; }
  hx::app::ModServer& server() { return *server_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  HttpReply get(const std::string& path, const std::string& extra_headers = "") {
    return send_raw(port(), "GET " + path + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nConnection: close\r\n" + extra_headers + "\r\n");
  }

  HttpReply post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
    return send_raw(port(), "POST " + path + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                                extra_headers + "\r\n" + body);
  }

  ScratchDir scratch_;
  std::filesystem::path web_ = scratch_.path() / "web";
  std::filesystem::path base_ = scratch_.path() / "base";
  TestBackend objects_{base_};
  std::unique_ptr<hx::app::ModServer> server_;
  std::thread loop_;
};

}  // namespace hx::test
