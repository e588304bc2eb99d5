// Gamepads through SDL2 loaded at run time, read from a virtual game controller attached with
// SDL's own virtual-joystick API in this process (the library the input module loads by name
// is the very one this test links).
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>

#include "input/devices.h"
#include "virtual_pad.h"

namespace hx::input {
namespace {

constexpr const char* kPadName = "Test Virtual Pad";

// The smallest controller axis value whose trigger reading is `pull` (0..255).
Sint16 trigger_axis_for(int pull) { return static_cast<Sint16>(std::ceil(pull * 32767.0 / 255.0)); }

class SdlPads : public ::testing::Test {
 protected:
  void SetUp() override {
    pad_ = std::make_unique<hx::test::VirtualPad>(kPadName);
    devices_ =
        std::make_unique<Devices>(std::make_unique<NeutralDesktop>(),
                                  make_sdl_pads({"/no/such/libSDL2.so", "libSDL2-2.0.so.0"}));
  }
  void TearDown() override {
    devices_.reset();
    pad_.reset();
  }

  void axis(SDL_GameControllerAxis a, Sint16 v) { ASSERT_TRUE(pad_->set_axis(a, v)); }
  // SDL maps a trigger's whole joystick range onto 0..32767: finds the joystick value at which
  // the controller first reads `value`.
  void trigger(SDL_GameControllerAxis a, Sint16 value) {
    SDL_GameController* gc = SDL_GameControllerOpen(pad_->index());
    ASSERT_NE(gc, nullptr);
    for (int j = 2 * value - 32768 - 8; j <= 2 * value - 32768 + 8; ++j) {
      axis(a, static_cast<Sint16>(j));
      SDL_GameControllerUpdate();
      if (SDL_GameControllerGetAxis(gc, a) >= value) break;
    }
    EXPECT_EQ(SDL_GameControllerGetAxis(gc, a), value);
    SDL_GameControllerClose(gc);
  }
  void button(SDL_GameControllerButton b, bool down) { ASSERT_TRUE(pad_->set_button(b, down)); }

  std::unique_ptr<hx::test::VirtualPad> pad_;
  std::unique_ptr<Devices> devices_;
};

TEST_F(SdlPads, SticksThroughTheDeadZoneWithUpPositive) {
  struct Case {
    Sint16 raw;
    double expected;
  };
  const Case cases[] = {{6999, 0.0}, {7000, 7000 / 32767.0}, {-32768, -1.0}, {32767, 1.0}};
  for (const Case& c : cases) {
    axis(SDL_CONTROLLER_AXIS_RIGHTX, c.raw);
    EXPECT_DOUBLE_EQ(devices_->rstick(std::nullopt).x, c.expected) << c.raw;
    EXPECT_DOUBLE_EQ(devices_->rstick(0).x, c.expected) << c.raw;
  }
  EXPECT_NEAR(devices_->rstick(std::nullopt).x, 1.0, 1e-12);
  axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // pushed fully up
  EXPECT_DOUBLE_EQ(devices_->lstick(std::nullopt).y, 1.0);
  axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
  EXPECT_DOUBLE_EQ(devices_->lstick(std::nullopt).y, -1.0);
  EXPECT_DOUBLE_EQ(devices_->lstick(3).y, 0.0);   // nothing in slot 3
  EXPECT_DOUBLE_EQ(devices_->lstick(7).y, -1.0);  // not a slot: the most deflected pad
}

TEST_F(SdlPads, ButtonsAndTriggersBehindBindCodes) {
  button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  EXPECT_TRUE(devices_->button_held("pad:0x0200"));
  EXPECT_TRUE(devices_->button_held("pad:0x0300"));
  EXPECT_FALSE(devices_->button_held("pad:0x0100"));
  button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
  button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  EXPECT_TRUE(devices_->button_held("pad:0x0300"));
  EXPECT_FALSE(devices_->button_held("pad:0x0200"));
  button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
  button(SDL_CONTROLLER_BUTTON_GUIDE, true);
  EXPECT_FALSE(devices_->button_held("pad:0xFFFF"));  // guide maps to no bit
  button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  EXPECT_TRUE(devices_->button_held("pad:0x0004"));

  trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger_axis_for(100));
  EXPECT_FALSE(devices_->button_held("trig:R"));
  trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, trigger_axis_for(101));
  EXPECT_TRUE(devices_->button_held("trig:R"));
  EXPECT_FALSE(devices_->button_held("trig:L"));
}

TEST_F(SdlPads, DeviceListNamesTheController) {
  const auto list = devices_->list_devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "kbm");
  EXPECT_EQ(list[1].id, "auto");
  EXPECT_EQ(list[2].id, "pad:0");
  EXPECT_EQ(list[2].name, std::string("Gamepad (") + kPadName + ")");
}

TEST_F(SdlPads, CaptureProbeReportsPadButtonsInTheirOrder) {
  devices_->reset_probe();
  button(SDL_CONTROLLER_BUTTON_X, true);  // held before the capture began
  EXPECT_FALSE(devices_->capture_probe());
  EXPECT_FALSE(devices_->capture_probe());
  button(SDL_CONTROLLER_BUTTON_B, true);
  button(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(devices_->capture_probe(), "pad:0x1000");
  trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, trigger_axis_for(41));
  EXPECT_EQ(devices_->capture_probe(), "trig:L");
  EXPECT_EQ(pretty_bind("trig:L"), "Left Trigger");
}

TEST(SdlLibrary, MissingLibraryGivesNoPads) {
  Devices devices(std::make_unique<NeutralDesktop>(),
                  make_sdl_pads({"/no/such/libSDL2.so", "libNoSuchSDL2.so.0"}));
  EXPECT_EQ(devices.list_devices().size(), 2u);
  EXPECT_FALSE(devices.button_held("pad:0x1000"));
}

}  // namespace
}  // namespace hx::input
