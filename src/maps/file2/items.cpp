// File 2 items and the one-button reload: the carried items and the gun's combine rules, the
// reload plan, and the cave that makes the game run its own combine on the next player tick
// (animated), with the direct quantity writes as the instant way when the cave is not in.
#include <algorithm>
#include <cstdio>

#include "base/le.h"
#include "maps/file2/map.h"
#include "patch/cave.h"
#include "patch/patcher.h"

namespace hx::maps::f2 {

namespace {

constexpr std::uint32_t CAVE_BYTES = 4 * RELOAD_CAVE_WORDS;
constexpr int MAX_RULES = 63;

template <std::size_t N>
bool one_of(const std::array<int, N>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A format with two conversions leaves c unused, which printf permits, and snprintf cuts the text
// at 95 characters.
std::string format(const char* fmt, int a, int b, int c = 0) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// The contract's quantity is unsigned, so a negative count is raised to 0 first; -1 would
// otherwise turn into 4294967295.
Item contract_item(const F2Item& it) {
  return {it.index, it.addr, static_cast<std::uint32_t>(std::max(it.qty, 0)), it.kind, it.owner};
}

// partner is compared with an item's type, not its table index; code selects between swapping and
// pouring.
struct Rule {
  int partner;
  int code;
};

}  // namespace

// Reads the record in one request, so its fields come from the same read. Index 3 lies 180 bytes
// into the table. The index is not range-checked, and alive is left for the caller to test.
std::optional<F2Item> File2Map::item(int index) {
  try {
    const std::uint32_t addr = ITEM_TABLE + static_cast<std::uint32_t>(index) * ITEM_STRIDE;
    const auto b = io_.read(addr, ITEM_STRIDE);
    return F2Item{index,
                  addr,
                  b[ITEM_ALIVE_OFF],
                  le::u16(b.data() + ITEM_TYPE_OFF),
                  le::s16(b.data() + ITEM_QTY_OFF),
                  le::u16(b.data() + ITEM_OWNER_OFF),
                  b[ITEM_KIND_OFF]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the first match, going through the carried slots in order and, within a slot, the gun's
// rules in order. A failed read at any point gives no plan.
std::optional<F2ReloadPlan> File2Map::find_reload_plan() {
  try {
    const int gi = io_.read_u8(P_EQUIPPED);
    if (gi == 0) return std::nullopt;
    const auto gun = item(gi);
    if (!gun || gun->alive == 0 || gun->owner == 0) return std::nullopt;
    const std::uint32_t def = ITEM_DEFS + static_cast<std::uint32_t>(gun->kind) * DEF_STRIDE;
    const int off = io_.read_s16(def + DEF_RULE_OFF);
    const int n = io_.read_s16(def + DEF_RULE_N_OFF);
    const int cap = io_.read_s16(def + DEF_CAP_OFF);
    // The count comes from game memory, so the bound keeps a garbage value from causing a long run
    // of reads.
    if (off < 0 || n < 1 || n > MAX_RULES) return std::nullopt;
    std::vector<Rule> rules;
    for (int j = 0; j < n; ++j) {
      // off counts 16-bit words while a rule takes 6 bytes: off 6 and j 2 give 12 + 12 = 24 bytes
      // into the table.
      const std::uint32_t rule = COMBINE_RULES + static_cast<std::uint32_t>(off * 2 + 6 * j);
      rules.push_back({io_.read_s16(rule), io_.read_s16(rule + 4)});
    }
    const auto slots = io_.read(P_CARRIED, CARRIED_SLOTS);
    for (int ai : slots) {
      if (ai == 0 || ai == gi) continue;
      const auto ammo = item(ai);
      if (!ammo || ammo->alive == 0 || ammo->owner == 0 || ammo->qty <= 0) continue;
      for (const Rule& r : rules) {
        if (r.partner != ammo->type || !one_of(RELOAD_CODES, r.code)) continue;
        F2ReloadPlan plan{*gun, *ammo, r.code, cap, std::nullopt, std::nullopt};
        // Magazine codes leave both move fields empty, which is what magazine() tests.
        if (!one_of(MAGAZINE_CODES, r.code)) {
          // With 12 rounds in a gun of capacity 15, 10 spare rounds give 3 for both values, but 2
          // spare rounds give move_full 2 and move 1.
          plan.move_full = std::min(ammo->qty, cap - gun->qty);
          plan.move = std::min(ammo->qty - 1, cap - gun->qty);
          // Only move_full rejects a full gun. A single spare round still yields a plan with move
          // 0, which the animated path can hand to the game.
          if (*plan.move_full <= 0) continue;
        }
        return plan;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;  // nothing to reload from what could not be read
  }
  return std::nullopt;
}

std::optional<ReloadPlan> File2Map::find_reload() {
  const auto plan = find_reload_plan();
  if (!plan) return std::nullopt;
  const Item ammo = contract_item(plan->ammo);
  return ReloadPlan{contract_item(plan->weapon), ammo, plan->cap, {ammo}};
}

std::optional<std::string> File2Map::do_reload() {
  const auto plan = find_reload_plan();
  if (!plan) return std::nullopt;
  const F2Item& gun = plan->weapon;
  const F2Item& ammo = plan->ammo;
  // Checked on each call, so the direct writes below take over whenever the hook is not in RAM.
  if (reload_patch_ready()) {
    // The game's combine decides what moves, and plays the reload.
    request_reload(gun.index, ammo.index);
    return format("animated: item %d + item %d", gun.index, ammo.index);
  }
  if (plan->magazine()) {
    // Both quantities come from the plan's copies, so the first write does not disturb the value
    // used by the second.
    io_.write_u16(gun.addr + ITEM_QTY_OFF, static_cast<std::uint16_t>(ammo.qty));
    io_.write_u16(ammo.addr + ITEM_QTY_OFF, static_cast<std::uint16_t>(gun.qty));
    return format("magazine: %d <-> %d rounds", gun.qty, ammo.qty);
  }
  // A pour always leaves at least one round in the ammunition item.
  const int n = *plan->move;
  if (n <= 0) return std::nullopt;
  io_.write_u16(gun.addr + ITEM_QTY_OFF, static_cast<std::uint16_t>(gun.qty + n));
  io_.write_u16(ammo.addr + ITEM_QTY_OFF, static_cast<std::uint16_t>(ammo.qty - n));
  return format("poured %d rounds (%d/%d)", n, gun.qty + n, plan->cap);
}

// The bytes match what the cave loads: flag, weapon, ammunition. The cave clears the flag itself
// when it takes the request.
void File2Map::request_reload(int weapon_idx, int ammo_idx) {
  // One write, so the cave never sees the flag without its indices.
  const std::array<std::uint8_t, 4> req = {1, static_cast<std::uint8_t>(weapon_idx & 0xFF),
                                           static_cast<std::uint8_t>(ammo_idx & 0xFF), 0};
  io_.write(RELOAD_REQ, req);
}

bool File2Map::reload_patch(bool on) {
  patch::Cave cave(*reload_, RELOAD_HOOK, RELOAD_HOOK_WORD);
  if (on) {
    cave.install();
  } else {
    cave.remove();
  }
  return true;
}

bool File2Map::ensure_reload_patch() { return reload_->ensure_applied(30); }

// Tests the live hook word rather than what was asked for; a failed read counts as not ready.
bool File2Map::reload_patch_ready() {
  try {
    return io_.read_u32(RELOAD_HOOK) == RELOAD_HOOK_WORD;
  } catch (const std::exception&) {
    return false;
  }
}

// Any nonzero byte counts as used, so an installed cave is reported too. The check only tells
// something before installation.
std::optional<std::string> File2Map::cave_space_problem() {
  std::vector<std::uint8_t> b;
  try {
    b = io_.mem().read_bytes(RELOAD_CAVE, CAVE_BYTES);
  } catch (const std::exception& e) {
    return std::string("could not read the cave space: ") + e.what();
  }
  if (b.size() < CAVE_BYTES) {
    return format("short read (%d of %d bytes)", static_cast<int>(b.size()),
                  static_cast<int>(CAVE_BYTES));
  }
  const auto used = std::count_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; });
  if (used == 0) return std::nullopt;
  // used is above 0 here, so the search finds a byte and b[first] stays in range.
  const auto first = static_cast<std::size_t>(
      std::find_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; }) - b.begin());
  char text[96];
  std::snprintf(text, sizeof text, "%d byte(s) in use, first at 0x%08X = 0x%02X",
                static_cast<int>(used), static_cast<unsigned>(RELOAD_CAVE + first), b[first]);
  return std::string(text);
}

bool File2Map::cave_space_is_free() { return !cave_space_problem().has_value(); }

}  // namespace hx::maps::f2
