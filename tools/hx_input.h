// What the camera driver asks of the input devices: gamepad sticks per slot and key state.
// The device layer implements this interface; the driver thread calls it every frame, and
// implementations degrade to "centred / released / no device" rather than fail.
#pragma once

#include <optional>

namespace hx::input {

// A stick after the dead zone, each axis in -1..1, +y up.
struct Stick {
  double x = 0.0;
  double y = 0.0;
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
};

// No device at all: sticks centred, every key up. Used where no input backend exists.
class NeutralInput final : public Input {
 public:
  Stick lstick(PadSlot) override { return {}; }
  Stick rstick(PadSlot) override { return {}; }
  bool kdown(int) override { return false; }
};

}  // namespace hx::input
