// hx_sim as a child process, as other programs meet it: started from the build folder with
// a control connection of its own, asked to quit when the object goes (and killed if it does
// not).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "child_process.h"
#include "net/socket.h"

namespace hx::test {

// Two TCP ports that were free a moment ago. Both are held until both are known, so they
// differ; the child binds them right after.
inline std::pair<std::uint16_t, std::uint16_t> two_free_ports() {
  hx::net::Listener a = hx::net::listen_tcp("127.0.0.1", 0);
  hx::net::Listener b = hx::net::listen_tcp("127.0.0.1", 0);
  return {a.port(), b.port()};
}

// A running hx_sim with one open control connection. The process is asked to quit on
// destruction and killed if it does not.
class SimProcess {
 public:
  // `control` is "tcp:PORT" or a socket path.
  SimProcess(std::vector<std::string> args, const std::string& control) {
    args.push_back("--control");
    args.push_back(control);
    child_ = hx::platform::ChildProcess::spawn(hx::test::tool_path("hx_sim"), args);
    // Under wine a cold process start takes seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!control_.valid()) {
      try {
        control_ = control.rfind("tcp:", 0) == 0
                       ? hx::net::connect_tcp(
                             "127.0.0.1", static_cast<std::uint16_t>(std::stoi(control.substr(4))),
                             std::chrono::seconds(1))
                       : hx::net::connect_unix(control, std::chrono::seconds(1));
      } catch (const std::system_error&) {
        if (!child_.running()) throw std::runtime_error("hx_sim exited at start");
        if (std::chrono::steady_clock::now() > deadline)
          throw std::runtime_error("hx_sim control never answered");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    control_.set_timeout(std::chrono::seconds(10));
  }
  ~SimProcess() {
    if (!child_.running()) return;
    try {
      command("quit");
    } catch (const std::exception&) {
    }
    if (!child_.wait(std::chrono::seconds(10))) {
      child_.kill();
      child_.wait(std::chrono::seconds(5));
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // One control line and its answer line.
  std::string command(const std::string& line) {
    const std::string out = line + "\n";
    control_.send_all({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
    std::string answer;
    std::uint8_t c = 0;
    while (true) {
      if (!control_.recv_exact({&c, 1})) throw std::runtime_error("control closed");
      if (c == '\n') break;
      answer.push_back(static_cast<char>(c));
    }
    return answer;
  }
  void ok(const std::string& line) { ASSERT_EQ(command(line), "ok") << line; }

  hx::platform::ChildProcess& child() { return child_; }

 private:
  hx::platform::ChildProcess child_;
  hx::net::Socket control_;
};

}  // namespace hx::test
