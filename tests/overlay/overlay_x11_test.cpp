// The overlay process on a private X server over a stand-in emulator window: what reaches the
// screen while aiming, after aiming, after the time-out, with the emulator minimised, where a
// click goes, and the port handed from one overlay to the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "net/socket.h"
#include "overlay_datagrams.h"
// X11's headers define None, Bool and Status as macros: after everything else.
#include <X11/extensions/XTest.h>
#include "xvfb_fixture.h"

using namespace std::chrono_literals;

namespace {

using hx::platform::ChildProcess;
using hx::test::Color;
using hx::test::eventually;

// The stand-in's window: 640 × 480 at (50, 40) with a 30-pixel menu strip; its render surface
// spans (50, 70) to (690, 520), centre (370, 295).
constexpr int kCx = 370, kCy = 295;
constexpr Color kRenderGreen{0x00, 0x80, 0x00};
constexpr Color kFill{0xf2, 0xf2, 0xf2};
constexpr Color kOutline{0x10, 0x10, 0x10};
constexpr Color kLock{0xff, 0x4b, 0x3e};

void send(std::uint16_t port, const std::string& text) { hx::test::send_datagram(port, text); }

class OverlayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = ChildProcess::spawn(hx::fs::executable_dir() / "standin" / "pcsx2-qt",
                                   {"50", "40", "640", "480", events_.string()});
    ASSERT_TRUE(eventually([&] { return x_.pixel(kCx, kCy) == kRenderGreen; }));
    port_ = hx::test::free_udp_port();
  }

  void TearDown() override {
    for (ChildProcess* p : {&overlay_, &standin_}) {
      p->terminate();
      if (!p->wait(5s)) p->kill();
      p->wait(5s);
    }
  }

  ChildProcess start_overlay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--crosshair", "--udp", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess::spawn(hx::test::tool_path("corvane"), args);
  }

  // Sends `datagram` until the centre pixel shows `color` (the overlay may still be binding).
  bool aim_until_centre(const std::string& datagram, Color color) {
    return eventually([&] {
      send(port_, datagram);
      return x_.pixel(kCx, kCy) == color;
    });
  }

  std::string events() const { return hx::test::read_file(events_); }

  hx::test::Xvfb x_;
  hx::test::ScratchDir scratch_;
  std::filesystem::path events_ = scratch_.path() / "events.txt";
  ChildProcess standin_;
  ChildProcess overlay_;
  std::uint16_t port_ = 0;
};

TEST_F(OverlayX11, AimShowsTheReticleAtTheRenderCentreAndAimOffHidesIt) {
  overlay_ = start_overlay();
  ASSERT_TRUE(aim_until_centre("LOCK 0 AIM 1", kFill));
  // Dot of radius 3 with a one-pixel outline in a 14-pixel window at (363, 288).
  EXPECT_EQ(x_.pixel(kCx + 3, kCy), kOutline);
  EXPECT_EQ(x_.pixel(kCx - 7, kCy - 7), kRenderGreen) << "the window's corner is shaped away";
  EXPECT_EQ(x_.pixel(kCx + 10, kCy), kRenderGreen);
  EXPECT_EQ(x_.pixel(kCx, kCy - 40), kRenderGreen);

  send(port_, "LOCK 0 AIM 0");
  EXPECT_TRUE(eventually([&] { return x_.pixel(kCx, kCy) == kRenderGreen; }));
}

TEST_F(OverlayX11, LockRecoloursAndConfigurationRedrawsLive) {
  overlay_ = start_overlay();
  ASSERT_TRUE(aim_until_centre("LOCK 1 AIM 1", kLock));
  EXPECT_EQ(x_.pixel(kCx + 3, kCy), kOutline) << "the outline keeps its colour";

  send(port_, "CFG style=cross size=6 gap=3 thickness=2 color=#00ffff dx=0 dy=0");
  const Color cyan{0x00, 0xff, 0xff};
  EXPECT_TRUE(eventually([&] {
    send(port_, "AIM 1");
    return x_.pixel(kCx + 5, kCy) == cyan && x_.pixel(kCx, kCy - 5) == cyan;
  })) << "the arms in the new colour";
  EXPECT_EQ(x_.pixel(kCx, kCy), kRenderGreen) << "the cross leaves its centre open";
}

TEST_F(OverlayX11, NoDatagramForTheTimeoutHidesTheReticle) {
  overlay_ = start_overlay({"--udp-timeout", "0.3"});
  ASSERT_TRUE(aim_until_centre("AIM 1", kFill));
  EXPECT_TRUE(eventually([&] { return x_.pixel(kCx, kCy) == kRenderGreen; }));
  EXPECT_TRUE(overlay_.running());
}

TEST_F(OverlayX11, AClickAtTheReticleReachesTheWindowBelow) {
  overlay_ = start_overlay();
  ASSERT_TRUE(aim_until_centre("AIM 1", kFill));
  Display* d = x_.display();
  XTestFakeMotionEvent(d, -1, kCx, kCy, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  // The render surface starts at (50, 70): the click lands at its (320, 225).
  EXPECT_TRUE(eventually([&] { return events().find("click 320 225") != std::string::npos; }));
}

TEST_F(OverlayX11, MinimisingTheEmulatorHidesTheReticleWhileAiming) {
  overlay_ = start_overlay();
  ASSERT_TRUE(aim_until_centre("AIM 1", kFill));
  const Window standin = x_.find_window("PCSX2 stand-in");
  ASSERT_NE(standin, 0u);
  XIconifyWindow(x_.display(), standin, DefaultScreen(x_.display()));
  XUnmapWindow(x_.display(), standin);  // no window manager here to do it
  XFlush(x_.display());
  EXPECT_TRUE(eventually([&] {
    send(port_, "AIM 1");
    return x_.pixel(kCx, kCy) != kFill && x_.pixel(kCx + 3, kCy) != kOutline;
  }));
  XMapWindow(x_.display(), standin);
  XFlush(x_.display());
  EXPECT_TRUE(aim_until_centre("AIM 1", kFill));
}

TEST_F(OverlayX11, TheReticleFollowsTheEmulatorWhenItMoves) {
  overlay_ = start_overlay();
  ASSERT_TRUE(aim_until_centre("AIM 1", kFill));
  const Window standin = x_.find_window("PCSX2 stand-in");
  ASSERT_NE(standin, 0u);
  XMoveWindow(x_.display(), standin, 50 + 200, 40 + 100);
  XFlush(x_.display());
  EXPECT_TRUE(eventually([&] {
    send(port_, "AIM 1");
    return x_.pixel(kCx + 200, kCy + 100) == kFill;
  })) << "the reticle at the moved render area's centre";
  // The old centre is inside the moved render area now, and shows it.
  EXPECT_EQ(x_.pixel(kCx, kCy), kRenderGreen);
  EXPECT_EQ(x_.pixel(kCx + 3, kCy), kRenderGreen);
}

TEST_F(OverlayX11, ASecondOverlayTakesThePortOver) {
  overlay_ = start_overlay();
  ASSERT_TRUE(aim_until_centre("AIM 1", kFill));
  ChildProcess second = start_overlay();
  EXPECT_TRUE(overlay_.wait(10s)) << "the first overlay quits when asked";
  EXPECT_EQ(overlay_.exit_code(), 0);
  // Whatever the first one showed went with it; the second one answers now.
  send(port_, "AIM 0");
  EXPECT_TRUE(eventually([&] {
    send(port_, "AIM 0");
    return x_.pixel(kCx, kCy) == kRenderGreen;
  }));
  EXPECT_TRUE(aim_until_centre("AIM 1", kFill));
  EXPECT_TRUE(second.running());
  send(port_, "quit");
  EXPECT_TRUE(second.wait(10s)) << "QUIT in any case ends it";
  EXPECT_EQ(second.exit_code(), 0);
}

TEST_F(OverlayX11, APortHeldByAnotherProgramEndsWithStatusTwo) {
  hx::net::Datagram holder = hx::net::Datagram::bind("127.0.0.1", 0);
  port_ = holder.port();
  overlay_ = start_overlay();
  ASSERT_TRUE(overlay_.wait(30s));
  EXPECT_EQ(overlay_.exit_code(), 2);
}

}  // namespace
