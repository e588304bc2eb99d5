// The camera driver's entry: takes over the game's camera on one game map, drives the
// over-the-shoulder camera and the modern controls frame by frame until asked to stop, then
// hands everything back to the game. Runs on the thread that calls it (the supervisor's
// "hx-camera-driver" thread, or the main thread of the foreground tool).
#pragma once

#include <atomic>

namespace hx::maps {
class Release;
}
namespace hx::input {
class Input;
}

namespace hx::driver {

// Set by another thread (or a signal) to ask the driver to stop. run() reads it on entry, during
// its attach and at the top of every frame, and clears it once it has acted on it: a stop asked
// for before the run began ends that run at once, and nothing else may clear it.
inline std::atomic<bool> STOP_REQUESTED{false};

inline constexpr const char* PINE_NOT_CONNECTED =
    "PINE not connected - boot the game in PCSX2 with PINE enabled.";

// The camera driver's entry, run(), is declared in run.h with what a run takes. It runs until
// STOP_REQUESTED (returning at once, and clearing it, when it is already set), throws
// std::runtime_error(PINE_NOT_CONNECTED) when the map cannot hook the emulator (nothing changed in
// the game then), and lets any other attach error propagate after the hand-back has run.

}  // namespace hx::driver
