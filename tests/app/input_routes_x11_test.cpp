// The backend's input routes with real devices: under an X server (ctest starts one) keys are
// pressed with xdotool, and a virtual SDL game controller stands in for a gamepad.
#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "backend_fixture.h"
#include "virtual_pad.h"

namespace hx::test {
namespace {

using namespace std::chrono_literals;

class InputRoutes : public BackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "needs an X server: run it through ctest, which starts one with xvfb-run";
    pad_ = std::make_unique<VirtualPad>("Route Test Pad");
    BackendFixture::SetUp();
  }
  void TearDown() override {
    BackendFixture::TearDown();
    pad_.reset();
  }

  std::future<HttpReply> start_capture() {
    return std::async(std::launch::async, [this] { return get("/api/bind"); });
  }

  // Presses and releases a control every 100 ms until the capture answers: whenever the
  // route took its baseline, a later press is seen.
  HttpReply press_until_answered(std::future<HttpReply>& reply,
                                 const std::function<void(bool)>& set) {
    bool down = false;
    while (reply.wait_for(100ms) != std::future_status::ready) {
      down = !down;
      set(down);
    }
    set(false);
    return reply.get();
  }

  std::unique_ptr<VirtualPad> pad_;
};

TEST_F(InputRoutes, DevicesListTheSoftwareEntriesThenTheController) {
  const HttpReply r = get("/api/devices");
  ASSERT_EQ(r.status, 200);
  const auto devices = r.json().at("devices");
  ASSERT_EQ(devices.size(), 3u) << r.body;
  EXPECT_EQ(devices[0], (nlohmann::json{{"id", "kbm"}, {"name", "Keyboard & Mouse"}}));
  EXPECT_EQ(devices[1], (nlohmann::json{{"id", "auto"}, {"name", "Gamepad (Auto)"}}));
  EXPECT_EQ(devices[2], (nlohmann::json{{"id", "pad:0"}, {"name", "Gamepad (Route Test Pad)"}}));
}

TEST_F(InputRoutes, WithoutAControllerOnlyTheSoftwareEntriesAreListed) {
  pad_.reset();
  const HttpReply r = get("/api/devices");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (nlohmann::json{{"devices",
                                       {{{"id", "kbm"}, {"name", "Keyboard & Mouse"}},
                                        {{"id", "auto"}, {"name", "Gamepad (Auto)"}}}}}))
      << r.body;
}

TEST_F(InputRoutes, OneCaptureAtATimeCapturesAKeyAndStatusAnswersMeanwhile) {
  std::future<HttpReply> first = start_capture();
  std::future<HttpReply> second = start_capture();
  // One of the two finds the other capturing and is refused at once.
  while (first.wait_for(10ms) != std::future_status::ready &&
         second.wait_for(10ms) != std::future_status::ready) {
  }
  const bool first_refused = first.wait_for(0ms) == std::future_status::ready;
  const HttpReply refused = first_refused ? first.get() : second.get();
  std::future<HttpReply>& running = first_refused ? second : first;
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json().at("error"), "a bind capture is already running");
  EXPECT_EQ(get("/api/status").status, 200);
  EXPECT_NE(running.wait_for(0ms), std::future_status::ready);
  const HttpReply r = press_until_answered(running, [](bool down) {
    ASSERT_EQ(std::system(down ? "xdotool keydown e" : "xdotool keyup e"), 0);
  });
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true}, {"code", "key:0x45"}, {"label", "E"}}));
}

// Each kind of control, pressed during a capture, answers its own code and label.
TEST_F(InputRoutes, BindCapturesEveryKindOfControl) {
  const auto xdotool = [](const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
  };
  struct Case {
    const char* what;
    std::function<void(bool)> set;
    const char* code;
    const char* label;
  };
  const Case cases[] = {
      // A notch is a press and release at once: one per "down" step.
      {"wheel up",
       [&](bool down) {
         if (down) xdotool("click 4");
       },
       "wheel:+", "Mouse Wheel Up"},
      {"wheel down",
       [&](bool down) {
         if (down) xdotool("click 5");
       },
       "wheel:-", "Mouse Wheel Down"},
      {"right mouse button", [&](bool down) { xdotool(down ? "mousedown 3" : "mouseup 3"); },
       "mb:0x02", "Right Mouse"},
      {"middle mouse button", [&](bool down) { xdotool(down ? "mousedown 2" : "mouseup 2"); },
       "mb:0x04", "Middle Mouse"},
      {"pad shoulder",
       [&](bool down) { pad_->set_button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, down); },
       "pad:0x0200", "RB"},
      {"pad A", [&](bool down) { pad_->set_button(SDL_CONTROLLER_BUTTON_A, down); }, "pad:0x1000",
       "A"},
      // SDL spreads a trigger's whole joystick range over its pull: the lowest value is let go.
      {"left trigger",
       [&](bool down) {
         pad_->set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT,
                        down ? SDL_JOYSTICK_AXIS_MAX : SDL_JOYSTICK_AXIS_MIN);
       },
       "trig:L", "Left Trigger"},
      {"right trigger",
       [&](bool down) {
         pad_->set_axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
                        down ? SDL_JOYSTICK_AXIS_MAX : SDL_JOYSTICK_AXIS_MIN);
       },
       "trig:R", "Right Trigger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = start_capture();
    const HttpReply r = press_until_answered(reply, c.set);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true}, {"code", c.code}, {"label", c.label}}));
  }
}

TEST_F(InputRoutes, NothingPressedAnswersNullsAfterTheTimeOut) {
  const auto started = std::chrono::steady_clock::now();
  const HttpReply r = get("/api/bind");
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (nlohmann::json{{"ok", true}, {"code", nullptr}, {"label", nullptr}}));
  EXPECT_GE(waited, 5.0);
}

}  // namespace
}  // namespace hx::test
