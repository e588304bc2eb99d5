// The foreground hx_camera tool against the File 1 engine model: it attaches and drives the
// camera, and SIGTERM stops it with the hand-back done (every patched word the engine's again,
// the saved camera pose written back).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "camera_tool.h"
#include "child_process.h"
#include "f1_sim_fixture.h"
#include "sim/console.h"
#include "sim/f1.h"

namespace {

namespace f1 = hx::sim::f1;
class CameraToolTest : public f1test::SimTest {};

TEST_F(CameraToolTest, SigtermHandsTheCameraBack) {
#ifdef _WIN32
  GTEST_SKIP() << "console events stop it on Windows (camera_console_win32_test)";
#endif
  hx::sim::Simulator sim(server().shared_console(), "file1");
  std::vector<float> pose;
  for (int i = 0; i < 6; ++i) pose.push_back(f32(f1::kCamSrc + 4 * i));
  auto child = hx::test::start_camera_tool("hx_camera", dir(), server().port(), ram());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (words_written_at(f1::kCamSrc).size() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(words_written_at(f1::kCamSrc).size(), 50u) << "the tool drove the camera";
  for (auto site : f1::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";
  child.terminate();
  ASSERT_TRUE(child.wait(10.0));
  EXPECT_EQ(child.exit_code(), 0);
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(f1::kCamSrc + 4 * i), pose[i]) << i;
}

// With no folder it can write (here no portable.txt beside it and a per-user folder that
// cannot be made), the tool says so and ends before it touches the console.
TEST_F(CameraToolTest, RefusesToStartWithoutAWritableDataFolder) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  const auto folder = dir() / "installed";
  std::filesystem::create_directories(folder);
  const auto tool = folder / hx::test::tool_path("hx_camera").filename();
  std::filesystem::copy_file(hx::test::tool_path("hx_camera"), tool);
  std::ofstream(dir() / "blocker") << "";
  hx::test::ScopedEnv config("XDG_CONFIG_HOME", (dir() / "blocker" / "cfg").string());
  hx::test::ScopedEnv app_data("APPDATA", (dir() / "blocker" / "cfg").string());
  hx::test::ScopedEnv transport("HX_PINE_TRANSPORT", "tcp");
  hx::test::ScopedEnv slot("HX_PINE_SLOT", std::to_string(server().port()));
  ram().clear_write_log();
  const hx::test::ChildResult r = hx::test::run_child(tool, {}, hx::test::Capture::Stderr);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find(" cannot be written"), std::string::npos) << r.output;
#ifndef _WIN32
  EXPECT_NE(r.output.find("the data folder " + (dir() / "blocker" / "cfg" / "corvane").string()),
            std::string::npos)
      << r.output;
#endif
  EXPECT_TRUE(ram().write_log().empty()) << "nothing was written to the console's memory";
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
}

}  // namespace
