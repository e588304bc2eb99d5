// SIGTERM of the launcher while its camera driver runs against the File 1 engine model: the
// process ends cleanly only after the driver handed the camera back (every patched word the
// engine's again, the saved camera pose written back). The launcher runs from a copy in a
// scratch folder in browser mode with no browser opener, so it opens nothing, and its output
// goes to a file the test reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "backend_fixture.h"
#include "child_process.h"
#include "f1_sim_fixture.h"
#include "sim/console.h"
#include "sim/f1.h"

namespace {

namespace f1 = hx::sim::f1;

// `corvane --browser --port 0` from `exe` with PINE pointed at the simulator's TCP port; killed
// on destruction if the test left it running.
class Launcher {
 public:
  Launcher(const std::filesystem::path& exe, const std::filesystem::path& out, int pine_port)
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
      // No display: the overlay child cannot open a window and ends at once.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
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

  std::string output() const { return hx::test::read_file(out_); }

  // The backend's port from the banner, or 0 when it has not printed it.
  int port() const {
    std::smatch m;
    const std::string text = output();
    static const std::regex url(R"( URL: http://127\.0\.0\.1:(\d+)\n)");
    return std::regex_search(text, m, url) ? std::stoi(m[1]) : 0;
  }

  // Sends `sig` and waits for the exit; the raw wait status.
  int signal_and_wait(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

hx::test::HttpReply post_driver(int port, const std::string& body) {
  return hx::test::send_raw(
      port, "POST /api/driver HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

class LauncherHandBack : public f1test::SimTest {};

TEST_F(LauncherHandBack, SigtermWhileTheDriverRunsHandsTheCameraBackAndExitsCleanly) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  const auto exe = dir() / "corvane";
  std::filesystem::copy_file(hx::test::tool_path("corvane"), exe);
  std::ofstream(dir() / "portable.txt") << "";  // its files stay in the scratch folder
  std::vector<float> pose;
  for (int i = 0; i < 6; ++i) pose.push_back(f32(f1::kCamSrc + 4 * i));
  hx::pine::client().close();  // one client at a time: the launcher's
  ram().clear_write_log();

  Launcher launcher(exe, dir() / "out.txt", server().port());
  ASSERT_TRUE(eventually([&] { return launcher.port() != 0; })) << launcher.output();
  const hx::test::HttpReply started = post_driver(launcher.port(), R"({"action": "start"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_EQ(started.json().at("driver_running"), true) << started.body;

  ASSERT_TRUE(eventually([&] { return words_written_at(f1::kCamSrc).size() >= 50; }))
      << "the driver drove the camera\n"
      << launcher.output();
  for (auto site : f1::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";

  const int status = launcher.signal_and_wait(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = launcher.output();
  const auto shutting_down = out.find("\n[*] Shutting down...\n");
  ASSERT_NE(shutting_down, std::string::npos) << out;
  EXPECT_NE(out.find("[*] stopping the camera driver...", shutting_down), std::string::npos) << out;
  EXPECT_EQ(out.find("did not stop in time"), std::string::npos) << out;
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(f1::kCamSrc + 4 * i), pose[i]) << i;
}

// exit() called while the launcher's driver runs (GTK, for one, ends the process that way when
// its display goes): the exit hook stops the driver and the hand-back runs on live objects.
TEST_F(LauncherHandBack, ExitWhileTheDriverRunsHandsTheCameraBack) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  const auto exe = dir() / "hx_exit_with_driver";
  std::filesystem::copy_file(hx::test::tool_path("hx_exit_with_driver"), exe);
  std::ofstream(dir() / "portable.txt") << "";  // its files stay in the scratch folder
  const auto out = dir() / "out.txt";
  hx::pine::client().close();  // one client at a time: the driver's
  ram().clear_write_log();
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    close(to_child[1]);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(dir().c_str()) != 0) _exit(126);
    setenv("HX_PINE_TRANSPORT", "tcp", 1);
    setenv("HX_PINE_SLOT", std::to_string(server().port()).c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  const bool driven = eventually([&] { return words_written_at(f1::kCamSrc).size() >= 50; });
  for (auto site : f1::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";
  signal(SIGPIPE, SIG_IGN);  // a child that already ended must not end the test
  const char line[] = "exit\n";
  EXPECT_EQ(write(to_child[1], line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = hx::test::read_file(out);
  ASSERT_TRUE(driven) << "the driver drove the camera\n" << text;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("stopped; camera handed back to the engine."), std::string::npos) << text;
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
}

}  // namespace
