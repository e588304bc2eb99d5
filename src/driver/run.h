// What the driver takes from its surroundings besides the game map and the input devices: the
// settings store, the telemetry and the PINE link its owner built, the stop token it ends on, the
// clock it reads and sleeps through, where its console lines go and the overlay's datagram port.
// The launcher and the foreground tool use the defaults for the rest; tests pass a clock they
// step by hand, a string stream and a port of their own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stop_token>

#include "base/overlay_port.h"
#include "driver/driver.h"

namespace hx {
class Clock;
}
namespace hx::pine {
class Link;
}
namespace hx::record {
class Timeline;
}
namespace hx::settings {
class Store;
}

namespace hx::driver {

struct Telemetry;

using Clock = hx::Clock;

struct RunOptions {
  RunOptions(settings::Store& store, Telemetry& tel, pine::Link& pine_link)
      : settings(store), telemetry(tel), link(pine_link) {}

  // Where the run reads its settings and keeps the shoulder it swaps to.
  settings::Store& settings;
  // Where the frame's view and the console lines go.
  Telemetry& telemetry;
  // The link the game map talks over: its traffic feeds the debug rate line. Every read of the
  // game's memory, the room's walls included, goes through the memory the map was given.
  pine::Link& link;
  // The run ends once a stop is asked through it; a default token can never ask one.
  std::stop_token stop;
  Clock* clock = nullptr;       // null: the steady clock, whose sleeps end when a stop is asked
  std::ostream* out = nullptr;  // null: standard output
  std::uint16_t crosshair_port = hx::OVERLAY_PORT;
  bool force_debug = false;  // debug lines whatever the settings say
  // Each frame's traffic in a few batched requests where the map can; false sends every
  // read and write on its own (for comparisons).
  bool batch_frames = true;
  // The camera timed to the game's frames through its frame counter; false writes it on the
  // driver's own clock alone (for comparisons).
  bool lock_to_game_frames = true;
  // Null: nothing recorded. Given: the run makes its frame boundaries on it (the attach as
  // frame 0, a key frame, then one at the top of each frame and one before the hand-back) and
  // asks it at each stop check, so a recorder sees every frame and the stop where it fell,
  // and a replay ends the run where its recording ends.
  record::Timeline* timeline = nullptr;
};

// Drives the camera on `game` (see driver.h); `input` null reads no device.
void run(maps::Release& game, input::Input* input, const RunOptions& options);

}  // namespace hx::driver
