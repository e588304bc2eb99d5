// The foreground camera tools. hx_camera against the File 1 engine model: it attaches and
// drives the camera, and SIGTERM stops it with the hand-back done (every patched word the
// engine's again, the saved camera pose written back). Both tools at start: the options each
// takes, and the writable data folder each needs before it touches the console. (File 2's run
// is in camera_f2_test.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "camera_tool.h"
#include "child_process.h"
#include "f1_sim_fixture.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "sim/f2.h"

using namespace std::chrono_literals;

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
  auto child = hx::test::start_camera_tool("hx_camera", dir(), link(), server().port(), ram());
  ASSERT_TRUE(eventually([&] { return words_written_at(f1::kCamSrc).size() >= 50; }, 20.0))
      << "the tool drove the camera";
  for (auto site : f1::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";
  child.terminate();
  ASSERT_TRUE(child.wait(10s));
  EXPECT_EQ(child.exit_code(), 0);
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(f1::kCamSrc + 4 * i), pose[i]) << i;
}

// One tool started with `args`. The data folder cannot be written (no portable.txt beside the
// tool and a per-user folder that cannot be made), so a tool that takes its options ends there
// too, before the console, and the exit code and message tell which of the two stopped it.
struct StartCase {
  const char* name;
  const char* tool;
  const char* release;
  std::span<const std::pair<std::uint32_t, std::uint32_t>> (*engine_words)();
  std::vector<std::string> args;
  int exit_code;
  std::string_view says;  // in what it writes to stderr
};

constexpr std::string_view UNWRITABLE = " cannot be written";

class CameraToolStart : public f1test::SimTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CameraToolStart, EndsBeforeTouchingTheConsole) {
  const StartCase& row = GetParam();
  hx::sim::Simulator sim(server().shared_console(), row.release);
  const auto folder = dir() / "installed";
  std::filesystem::create_directories(folder);
  const auto tool = hx::test::copy_tool(row.tool, folder);
  std::ofstream(dir() / "blocker") << "";
  hx::test::ScopedEnv config("XDG_CONFIG_HOME", (dir() / "blocker" / "cfg").string());
  hx::test::ScopedEnv app_data("APPDATA", (dir() / "blocker" / "cfg").string());
  hx::test::ScopedEnv transport("HX_PINE_TRANSPORT", "tcp");
  hx::test::ScopedEnv slot("HX_PINE_SLOT", std::to_string(server().port()));
  ram().clear_write_log();
  const hx::test::ChildResult r = hx::test::run_child(tool, row.args, hx::test::Capture::Stderr);
  EXPECT_EQ(r.exit_code, row.exit_code);
  EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
#ifndef _WIN32
  if (row.says == UNWRITABLE) {
    EXPECT_NE(r.output.find("the data folder " + (dir() / "blocker" / "cfg" / "corvane").string()),
              std::string::npos)
        << r.output;
  }
#endif
  EXPECT_TRUE(ram().write_log().empty()) << "nothing was written to the console's memory";
  for (const auto& [site, word] : row.engine_words()) EXPECT_EQ(u32(site), word) << site;
}

// hx_camera takes --debug; hx_camera_f2 never has, and refuses it like any unknown option.
INSTANTIATE_TEST_SUITE_P(
    Tools, CameraToolStart,
    ::testing::Values(
        StartCase{"File1", "hx_camera", "file1", &f1::engine_words, {}, 1, UNWRITABLE},
        StartCase{
            "File1Debug", "hx_camera", "file1", &f1::engine_words, {"--debug"}, 1, UNWRITABLE},
        StartCase{"File1UnknownOption",
                  "hx_camera",
                  "file1",
                  &f1::engine_words,
                  {"--debug", "--verbose"},
                  2,
                  "usage: hx_camera [--debug] [--report FILE]\nunknown option: --verbose\n"},
        StartCase{"File2", "hx_camera_f2", "file2", &hx::sim::f2::engine_words, {}, 1, UNWRITABLE},
        StartCase{"File2Debug",
                  "hx_camera_f2",
                  "file2",
                  &hx::sim::f2::engine_words,
                  {"--debug"},
                  2,
                  "usage: hx_camera_f2 [--report FILE]\nunknown option: --debug\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
