// Drives File 1's menus from whatever screen is showing to a goal screen, pressing buttons
// through the pad tools' Pad. Single-threaded, over the PINE link the pad writes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "maps/file1/pad.h"

namespace hx::autopilot {

// The id of the menu screen that is showing.
inline constexpr std::uint32_t ID = 0x00292db0;
inline constexpr std::uint32_t GOAL_LOBBY = 0x01;
inline constexpr std::uint32_t GOAL_TERMS = 0x03;

struct Rule {
  std::string_view name;
  std::function<void(hx::pad::Pad&)> action;
};
// The rule for a screen, or nothing for a screen the autopilot does not know.
std::optional<Rule> rule_for(std::uint32_t screen);

struct Timing {
  std::chrono::nanoseconds give_up = std::chrono::seconds(90);
  std::chrono::nanoseconds settle_poll = std::chrono::milliseconds(150);
  int settle_reads = 12;  // re-reads after the first
  int settle_agree = 3;   // equal reads in a row, the first counted
  std::chrono::nanoseconds step_wait = std::chrono::milliseconds(400);
};

// The screen id once it has stopped changing (menus animate between screens), read through the
// pad's link and waited for on its clock.
std::uint32_t settled_screen(hx::pad::Pad& pad, const Timing& timing = {});

// The command line (arguments after the program name) on `pad`; returns the exit status: 0
// goal reached, 1 no PINE, 2 a screen without a rule (or a bad goal), 3 time-out.
int run(hx::pad::Pad& pad, std::span<const std::string> args, std::ostream& out,
        const Timing& timing = {});

}  // namespace hx::autopilot
