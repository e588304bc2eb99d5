// hx_camera's report of a run against the simulated File 1 game, replayed by hx_replay with no
// emulator: identical frame for frame; with one reply byte changed, the frame named; a report
// cut short, a damaged block and a file that is no report refused with a clear error. The run
// ends on SIGTERM, which the tool turns into a stop and a report; Windows has no signal a test
// can send that way (a terminated process runs nothing), so this runs where POSIX signals are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera_tool.h"
#include "child_process.h"
#include "f1_sim_fixture.h"
#include "record/report.h"
#include "report_edit.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "sim/f2.h"

using namespace std::chrono_literals;

namespace {

namespace f1 = hx::sim::f1;

// A release's camera tool, and where it writes the camera.
struct Tool {
  const char* name;
  const char* release;
  std::uint32_t camera;
};
constexpr Tool FILE1_TOOL{"hx_camera", "file1", f1::kCamSrc};
constexpr Tool FILE2_TOOL{"hx_camera_f2", "file2", hx::sim::f2::kCamSrc};

class ReplayToolTest : public f1test::SimTest {
 protected:
  // The tool run against the simulator until it has driven the camera a while, stopped by
  // SIGTERM, its report read back.
  std::filesystem::path record_run(const Tool& tool = FILE1_TOOL) {
    hx::sim::Simulator sim(server().shared_console(), tool.release);
    // The walls are read around the recorder still: collision off keeps them out of the run.
    store().select_game(tool.release);
    std::ofstream(store().settings_path()) << R"({"cam_collision": false})";
    const auto path = dir() / "run.hxreport";
    auto child = hx::test::start_camera_tool(tool.name, dir(), link(), server().port(), ram(),
                                             {"--report", path.string()});
    EXPECT_TRUE(eventually([&] { return words_written_at(tool.camera).size() >= 60; }, 20.0));
    child.terminate();
    EXPECT_TRUE(child.wait(10s));
    EXPECT_EQ(child.exit_code(), 0);
    return path;
  }

  hx::test::ChildResult replay(const std::filesystem::path& report) {
    return hx::test::run_child(hx::test::tool_path("hx_replay"), {report.string()},
                               hx::test::Capture::Both);
  }
};

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST_F(ReplayToolTest, ARecordedRunReplaysIdenticalAndOneChangedReplyNamesItsFrame) {
  const auto path = record_run();
  const auto r = replay(path);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("identical"), std::string::npos) << r.output;

  // Her position in one frame's batched read made far larger: the camera follows her there, so
  // the words written in that frame differ from the recorded ones.
  constexpr std::uint64_t kFrame = 30;
  const std::uint32_t pos_x = f1::char_base(0) + f1::kPosOff;
  auto report = hx::record::read_report(path);
  const auto events = hx::test::flip_batched_read(report.recording, kFrame, pos_x);
  ASSERT_FALSE(events.empty()) << "no batched read of her position in frame " << kFrame;
  hx::record::Report edited = report;
  edited.recording = hx::record::Recording();
  edited.recording.add_frames(hx::record::Stream::driver, events);
  const auto edited_path = dir() / "edited.hxreport";
  hx::record::write_report(edited_path, edited);
  const auto d = replay(edited_path);
  EXPECT_EQ(d.exit_code, 1) << d.output;
  EXPECT_NE(d.output.find("diverged at frame " + std::to_string(kFrame) + ","), std::string::npos)
      << d.output;
  EXPECT_NE(d.output.find("expected "), std::string::npos) << d.output;

  // Damaged files: each refused with exit 2 and a reason, never replayed.
  const auto whole = bytes_of(path);
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Bad> bad = {
      {"cut short", {whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)}},
      {"not a report", {'h', 'e', 'l', 'l', 'o'}},
  };
  auto flipped = whole;
  flipped[whole.size() - 5] ^= 0xff;
  bad.push_back({"a damaged block", flipped});
  for (const auto& b : bad) {
    const auto p = dir() / "bad.hxreport";
    write_bytes(p, b.bytes);
    const auto result = replay(p);
    EXPECT_EQ(result.exit_code, 2) << b.name << ": " << result.output;
    EXPECT_NE(result.output.find("[!] "), std::string::npos) << b.name << ": " << result.output;
  }
}

}  // namespace

namespace {

// File 2's pad copier runs beside the driver on a thread of its own while the tool records; the
// replay runs its recorded rounds at the frames they fell in, and says identical.
TEST_F(ReplayToolTest, AFile2RunWithItsPadCopierReplaysIdentical) {
  const auto path = record_run(FILE2_TOOL);
  const auto report = hx::record::read_report(path);
  ASSERT_EQ(report.release, "file2");
  EXPECT_EQ(report.serial, hx::sim::release_info("file2").serial);
  ASSERT_GT(report.recording.event_count(hx::record::Stream::side), 0u);
  const auto r = replay(path);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("identical"), std::string::npos) << r.output;
}

}  // namespace
