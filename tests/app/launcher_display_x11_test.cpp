// The X server going away while the launcher's camera driver runs (the session ended, the
// server died): the launcher lives on, its driver stops with the camera handed back (every
// patched word the engine's again, the saved camera pose written back) and a later Start
// drives again. The launcher has an X server of its own that the test ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "launcher_child.h"
#include "sim/f1.h"
#include "xvfb_fixture.h"

namespace {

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

}  // namespace
