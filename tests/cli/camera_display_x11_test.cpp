// The X server going away while the foreground hx_camera drives (the session ended, the server
// died): the tool stops as on Ctrl-C, with the camera handed back (every patched word the
// engine's again, the saved camera pose written back), and ends cleanly. The tool has an X
// server of its own that the test ends.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "camera_tool.h"
#include "f1_sim_fixture.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "xvfb_fixture.h"

using namespace std::chrono_literals;

namespace {

namespace f1 = hx::sim::f1;

class CameraDisplay : public f1test::SimTest {};

TEST_F(CameraDisplay, ALostDisplayStopsTheToolWithTheHandBack) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  std::vector<float> pose;
  for (int i = 0; i < 6; ++i) pose.push_back(f32(f1::kCamSrc + 4 * i));
  auto xvfb = std::make_unique<hx::test::Xvfb>();
  auto child = hx::test::start_camera_tool("hx_camera", dir(), link(), server().port(), ram());
  ASSERT_TRUE(
      hx::test::eventually([&] { return words_written_at(f1::kCamSrc).size() >= 50; }, 20.0))
      << "the tool drove the camera";
  xvfb.reset();
  ASSERT_TRUE(child.wait(20s)) << "the tool stopped";
  EXPECT_EQ(child.exit_code(), 0);
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(f1::kCamSrc + 4 * i), pose[i]) << i;
}

}  // namespace
