// File 1 items and the one-button reload: the global item table with its owners, the item
// definitions, the reload plan, and the cave that makes the engine run its own combine (gun
// plus ammunition) from inside its frame, so the reload animates and moves rounds as the game
// does.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/le.h"
#include "maps/file1/map.h"
#include "patch/cave.h"
#include "patch/patcher.h"

namespace hx::maps::f1 {

std::vector<Item> File1Map::items() {
  std::vector<Item> out;
  std::vector<std::uint8_t> table;
  try {
    // One read of the whole table: a snapshot of one instant, in one PINE message.
    table = read(ITEM_TABLE, static_cast<std::size_t>(ITEM_SLOTS) * ITEM_STRIDE);
  } catch (const std::exception&) {
    return out;
  }
  for (int slot = 0; slot < ITEM_SLOTS; ++slot) {
    const std::uint8_t* rec = table.data() + static_cast<std::size_t>(slot) * ITEM_STRIDE;
    Item item;
    item.slot = slot;
    item.addr = ITEM_TABLE + static_cast<std::uint32_t>(slot) * ITEM_STRIDE;
    item.count = le::u32(rec + ITEM_COUNT_OFF);
    item.type = rec[ITEM_TYPE_OFF];
    item.owner = le::u16(rec + ITEM_OWNER_OFF);
    if (item.count == 0 && item.type == 0) continue;
    out.push_back(item);
  }
  return out;
}

std::optional<Item> File1Map::item_at(int slot) {
  for (const auto& item : items()) {
    if (item.slot == slot) return item;
  }
  return std::nullopt;
}

std::vector<Item> File1Map::items_of_type(int type) {
  std::vector<Item> out;
  for (const auto& item : items()) {
    if (item.type == type) out.push_back(item);
  }
  return out;
}

std::optional<std::uint32_t> File1Map::magazine(int slot) {
  const auto item = item_at(slot);
  if (!item) return std::nullopt;
  return item->count;
}

bool File1Map::set_magazine(std::int64_t rounds, int slot) {
  const auto item = item_at(slot);
  if (!item) return false;
  write_u32(item->addr + ITEM_COUNT_OFF,
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(rounds, 0, 0xFFFFFFFF)));
  return true;
}

std::optional<ItemDef> File1Map::item_def(int def_index) {
  try {
    const std::uint32_t addr = ITEM_DEFS + static_cast<std::uint32_t>(def_index) * DEF_STRIDE;
    const auto b = read(addr + DEF_RULE_OFF, DEF_CAP_OFF + 2 - DEF_RULE_OFF);
    const auto at = [&](std::uint32_t off) { return le::s16(b.data() + (off - DEF_RULE_OFF)); };
    return ItemDef{addr, at(DEF_RULE_OFF), at(DEF_RULE_N_OFF), at(DEF_CAP_OFF)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> File1Map::equipped_item(int slot) {
  try {
    const int v = read_u8(char_base(slot) + EQUIPPED_OFF);
    if (v == 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<int> File1Map::equipped_items(int slot) {
  if (auto e = equipped_item(slot)) return {*e};
  return {};
}

std::vector<Item> File1Map::owned_items(int slot) {
  // The table is global: most records lie in rooms. Without this filter a reload would take
  // rounds from a gun on the floor of another room.
  std::vector<Item> out;
  for (const auto& item : items()) {
    if (item.owner == slot + 1) out.push_back(item);
  }
  return out;
}

std::uint8_t File1Map::def_flags(int def_index) {
  try {
    return read_u8(ITEM_DEFS + static_cast<std::uint32_t>(def_index) * DEF_STRIDE);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- reload ------------------------------------------------------------------------------------

bool File1Map::reload_patch(bool on) {
  if (!on) {
    patch::Cave(*reload_, RELOAD_HOOK, RELOAD_HOOK_WORD).remove();
    return true;
  }
  try {
    // No stale request may fire the moment the hook goes in.
    write_u32(RELOAD_REQ, 0);
  } catch (const std::exception&) {
    return false;
  }
  seed_zero_originals(*reload_, RELOAD_CAVE, RELOAD_CAVE_WORDS);
  reload_->apply(true);
  return true;
}

bool File1Map::reload_patch_ready() {
  if (!reload_->wants_applied()) return false;
  try {
    return read_u32(RELOAD_HOOK) == RELOAD_HOOK_WORD;
  } catch (const std::exception&) {
    return false;
  }
}

bool File1Map::ensure_reload_patch() { return reload_->ensure_applied(30); }

std::optional<std::uint32_t> File1Map::request_reload(int weapon_slot, int ammo_slot) {
  try {
    // The result is preset before the flag goes up, so a result read after the flag fell is
    // this request's.
    write_u32(RELOAD_RET, RELOAD_RET_NONE);
    const std::array<std::uint8_t, 3> req = {1, static_cast<std::uint8_t>(weapon_slot & 0xFF),
                                             static_cast<std::uint8_t>(ammo_slot & 0xFF)};
    write(RELOAD_REQ, req);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    for (int i = 0; i < RELOAD_POLLS; ++i) {
      // On the run's clock: a recorder sees the wait, and a stepped game runs through it.
      io_.clock().sleep_for(RELOAD_POLL);
      if (read_u8(RELOAD_REQ) != 0) continue;
      // The cave clears the flag before it calls the combine and stores the result after it;
      // a read that falls in between sees the preset, so the wait goes on for the result.
      const auto ret = read_u32(RELOAD_RET);
      if (ret != RELOAD_RET_NONE) return ret;
    }
    const auto ret = read_u32(RELOAD_RET);
    if (ret == RELOAD_RET_NONE) return std::nullopt;
    return ret;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ReloadPlan> File1Map::find_reload(int slot) {
  try {
    std::map<int, Item> carried;
    for (const auto& item : owned_items(slot)) carried.emplace(item.slot, item);
    const auto equipped = equipped_item(slot);
    if (!equipped) return std::nullopt;
    const auto gun = carried.find(*equipped);
    if (gun == carried.end()) return std::nullopt;
    const auto def = item_def(gun->second.type);
    if (!def || def->cap <= 1) return std::nullopt;
    if (gun->second.count >= static_cast<std::uint32_t>(def->cap)) return std::nullopt;

    std::vector<Item> candidates;
    for (const auto& [s, item] : carried) {
      if (s != gun->first && item.count > 0) candidates.push_back(item);
    }
    if (candidates.empty()) return std::nullopt;
    // The game decides what loads a gun; items its definitions flag as ammunition are offered
    // first, the rest in table order.
    std::vector<std::pair<Item, bool>> flagged;
    for (const auto& c : candidates) {
      flagged.emplace_back(c, (def_flags(c.type) & DEF_FLAG_AMMO_FIRST) != 0);
    }
    std::stable_partition(flagged.begin(), flagged.end(), [](const auto& p) { return p.second; });
    ReloadPlan plan;
    plan.weapon = gun->second;
    plan.cap = def->cap;
    for (const auto& [c, f] : flagged) plan.candidates.push_back(c);
    plan.ammo = plan.candidates.front();
    return plan;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> File1Map::do_reload(std::optional<ReloadPlan> plan, int slot) {
  if (!plan) plan = find_reload(slot);
  if (!plan) return std::nullopt;
  // File 1 has no reload without the cave: the engine must run the combine itself.
  if (!reload_patch_ready()) return std::nullopt;
  std::vector<Item> offers = plan->candidates;
  if (offers.empty()) offers.push_back(plan->ammo);
  // A refusal moves nothing, so offering every candidate needs no ammunition table.
  for (const auto& c : offers) {
    if (request_reload(plan->weapon.slot, c.slot) == 0u) {
      char text[64];
      std::snprintf(text, sizeof text, "reloading from %d (%u/%d)", c.slot,
                    static_cast<unsigned>(plan->weapon.count + 1), plan->cap);
      return std::string(text);
    }
  }
  return std::nullopt;
}

}  // namespace hx::maps::f1
