// What the rest of the program asks of the input devices: gamepad sticks per slot, key and
// button state behind bind codes, raw mouse motion, whether the emulator's window is in front,
// and pointer capture. The device layer implements this interface once per platform; the driver
// thread calls it every frame (the backend's request threads may read devices too), and every
// implementation degrades to "centred / released / no device / not focused" rather than fail.
#pragma once

#include <optional>
#include <string_view>

namespace hx::input {

// A stick after the dead zone, each axis in -1..1, +y up.
struct Stick {
  double x = 0.0;
  double y = 0.0;
};

// Raw mouse counts since the previous take, +x right, +y down.
struct MouseDelta {
  double dx = 0.0;
  double dy = 0.0;
};

// A gamepad slot 0..3; absent picks the most deflected pad.
using PadSlot = std::optional<int>;

class Input {
 public:
  virtual ~Input() = default;
  virtual Stick lstick(PadSlot slot) = 0;
  virtual Stick rstick(PadSlot slot) = 0;
  // A Windows virtual-key code (keys and mouse buttons); true while it is down.
  virtual bool kdown(int vk) = 0;

  // Whether the control behind a bind code is held now; malformed or unbound reads as false.
  // A wheel notch reads as held for the one frame it is handed out in (see next_frame).
  virtual bool button_held(std::string_view /*code*/) noexcept { return false; }
  // Called by the driver at the start of every frame: each wheel notch that arrived since is
  // handed out as a press lasting one frame, with a frame released between two notches of the
  // same direction, so a press action acts once per notch.
  virtual void next_frame() noexcept {}
  // Whether the window in front belongs to the emulator.
  virtual bool pcsx2_focused() noexcept { return false; }
  // Capture follows `auto_kbm` and the emulator's focus: on exactly when both hold.
  virtual void update_auto_capture(bool /*auto_kbm*/) noexcept {}
  virtual bool is_captured() noexcept { return false; }
  // Motion since the previous take on this thread; (0, 0) unless captured.
  virtual MouseDelta take_mouse_motion() noexcept { return {}; }
  // Gives the pointer back (shown, unconfined). Safe to call any number of times.
  virtual void release_capture() noexcept {}
};

// No device at all: sticks centred, every key up. Used where no input backend exists.
class NeutralInput final : public Input {
 public:
  Stick lstick(PadSlot) override { return {}; }
  Stick rstick(PadSlot) override { return {}; }
  bool kdown(int) override { return false; }
};

}  // namespace hx::input
