// The macOS desktop backend, built on Linux and run against a stand-in for CoreGraphics and
// CoreFoundation (tests/helpers/cg_standin.cpp) that the backend loads by path and the test
// scripts: key and button state through the key table, the front window from the window list,
// mouse deltas, cursor hiding and mouse association, and every CoreFoundation object released.
#include <gtest/gtest.h>

#include <memory>

#include "input/devices.h"

extern "C" {
void standin_reset();
void standin_set_key(int mac_code, bool down);
void standin_set_button(unsigned button, bool down);
void standin_mouse_event(std::uint32_t type, std::int32_t dx, std::int32_t dy);
void standin_add_window(long layer, const char* owner, const char* title, long pid);
int standin_hidden();
int standin_associated();
int standin_live_objects();
}

namespace hx::input {
namespace {

class MacDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_reset();
    devices_ = std::make_unique<Devices>(make_macos_desktop(HX_CG_STANDIN, HX_CG_STANDIN),
                                         std::make_unique<NoPads>());
  }
  void TearDown() override { devices_.reset(); }
  std::unique_ptr<Devices> devices_;
};

TEST_F(MacDesktopTest, KeysAndButtonsThroughTheTables) {
  struct Case {
    int vk;
    bool is_button;
    int mac;
  };
  const Case cases[] = {{0x41, false, 0},   {0x57, false, 13},  {0x20, false, 49},
                        {0x2E, false, 117}, {0x25, false, 123}, {0x01, true, 0},
                        {0x02, true, 1},    {0x04, true, 2},    {0x06, true, 4}};
  for (const Case& c : cases) {
    EXPECT_FALSE(devices_->kdown(c.vk)) << c.vk;
    c.is_button ? standin_set_button(c.mac, true) : standin_set_key(c.mac, true);
    EXPECT_TRUE(devices_->kdown(c.vk)) << c.vk;
    c.is_button ? standin_set_button(c.mac, false) : standin_set_key(c.mac, false);
  }
  standin_set_key(107, true);  // whatever is down, a key missing from the table reads up
  EXPECT_FALSE(devices_->kdown(0x91));
}

TEST_F(MacDesktopTest, OnlyTheFirstLayerZeroWindowDecides) {
  struct Case {
    const char* what;
    std::vector<std::tuple<long, const char*, const char*, long>> windows;
    bool focused;
  };
  const Case cases[] = {
      {"emulator in front", {{25, "Dock", "", 10}, {0, "PCSX2", "Game", 400}}, true},
      {"title names it", {{0, "qt-app", "pcsx2 1.7", 0}}, true},
      {"another app in front", {{0, "Safari", "News", 5}, {0, "PCSX2", "Game", 400}}, false},
      {"no windows", {}, false},
  };
  for (const Case& c : cases) {
    standin_reset();
    for (auto& [layer, owner, title, pid] : c.windows) standin_add_window(layer, owner, title, pid);
    EXPECT_EQ(devices_->pcsx2_focused(), c.focused) << c.what;
    EXPECT_EQ(standin_live_objects(), 0) << c.what;
  }
}

TEST_F(MacDesktopTest, CaptureHidesAndDecouplesAndReleaseGivesBack) {
  standin_mouse_event(5, 5, 6);
  EXPECT_EQ(devices_->take_mouse_motion().dx, 0.0);  // not captured
  devices_->update_auto_capture(true);
  EXPECT_FALSE(devices_->is_captured());  // no emulator in front
  standin_add_window(0, "PCSX2", "Game", 400);
  standin_mouse_event(5, 9, -4);  // before the capture: never delivered
  devices_->update_auto_capture(true);
  ASSERT_TRUE(devices_->is_captured());
  EXPECT_EQ(standin_hidden(), 1);
  EXPECT_EQ(standin_associated(), 0);
  EXPECT_EQ(devices_->take_mouse_motion().dx, 0.0);
  standin_mouse_event(5, 3, -2);
  const MouseDelta m = devices_->take_mouse_motion();
  EXPECT_EQ(m.dx, 3.0);
  EXPECT_EQ(m.dy, -2.0);
  devices_->release_capture();
  devices_->release_capture();
  EXPECT_EQ(standin_hidden(), 0);
  EXPECT_EQ(standin_associated(), 1);
  EXPECT_TRUE(devices_->restore_cursor());
}

// The system answers the last event's delta again until the next event: polls faster than the
// mouse count each movement once, whether it was a move or a drag.
TEST_F(MacDesktopTest, EachMouseMovementIsCountedOnce) {
  standin_add_window(0, "PCSX2", "Game", 400);
  devices_->update_auto_capture(true);
  ASSERT_TRUE(devices_->is_captured());
  struct Step {
    std::uint32_t event;  // 0: no event before this poll
    std::int32_t dx;
    double seen;
  };
  const Step steps[] = {{5, 4, 4.0}, {0, 0, 0.0},  {0, 0, 0.0}, {6, -7, -7.0},
                        {0, 0, 0.0}, {27, 2, 2.0}, {7, 1, 1.0}, {0, 0, 0.0}};
  for (const Step& s : steps) {
    if (s.event) standin_mouse_event(s.event, s.dx, 0);
    EXPECT_EQ(devices_->take_mouse_motion().dx, s.seen) << s.event << " " << s.dx;
  }
}

TEST(MacDesktopLoading, MissingFrameworkReadsNeutral) {
  Devices devices(make_macos_desktop("/no/such/CoreGraphics", HX_CG_STANDIN),
                  std::make_unique<NoPads>());
  EXPECT_FALSE(devices.kdown(0x41));
  EXPECT_FALSE(devices.pcsx2_focused());
}

}  // namespace
}  // namespace hx::input
