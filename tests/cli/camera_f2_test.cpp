// The foreground hx_camera_f2 tool against the File 2 engine model on a running frame clock: it
// attaches, freezes the camera with its caves, points the game at the pad shadow and drives the
// view matrix; SIGTERM stops it with every patched word, the caves and the pad pointer as the
// engine had them.
#include <gtest/gtest.h>

#include <map>

#include "camera_tool.h"
#include "f2_sim_fixture.h"
#include "sim/f2.h"

using namespace std::chrono_literals;

namespace {

namespace simf2 = hx::sim::f2;

constexpr std::uint32_t kPadPtr = 0x00267918, kPadBlock = 0x002a0d40, kShadow = 0x001ee880;
constexpr std::uint32_t kVbtnHook = 0x006367a4, kVbtnHook2 = 0x0063680c;

class CameraF2ToolTest : public f2test::SimTest {};

TEST_F(CameraF2ToolTest, DrivesThroughTheShadowAndSigtermHandsEverythingBack) {
#ifdef _WIN32
  GTEST_SKIP() << "console control events, not signals, stop it on Windows";
#endif
  std::map<std::uint32_t, std::uint32_t> engine;
  for (const auto& [site, word] : simf2::engine_words()) engine[site] = word;
  sim().start_clock(60.0);
  auto child = hx::test::start_camera_tool("hx_camera_f2", dir(), link(), server().port(), ram());
  ASSERT_TRUE(eventually([&] { return words_written_at(simf2::kCamSrc).size() >= 50; }, 20.0))
      << "the tool drove the camera";
  for (auto site : simf2::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";
  EXPECT_EQ(u32(kVbtnHook), 0x0807ba01u);
  EXPECT_EQ(u32(kVbtnHook2), 0x0807ba0cu);
  EXPECT_TRUE(eventually([&] { return u32(kPadPtr) == kShadow; }, 10.0)) << "the shadow is in";
  // The user's R1 reaches the game through the shadow the tool's copier fills.
  sim().press(0x0800);
  EXPECT_TRUE(eventually([&] { return (u32(0x0047ccc0) & 0x400) != 0; }, 10.0));
  sim().release_buttons(0x0800);

  child.terminate();
  ASSERT_TRUE(child.wait(10s));
  EXPECT_EQ(child.exit_code(), 0);
  sim().stop_clock();
  for (const auto& [site, word] : engine) EXPECT_EQ(u32(site), word) << std::hex << site;
  for (std::uint32_t a = simf2::kScratchFrom + 4; a < kShadow; a += 4) {
    EXPECT_EQ(u32(a), 0u) << std::hex << a;
  }
  EXPECT_EQ(u32(kPadPtr), kPadBlock);
  EXPECT_TRUE(sim().audit_patches().unguarded.empty());
  expect_no_crash();
}

}  // namespace
