// The launcher's hand-back at its end against the File 1 engine model: SIGTERM while its camera
// driver runs ends the process cleanly only after the driver handed the camera back (every
// patched word the engine's again, the saved camera pose written back), before the backend
// stops; exit() called while the driver runs, on the main thread or on the driver thread
// itself, hands the camera back too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "backend_fixture.h"
#include "child_process.h"
#include "launcher_child.h"
#include "sim/f1.h"

using namespace std::chrono_literals;

namespace {

namespace f1 = hx::sim::f1;

class LauncherHandBack : public hx::test::LauncherOnSim {};

TEST_F(LauncherHandBack, SigtermWhileTheDriverRunsHandsTheCameraBackAndExitsCleanly) {
  ASSERT_TRUE(launch_and_drive()) << launcher().output();
  for (auto site : f1::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";

  const int status = launcher().signal_and_wait(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = launcher().output();
  const auto shutting_down = out.find("\n[*] Shutting down...\n");
  ASSERT_NE(shutting_down, std::string::npos) << out;
  EXPECT_NE(out.find("[*] stopping the camera driver...", shutting_down), std::string::npos) << out;
  EXPECT_EQ(out.find("did not stop in time"), std::string::npos) << out;
  expect_handed_back();
}

// A page that stopped reading its event stream does not hold up the hand-back: the camera is
// handed back first and the backend stops after it. Shown by the order of what happened: at the
// moment the simulator's RAM has the engine's words back, the backend still takes connections
// (a stopped one has closed its port, and stopping waits for every open stream first).
TEST_F(LauncherHandBack, AnUnreadEventStreamDoesNotHoldUpTheHandBack) {
  ASSERT_TRUE(launch_and_drive()) << launcher().output();
  const auto port = static_cast<std::uint16_t>(launcher().port());

  // The page's stream: its head is read, then nothing more.
  hx::net::Socket stream = hx::net::connect_tcp("127.0.0.1", port, 5s);
  stream.set_timeout(10s);
  const std::string request =
      "GET /api/driver/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAccept: text/event-stream\r\n\r\n";
  stream.send_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::string head;
  std::uint8_t byte = 0;
  while (head.find("\r\n\r\n") == std::string::npos && stream.recv_exact({&byte, 1})) {
    head.push_back(static_cast<char>(byte));
  }
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  ASSERT_NE(head.find("text/event-stream"), std::string::npos) << head;

  std::atomic<bool> stopping{false};
  std::atomic<int> served_at_hand_back{-1};
  server().set_message_hook([&](const hx::sim::MessageEvent&) {
    if (!stopping.load() || served_at_hand_back.load() != -1 || !engine_words_back()) return;
    try {
      hx::net::connect_tcp("127.0.0.1", port, 5s);
      served_at_hand_back.store(1);
    } catch (const std::system_error&) {
      served_at_hand_back.store(0);
    }
  });
  stopping.store(true);
  const int status = launcher().signal_and_wait(SIGTERM);
  server().set_message_hook(nullptr);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << launcher().output();
  EXPECT_EQ(served_at_hand_back.load(), 1)
      << "the backend had stopped before the engine's words came back\n"
      << launcher().output();
  expect_handed_back();
}

// exit() called while the launcher's driver runs: on the main thread (GTK, for one, ends the
// process that way when its display goes) the exit hook stops the driver, whose hand-back runs
// on live objects; on the driver thread itself (a library calling exit() from inside a frame)
// nothing can wait for the run, and the hook runs the hand-back the run armed, there.
struct ExitCase {
  const char* name;
  const char* option;            // of hx_exit_with_driver; empty for none
  bool drives;                   // the launcher's real driver, which writes the camera pose
  const char* handed_back_line;  // what the hand-back prints
};

class ExitWithDriver : public hx::test::LauncherOnSim,
                       public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitWithDriver, HandsTheCameraBack) {
  const ExitCase& c = GetParam();
  const auto exe = dir() / "hx_exit_with_driver";
  std::filesystem::copy_file(hx::test::tool_path("hx_exit_with_driver"), exe);
  const auto out = dir() / "out.txt";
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
    if (*c.option != '\0') {
      execl(exe.c_str(), exe.c_str(), c.option, static_cast<char*>(nullptr));
    } else {
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(to_child[0]);
  const bool taken = eventually([&] {
    for (auto site : f1::kCamFreezeSites) {
      if (u32(site) != 0) return false;
    }
    return !c.drives || words_written_at(f1::kCamSrc).size() >= 50;
  });
  signal(SIGPIPE, SIG_IGN);  // a child that already ended must not end the test
  const char line[] = "exit\n";
  EXPECT_EQ(write(to_child[1], line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = hx::test::read_file(out);
  ASSERT_TRUE(taken) << "the driver took the camera\n" << text;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find(c.handed_back_line), std::string::npos) << text;
  EXPECT_EQ(text.find("did not stop in time"), std::string::npos) << text;
  if (c.drives) {
    expect_handed_back();
  } else {
    EXPECT_TRUE(engine_words_back());
  }
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitWithDriver,
                         ::testing::Values(ExitCase{"OnTheMainThread", "", true,
                                                    "stopped; camera handed back to the engine."},
                                           ExitCase{"OnTheDriverThread", "--on-the-driver-thread",
                                                    false, "handed back on the driver thread"},
                                           ExitCase{"InsideAFrame", "--in-a-frame", true,
                                                    "stopped; camera handed back to the engine."}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
