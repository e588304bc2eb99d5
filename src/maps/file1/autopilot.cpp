#include "maps/file1/autopilot.h"

#include <chrono>
#include <cstdio>

#include "base/le.h"
#include "pine/link.h"

namespace hx::autopilot {

namespace {

std::uint32_t read_screen(hx::pad::Pad& pad) {
  const auto b = pad.link().memory().read_bytes(ID, 4);
  if (b.size() < 4) throw hx::pine::PineError("short read of the screen id");
  return le::u32(b.data());
}

std::optional<std::uint32_t> parse_goal(const std::string& text) {
  try {
    std::size_t used = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const auto v = std::stoul(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
    if (used != text.size() - (hex ? 2 : 0)) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Rule> rule_for(std::uint32_t screen) {
  using namespace hx::pad;
  switch (screen) {
    case 0x14:
      return Rule{"Start", [](Pad& pad) { pad.press(START); }};
    case 0x15:
      return Rule{"select(1)+O", [](Pad& pad) {
                    pad.select_index(1);
                    pad.press(CIRCLE);
                  }};
    case 0x00:
    case 0x02:
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x11:
    case 0x1f:
      return Rule{"O", [](Pad& pad) { pad.press(CIRCLE); }};
    case 0x04:
    case 0x0f:
      return Rule{"Right+O", [](Pad& pad) {
                    pad.press(RIGHT);
                    pad.press(CIRCLE);
                  }};
    default:
      return std::nullopt;
  }
}

std::uint32_t settled_screen(hx::pad::Pad& pad, const Timing& timing) {
  std::uint32_t last = read_screen(pad);
  int agree = 1;
  for (int i = 0; i < timing.settle_reads; ++i) {
    pad.clock().sleep_for(timing.settle_poll);
    const auto v = read_screen(pad);
    agree = v == last ? agree + 1 : 1;
    last = v;
    if (agree >= timing.settle_agree) return v;
  }
  return last;
}

int run(hx::pad::Pad& pad, std::span<const std::string> args, std::ostream& out,
        const Timing& timing) {
  std::uint32_t goal = GOAL_LOBBY;
  if (!args.empty()) {
    const auto g = parse_goal(args[0]);
    if (!g) {
      out << "usage: hx_autopilot [GOAL]   (screen id, decimal or 0x hex; default 1)\n";
      return 2;
    }
    goal = *g;
  }
  if (!pad.game_answers(out, "NO PINE")) return 1;
  const auto end = pad.clock().now() + timing.give_up;
  char line[96];
  while (pad.clock().now() < end) {
    const auto screen = settled_screen(pad, timing);
    if (screen == goal) {
      std::snprintf(line, sizeof line, "reached goal 0x%02x\n", static_cast<unsigned>(screen));
      out << line;
      return 0;
    }
    const auto rule = rule_for(screen);
    if (rule) rule->action(pad);
    std::snprintf(line, sizeof line, "screen 0x%02x -> %s\n", static_cast<unsigned>(screen),
                  rule ? std::string(rule->name).c_str() : "(no rule!)");
    out << line << std::flush;
    if (!rule) return 2;
    pad.clock().sleep_for(timing.step_wait);
  }
  out << "timeout\n";
  return 3;
}

}  // namespace hx::autopilot
