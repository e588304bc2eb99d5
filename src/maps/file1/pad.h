// Presses File 1's controller buttons by writing the raw controller word straight into EE RAM,
// so the game's menus respond without any OS input. Used by the hx_pad command line and by the
// menu autopilot; single-threaded, over the process-wide PINE client.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace hx::pad {

// The raw word the game decodes itself (its decoded "held" copies do not move the menus).
inline constexpr std::array<std::uint32_t, 2> RAW_PAD = {0x00292b9c, 0x00292c1c};
// Active-low: no button pressed.
inline constexpr std::uint16_t IDLE = 0xffff;

struct Button {
  std::string_view name;
  std::uint16_t bit;
};
inline constexpr std::array<Button, 16> BUTTONS = {{
    {"SELECT", 0x0001},
    {"L3", 0x0002},
    {"R3", 0x0004},
    {"START", 0x0008},
    {"UP", 0x0010},
    {"RIGHT", 0x0020},
    {"DOWN", 0x0040},
    {"LEFT", 0x0080},
    {"L2", 0x0100},
    {"R2", 0x0200},
    {"L1", 0x0400},
    {"R1", 0x0800},
    {"TRIANGLE", 0x1000},
    {"CIRCLE", 0x2000},
    {"CROSS", 0x4000},
    {"SQUARE", 0x8000},
}};
inline constexpr std::uint16_t SELECT = 0x0001;
inline constexpr std::uint16_t START = 0x0008;
inline constexpr std::uint16_t UP = 0x0010;
inline constexpr std::uint16_t RIGHT = 0x0020;
inline constexpr std::uint16_t DOWN = 0x0040;
inline constexpr std::uint16_t LEFT = 0x0080;
inline constexpr std::uint16_t CIRCLE = 0x2000;
inline constexpr std::uint16_t CROSS = 0x4000;

// The time the pad tools and the autopilot hold buttons and wait by. By default the steady
// clock and a real sleep; a caller whose console runs its frames on another time (a test
// stepping the simulated console) puts its own clock in place before the tools run. The tools
// are single-threaded: the clock is not swapped while they run.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep_for;
};
// Puts `clock` in place; a Clock with an empty member gives back the steady clock.
void use_clock(Clock clock);
std::chrono::steady_clock::time_point now();
void sleep_for(std::chrono::steady_clock::duration d);

// The button's bit for a case-insensitive name; "IDLE" stands for all sixteen bits.
std::optional<std::uint16_t> button_bit(std::string_view name);

// The word, little-endian, to both raw addresses. Errors propagate.
void write_pad_word(std::uint16_t word);
// Writes the word again and again, as fast as PINE answers, for `ms` milliseconds (at least
// once).
void spam(std::uint16_t word, int ms);
// Idle for settle_ms, the buttons held for hold_ms, idle for settle_ms. The menus run at 30
// frames a second: 90 ms is one step (60 can miss the edge, 150 starts auto-repeat), and about
// three frames of idle on either side make a clean edge.
void press(std::uint16_t bits, int hold_ms = 90, int settle_ms = 100);
// The buttons held for ms, then idle for 30 ms.
void hold(std::uint16_t bits, int ms);
// Pins a vertical list's cursor to the top by holding UP, then steps down `index` times.
void select_index(int index, int home_ms = 800);

// Whether a game answers over PINE; if not, writes why to `out`: `no_link` when nothing
// answers, the sentence for it when PCSX2 runs without a game.
bool game_answers(std::ostream& out, std::string_view no_link);

// The command line (arguments after the program name); returns the exit status.
int run(std::span<const std::string> args, std::ostream& out);

}  // namespace hx::pad
