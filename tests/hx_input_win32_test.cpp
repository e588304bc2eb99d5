// The Windows desktop backend's window-independent parts, run under wine: the emulator's
// window told by the foreground window's process image (this test copied under the emulator's
// name counts, under its own name it does not), the Raw Input sink created and drained, and
// the cursor escape hatch.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "backend_fixture.h"
#include "child_process.h"
#include "hx_fs.h"
#include "hx_input_devices.h"

namespace hx::input {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAsEmulator = "HX_INPUT_TEST_AS_EMULATOR";

// A visible top-level window of this process, brought to the front.
class OwnWindow {
 public:
  explicit OwnWindow(const wchar_t* title) {
    hwnd_ = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                            300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd_) SetForegroundWindow(hwnd_);
  }
  ~OwnWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// In the copy named like the emulator: its own window in front is the emulator's.
TEST(Win32Desktop, FocusAsEmulator) {
  if (!std::getenv(kAsEmulator)) GTEST_SKIP() << "runs inside the copy named pcsx2-qt.exe";
  Devices devices(make_platform_desktop(), std::make_unique<NoPads>());
  OwnWindow window(L"Some game");
  ASSERT_NE(window.get(), nullptr);
  ASSERT_EQ(GetForegroundWindow(), window.get());
  EXPECT_TRUE(devices.pcsx2_focused());
  devices.update_auto_capture(true);
  EXPECT_TRUE(devices.is_captured());
  devices.release_capture();
  devices.release_capture();
  EXPECT_FALSE(devices.is_captured());
}

TEST(Win32Desktop, TheProcessImageDecidesWhetherTheWindowIsTheEmulators) {
  Devices devices(make_platform_desktop(), std::make_unique<NoPads>());
  {
    // Under its own name this process is not the emulator, whatever its title says.
    OwnWindow window(L"PCSX2 notes");
    ASSERT_NE(window.get(), nullptr);
    ASSERT_EQ(GetForegroundWindow(), window.get());
    EXPECT_FALSE(devices.pcsx2_focused());
    devices.update_auto_capture(true);
    EXPECT_FALSE(devices.is_captured());
  }
  hx::test::ScratchDir scratch;
  const fs::path copy = scratch.path() / "pcsx2-qt.exe";
  fs::copy_file(hx::fs::executable_dir() / "hx_input_win32_test.exe", copy);
  ASSERT_EQ(_putenv_s(kAsEmulator, "1"), 0);
  const auto result = hx::test::run_child(copy, {"--gtest_filter=Win32Desktop.FocusAsEmulator"},
                                          hx::test::Capture::Both);
  ASSERT_EQ(_putenv_s(kAsEmulator, ""), 0);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(Win32Desktop, RawSinkDrainsAndTheCursorsComeBack) {
  Devices devices(make_platform_desktop(), std::make_unique<NoPads>());
  const MouseDelta m = devices.take_mouse_motion();  // creates and claims this thread's sink
  EXPECT_EQ(m.dx, 0.0);
  EXPECT_EQ(m.dy, 0.0);
  EXPECT_NE(FindWindowExW(HWND_MESSAGE, nullptr, L"STATIC", L"ktots_raw"), nullptr);
  // Whatever the reload of the cursor set answers (wine does not implement it), the clip is gone.
  devices.restore_cursor();
  RECT clip{};
  ASSERT_TRUE(GetClipCursor(&clip));
  EXPECT_EQ(clip.right - clip.left, GetSystemMetrics(SM_CXVIRTUALSCREEN));
  const auto cli = hx::test::run_child(hx::test::tool_path("hx_input"), {"--restore-cursor"});
  EXPECT_EQ(cli.exit_code, 0);
  EXPECT_NE(cli.output.find("System cursors restored."), std::string::npos) << cli.output;
  EXPECT_EQ(hx::test::run_child(hx::test::tool_path("hx_input"), {}).exit_code, 2);
}

}  // namespace
}  // namespace hx::input
