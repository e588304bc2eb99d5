// The X server going away while the launcher's camera driver runs (the session ended, the
// server died): the launcher lives on, its driver stops with the camera handed back (every
// patched word the engine's again, the saved camera pose written back) and a later Start
// drives again. The launcher has an X server of its own that the test ends.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "f1_sim_fixture.h"
#include "launcher_child.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "xvfb_fixture.h"

namespace {

namespace f1 = hx::sim::f1;

class LauncherDisplay : public f1test::SimTest {};

TEST_F(LauncherDisplay, ALostDisplayStopsTheDriverWithTheHandBack) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  const auto exe = dir() / "corvane";
  std::filesystem::copy_file(hx::test::tool_path("corvane"), exe);
  std::ofstream(dir() / "portable.txt") << "";  // its files stay in the scratch folder
  std::vector<float> pose;
  for (int i = 0; i < 6; ++i) pose.push_back(f32(f1::kCamSrc + 4 * i));
  hx::pine::client().close();  // one client at a time: the launcher's
  ram().clear_write_log();

  auto xvfb = std::make_unique<hx::test::Xvfb>();
  hx::test::Launcher launcher(exe, dir() / "out.txt", server().port(), xvfb->name());
  ASSERT_TRUE(hx::test::eventually([&] { return launcher.port() != 0; }, 20.0))
      << launcher.output();
  const int port = launcher.port();
  ASSERT_EQ(hx::test::post_driver(port, R"({"action": "start"})").json().at("driver_running"),
            true);
  ASSERT_TRUE(
      hx::test::eventually([&] { return words_written_at(f1::kCamSrc).size() >= 50; }, 20.0))
      << launcher.output();

  xvfb.reset();
  const auto handed_back = [&] {
    for (const auto& [site, word] : f1::engine_words()) {
      if (u32(site) != word) return false;
    }
    return true;
  };
  ASSERT_TRUE(hx::test::eventually(handed_back, 20.0)) << launcher.output();
  EXPECT_TRUE(launcher.running()) << launcher.output();
  const nlohmann::json status = hx::test::get_status(port).json();
  EXPECT_EQ(status.at("driver_running"), false);
  EXPECT_EQ(status.at("driver_error"), nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(f1::kCamSrc + 4 * i), pose[i]) << i;
  const std::string out = launcher.output();
  EXPECT_NE(out.find("[!] The X display went away"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped; camera handed back to the engine."), std::string::npos) << out;

  // The stop was that run's: the next Start drives, and its own stop hands back.
  ram().clear_write_log();
  EXPECT_EQ(hx::test::post_driver(port, R"({"action": "start"})").json().at("driver_running"),
            true);
  EXPECT_TRUE(
      hx::test::eventually([&] { return words_written_at(f1::kCamSrc).size() >= 50; }, 20.0))
      << launcher.output();
  const int end = launcher.signal_and_wait(SIGTERM);
  ASSERT_TRUE(WIFEXITED(end)) << "ended by signal " << WTERMSIG(end);
  EXPECT_EQ(WEXITSTATUS(end), 0) << launcher.output();
  EXPECT_TRUE(handed_back());
}

}  // namespace
