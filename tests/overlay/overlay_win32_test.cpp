// The Windows overlay window, run under wine: `corvane --crosshair` as a child process over a
// stand-in emulator window of this test (found by its title, the fallback match); the overlay
// window's extended styles, "AIM 1" placing it at the centre of the stand-in's client area and
// showing it, "AIM 0" hiding it, "QUIT" ending the process, and a second overlay on the same
// port taking it over from the first.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "base/platform.h"
#include "child_process.h"
#include "net/socket.h"
#include "overlay/overlay.h"
#include "overlay_datagrams.h"

using namespace std::chrono_literals;

namespace {

using hx::platform::ChildProcess;

// Lets this thread's windows answer while waiting; false when `done` never held (a generous
// failure bound: wine starts processes slowly on a busy machine).
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A visible top-level window whose title names the emulator.
class StandInEmulator {
 public:
  StandInEmulator() {
    hwnd_ = CreateWindowExW(0, L"STATIC", L"PCSX2 stand-in", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60,
                            40, 640, 480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~StandInEmulator() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  StandInEmulator(const StandInEmulator&) = delete;
  StandInEmulator& operator=(const StandInEmulator&) = delete;
  HWND get() const { return hwnd_; }

  // The centre of the client area in screen pixels.
  POINT centre() const {
    RECT client;
    GetClientRect(hwnd_, &client);
    POINT origin{0, 0};
    ClientToScreen(hwnd_, &origin);
    return {origin.x + client.right / 2, origin.y + client.bottom / 2};
  }

 private:
  HWND hwnd_ = nullptr;
};

// The overlay window of the process `pid`, or nullptr.
HWND overlay_window_of(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t title[64] = {};
        GetWindowTextW(hwnd, title, 64);
        if (owner == s.pid && std::wstring(title) == L"hx-crosshair-overlay") {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// `corvane --crosshair` on `port`; killed on destruction if still running.
class Overlay {
 public:
  explicit Overlay(std::uint16_t port)
      : child_(ChildProcess::spawn(
            hx::test::tool_path("corvane"),
            {"--crosshair", "--udp", std::to_string(port), "--udp-timeout", "60"})) {
    pid_ = GetProcessId(reinterpret_cast<HANDLE>(child_.native_id()));
  }
  ~Overlay() {
    if (child_.running()) {
      child_.kill();
      child_.wait(10s);
    }
  }
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  HWND window() const { return overlay_window_of(pid_); }
  ChildProcess& process() { return child_; }

 private:
  ChildProcess child_;
  DWORD pid_ = 0;
};

void send(std::uint16_t port, const std::string& text) { hx::test::send_datagram(port, text); }

// Sends `text` until `done` holds: the overlay may still be binding when the first one leaves.
bool send_until(std::uint16_t port, const std::string& text, const std::function<bool()>& done) {
  return eventually([&] {
    send(port, text);
    return done();
  });
}

TEST(CrosshairOverlayWin32, StylesAimShowsAtTheEmulatorCentreAimOffHidesQuitEnds) {
  StandInEmulator emulator;
  ASSERT_NE(emulator.get(), nullptr);
  const std::uint16_t port = hx::test::free_udp_port();
  Overlay overlay(port);
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = overlay.window()) != nullptr; }))
      << "the overlay window appears";
  EXPECT_FALSE(IsWindowVisible(window)) << "hidden until the driver aims";
  const LONG_PTR ex = GetWindowLongPtrW(window, GWL_EXSTYLE);
  for (const LONG_PTR style : std::initializer_list<LONG_PTR>{
           WS_EX_LAYERED, WS_EX_TRANSPARENT, WS_EX_NOACTIVATE, WS_EX_TOOLWINDOW, WS_EX_TOPMOST}) {
    EXPECT_EQ(ex & style, style) << std::hex << "missing 0x" << style << " in 0x" << ex;
  }

  ASSERT_TRUE(send_until(port, "LOCK 0 AIM 1", [&] { return IsWindowVisible(window) != 0; }))
      << "AIM 1 shows the reticle";
  // Dot style, size 3: a 14-pixel square centred on the stand-in's client area.
  const POINT c = emulator.centre();
  RECT r{};
  ASSERT_TRUE(eventually([&] {
    GetWindowRect(window, &r);
    return r.left == c.x - 7 && r.top == c.y - 7;
  })) << "at ("
      << r.left << "," << r.top << ") for centre (" << c.x << "," << c.y << ")";
  EXPECT_EQ(r.right - r.left, 14);
  EXPECT_EQ(r.bottom - r.top, 14);
  EXPECT_NE(GetForegroundWindow(), window) << "never activated";

  ASSERT_TRUE(send_until(port, "LOCK 0 AIM 0", [&] { return IsWindowVisible(window) == 0; }))
      << "AIM 0 hides it";

  send(port, "quit");
  ASSERT_TRUE(overlay.process().wait(30s)) << "QUIT ends the overlay";
  EXPECT_EQ(overlay.process().exit_code(), 0);
}

TEST(CrosshairOverlayWin32, ASecondOverlayTakesThePortOver) {
  StandInEmulator emulator;
  const std::uint16_t port = hx::test::free_udp_port();
  Overlay first(port);
  ASSERT_TRUE(eventually([&] { return first.window() != nullptr; }));
  // Bound once it answers on the port.
  ASSERT_TRUE(send_until(port, "AIM 1", [&] { return IsWindowVisible(first.window()) != 0; }));

  Overlay second(port);
  ASSERT_TRUE(first.process().wait(30s)) << "the first overlay gives the port up";
  EXPECT_EQ(first.process().exit_code(), 0);
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = second.window()) != nullptr; }));
  ASSERT_TRUE(send_until(port, "AIM 1", [&] { return IsWindowVisible(window) != 0; }))
      << "the second overlay listens on the port";
  EXPECT_TRUE(second.process().running());
  send(port, "QUIT");
  ASSERT_TRUE(second.process().wait(30s));
  EXPECT_EQ(second.process().exit_code(), 0);
}

}  // namespace
