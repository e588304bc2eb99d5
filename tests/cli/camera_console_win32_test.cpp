// hx_camera and hx_camera_f2 on Windows is stopped by console events, which the system delivers by
// starting a thread in the process at kernel32's CtrlRoutine with the event as its argument. The
// test delivers them the same way. After a close event Windows ends the process as soon as the
// handler returns, so the test ends it then too: every engine word must be the engine's again
// and the saved camera pose written back by that moment. After Ctrl-Break the tool ends by
// itself.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <map>
#include <thread>

#include "camera_tool.h"
#include "f1_sim_fixture.h"
#include "f2_sim_fixture.h"
#include "sim/console.h"
#include "sim/f1.h"
#include "sim/f2.h"

using namespace std::chrono_literals;

namespace {

namespace f1 = hx::sim::f1;
struct ConsoleEventCase {
  const char* name;
  DWORD event;
  bool system_ends_process;  // Windows ends the process once the handlers return
};

class CameraConsoleTest : public f1test::SimTest,
                          public ::testing::WithParamInterface<ConsoleEventCase> {};

// Runs the console handlers of `process` for `event` and waits until they return.
void deliver_console_event(HANDLE process, DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  ASSERT_NE(routine, nullptr) << "kernel32 exports no CtrlRoutine";
  HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  ASSERT_NE(thread, nullptr) << "cannot start the handler thread: " << GetLastError();
  EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the handlers never returned";
  CloseHandle(thread);
}

TEST_P(CameraConsoleTest, TheCameraIsHandedBackBeforeTheProcessEnds) {
  const ConsoleEventCase& row = GetParam();
  hx::sim::Simulator sim(server().shared_console(), "file1");
  std::vector<float> pose;
  for (int i = 0; i < 6; ++i) pose.push_back(f32(f1::kCamSrc + 4 * i));
  auto child = hx::test::start_camera_tool("hx_camera", dir(), link(), server().port(), ram());
  ASSERT_TRUE(eventually(
      [&] { return words_written_at(f1::kCamSrc).size() >= 50 || !child.running(); }, 60.0));
  ASSERT_GE(words_written_at(f1::kCamSrc).size(), 50u) << "the tool drove the camera";
  for (auto site : f1::kCamFreezeSites) EXPECT_EQ(u32(site), 0u) << "frozen while driving";

  const auto process = reinterpret_cast<HANDLE>(child.native_id());
  deliver_console_event(process, row.event);
  if (row.system_ends_process) {
    TerminateProcess(process, STATUS_CONTROL_C_EXIT);  // fails harmlessly if it ended already
    ASSERT_TRUE(child.wait(30s));
  } else {
    ASSERT_TRUE(child.wait(30s)) << "the tool did not stop";
    EXPECT_EQ(child.exit_code(), 0);
  }
  for (const auto& [site, word] : f1::engine_words()) EXPECT_EQ(u32(site), word) << site;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32(f1::kCamSrc + 4 * i), pose[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Events, CameraConsoleTest,
                         ::testing::Values(ConsoleEventCase{"Close", CTRL_CLOSE_EVENT, true},
                                           ConsoleEventCase{"LogOff", CTRL_LOGOFF_EVENT, true},
                                           ConsoleEventCase{"Break", CTRL_BREAK_EVENT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// File 2's tool also has caves and a pad pointer to put back before Windows ends it.
class CameraF2ConsoleTest : public f2test::SimTest {};

TEST_F(CameraF2ConsoleTest, ACloseHandsEverythingBackBeforeTheProcessEnds) {
  namespace simf2 = hx::sim::f2;
  constexpr std::uint32_t kPadPtr = 0x00267918, kPadBlock = 0x002a0d40, kShadow = 0x001ee880;
  std::map<std::uint32_t, std::uint32_t> engine;
  for (const auto& [site, word] : simf2::engine_words()) engine[site] = word;
  sim().start_clock(60.0);
  auto child = hx::test::start_camera_tool("hx_camera_f2", dir(), link(), server().port(), ram());
  ASSERT_TRUE(eventually([&] { return words_written_at(simf2::kCamSrc).size() >= 50; }, 60.0))
      << "the tool drove the camera";
  ASSERT_TRUE(eventually([&] { return u32(kPadPtr) == kShadow; }, 30.0)) << "the shadow is in";

  const auto process = reinterpret_cast<HANDLE>(child.native_id());
  deliver_console_event(process, CTRL_CLOSE_EVENT);
  TerminateProcess(process, STATUS_CONTROL_C_EXIT);
  ASSERT_TRUE(child.wait(30s));
  sim().stop_clock();
  for (const auto& [site, word] : engine) EXPECT_EQ(u32(site), word) << std::hex << site;
  EXPECT_EQ(u32(kPadPtr), kPadBlock);
}

}  // namespace
