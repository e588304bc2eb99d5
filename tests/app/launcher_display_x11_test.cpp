// The X server going away while the launcher's camera driver runs (the session ended, the
// server died): the launcher lives on, its driver stops with the camera handed back (every
// patched word the engine's again, the saved camera pose written back) and a later Start
// drives again. With its own window on that server the window is gone too, and the launcher
// ends as when the window is closed, the camera handed back first. The launcher has an X
// server of its own that the test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "input/devices.h"
#include "launcher_child.h"
#include "sim/f1.h"
#include "window.h"
#include "xvfb_fixture.h"

namespace {

std::atomic<bool> g_input_lost{false};
void note_input_lost() { g_input_lost.store(true); }

// The desktop input's connection opened first, then the window's; the server ends once the
// window is up. Exits 0 when the window's loop ended on the loss and the input went idle, with
// the process still there to say so.
[[noreturn]] void lose_the_display_under_input_then_window() {
  auto xvfb = std::make_unique<hx::test::Xvfb>();
  hx::input::set_display_lost_handler(note_input_lost);
  const std::unique_ptr<hx::input::Desktop> desktop = hx::input::make_platform_desktop();
  hx::app::WindowSpec spec;
  spec.title = "lost display";
  spec.url = "about:blank";
  const hx::app::NativeWindowResult result =
      hx::app::run_native_window(spec, [&xvfb] { xvfb.reset(); });
  const bool window_lost = result.kind == hx::app::NativeWindowResult::Kind::DisplayLost;
  desktop->emulator_in_front();  // the input's first call since the loss
  std::fprintf(stderr, "window %s, input %s\n", window_lost ? "lost" : "not lost",
               g_input_lost.load() ? "idle" : "live");
  std::exit(window_lost && g_input_lost.load() ? 0 : 1);
}

class LauncherDisplay : public hx::test::LauncherOnSim {};

TEST_F(LauncherDisplay, ALostDisplayStopsTheDriverWithTheHandBack) {
  auto xvfb = std::make_unique<hx::test::Xvfb>();
  ASSERT_TRUE(launch_and_drive(xvfb->name())) << launcher().output();
  const int port = launcher().port();

  xvfb.reset();
  ASSERT_TRUE(eventually([&] { return engine_words_back(); })) << launcher().output();
  EXPECT_TRUE(launcher().running()) << launcher().output();
  const nlohmann::json status = hx::test::get_status(port).json();
  EXPECT_EQ(status.at("driver_running"), false);
  EXPECT_EQ(status.at("driver_error"), nullptr);
  expect_handed_back();
  const std::string out = launcher().output();
  EXPECT_NE(out.find("[!] The X display went away"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped; camera handed back to the engine."), std::string::npos) << out;

  // The stop was that run's: the next Start drives, and its own stop hands back.
  ram().clear_write_log();
  EXPECT_EQ(hx::test::post_driver(port, R"({"action": "start"})").json().at("driver_running"),
            true);
  EXPECT_TRUE(eventually([&] { return words_written_at(hx::sim::f1::kCamSrc).size() >= 50; }))
      << launcher().output();
  const int end = launcher().signal_and_wait(SIGTERM);
  ASSERT_TRUE(WIFEXITED(end)) << "ended by signal " << WTERMSIG(end);
  EXPECT_EQ(WEXITSTATUS(end), 0) << launcher().output();
  expect_handed_back();
}

// The window's toolkit holds a connection of its own to the server, and its stock answer to
// losing it ends the process on the spot, with the engine's code still patched.
TEST_F(LauncherDisplay, ALostDisplayClosesTheWindowAndTheLauncherEndsWithTheHandBack) {
  if (!hx::test::web_view_copy(dir())) {
    GTEST_SKIP() << "built without WebKitGTK: the launcher has no window of its own";
  }
  auto xvfb = std::make_unique<hx::test::Xvfb>();
  ASSERT_TRUE(launch_window_and_drive(xvfb->name())) << launcher().output();

  xvfb.reset();
  ASSERT_TRUE(eventually([&] { return !launcher().running(); })) << launcher().output();
  const int end = launcher().status();
  ASSERT_TRUE(WIFEXITED(end)) << "ended by signal " << WTERMSIG(end) << "\n" << launcher().output();
  EXPECT_EQ(WEXITSTATUS(end), 0) << launcher().output();
  expect_handed_back();
  const std::string out = launcher().output();
  EXPECT_NE(out.find("[!] The window's display went away"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped; camera handed back to the engine."), std::string::npos) << out;
}

// GDK puts its own I/O error handler in place of the process's one when it opens its display;
// the desktop input's, installed before, still answers for the input's connection. (The other
// order, input after window, is the launcher's above: the driver starts once the window is up.)
TEST(LauncherDisplayOrder, TheInputOpenedBeforeTheWindowKeepsItsAnswerToTheLoss) {
  if (!std::filesystem::exists(hx::test::tool_path("libcorvane_webview.so"))) {
    GTEST_SKIP() << "built without WebKitGTK: the launcher has no window of its own";
  }
  // A process of its own: the toolkit opens one display per process, and that one dies here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lose_the_display_under_input_then_window(), ::testing::ExitedWithCode(0),
              "window lost, input idle");
}

}  // namespace
