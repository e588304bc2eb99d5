// The launcher (`corvane --browser --port 0`) as a child process against a test's simulator: it
// runs from a copy in the test's scratch folder in browser mode with no browser opener, so it
// opens nothing, and its output goes to a file the test reads. Killed on destruction if the
// test left it running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "backend_fixture.h"

namespace hx::test {

class Launcher {
 public:
  // PINE goes to the simulator's TCP port; `display` names the X display the launcher (and the
  // overlay it starts) may use, none when absent.
  Launcher(const std::filesystem::path& exe, const std::filesystem::path& out, int pine_port,
           const std::optional<std::string>& display = std::nullopt)
      : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(exe.parent_path().c_str()) != 0) _exit(126);
      setenv("PATH", "/nonexistent", 1);
      setenv("HX_PINE_TRANSPORT", "tcp", 1);
      setenv("HX_PINE_SLOT", std::to_string(pine_port).c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      if (display) {
        setenv("DISPLAY", display->c_str(), 1);
      } else {
        // The overlay child cannot open a window and ends at once.
        unsetenv("DISPLAY");
      }
      execl(exe.c_str(), exe.c_str(), "--browser", "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Launcher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  std::string output() const { return read_file(out_); }

  // The backend's port from the banner, or 0 when it has not printed it.
  int port() const {
    std::smatch m;
    const std::string text = output();
    static const std::regex url(R"( URL: http://127\.0\.0\.1:(\d+)\n)");
    return std::regex_search(text, m, url) ? std::stoi(m[1]) : 0;
  }

  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // Sends `sig` and waits for the exit (unless it already ended); the raw wait status.
  int signal_and_wait(int sig) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int status_ = 0;
};

inline HttpReply post_driver(int port, const std::string& body) {
  return send_raw(port, "POST /api/driver HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

inline HttpReply get_status(int port) {
  return send_raw(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n");
}

}  // namespace hx::test
