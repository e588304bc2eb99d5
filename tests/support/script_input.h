// What the user does with the devices, as a test or a soak sets it between driver frames.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "input/input.h"

namespace drivertest {

class ScriptInput final : public hx::input::Input {
 public:
  hx::input::Stick left, right;
  std::set<std::string, std::less<>> held;
  bool focused = true;
  hx::input::MouseDelta motion;
  int release_calls = 0;

  hx::input::Stick lstick(hx::input::PadSlot) override { return left; }
  hx::input::Stick rstick(hx::input::PadSlot) override { return right; }
  bool kdown(int) override { return false; }
  bool button_held(std::string_view code) noexcept override { return held.contains(code); }
  bool pcsx2_focused() noexcept override { return focused; }
  hx::input::MouseDelta take_mouse_motion() noexcept override {
    auto m = motion;
    motion = {};
    return m;
  }
  void release_capture() noexcept override { ++release_calls; }
};

}  // namespace drivertest
