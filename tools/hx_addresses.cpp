// File 1's map: construction, its patch sets, the scratch layout, the two caves and the memory
// helpers every concern shares. Camera and player, controls, scene and items live in their own
// hx_addresses_*.cpp files.
#include "hx_addresses.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "hx_config.h"
#include "hx_le.h"
#include "hx_patch.h"
#include "hx_pine.h"

namespace hx::maps::f1 {

namespace {

patch::Word word(std::uint32_t v) { return patch::word_of(v); }

patch::CodePatches cave_patches(std::uint32_t first, std::span<const std::uint32_t> cave,
                                std::uint32_t hook_addr, std::uint32_t hook_word) {
  patch::CodePatches out;
  for (std::size_t i = 0; i < cave.size(); ++i) {
    out.emplace_back(first + static_cast<std::uint32_t>(4 * i), word(cave[i]));
  }
  // The jump into the cave goes in after every cave word is in place.
  out.emplace_back(hook_addr, word(hook_word));
  return out;
}

}  // namespace

// ---- scratch layout and caves ----------------------------------------------------------------

std::optional<std::string> scratch_overlap(std::span<const ScratchRegion> regions) {
  std::vector<ScratchRegion> sorted(regions.begin(), regions.end());
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const ScratchRegion& a, const ScratchRegion& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto& a = sorted[i - 1];
    const auto& b = sorted[i];
    if (a.end > b.start) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "File 1 scratch regions overlap: %.*s ends 0x%08X but %.*s starts 0x%08X",
                    static_cast<int>(a.name.size()), a.name.data(), static_cast<unsigned>(a.end),
                    static_cast<int>(b.name.size()), b.name.data(), static_cast<unsigned>(b.start));
      return std::string(text);
    }
  }
  return std::nullopt;
}

void _check_scratch_layout(std::span<const ScratchRegion> regions) {
  if (auto problem = scratch_overlap(regions)) throw std::logic_error(*problem);
}

std::array<std::uint32_t, VBTN_CAVE_WORDS> vbtn_cave() {
  using namespace mips;
  std::array<std::uint32_t, VBTN_CAVE_WORDS> w{};
  std::size_t i = 0;
  const auto at_addr = [&] { return VBTN_CAVE + static_cast<std::uint32_t>(4 * i); };
  // $at = *(u32*)addr
  const auto load = [&](std::uint32_t addr) {
    w[i++] = lui(at, hi16(addr));
    w[i++] = ori(at, at, lo16(addr));
    w[i++] = lw(at, 0, at);
  };
  w[i++] = lw(t4, 0, a2);  // the mapper's own load, displaced by the hook
  load(VBTN_KEEPMASK);
  w[i++] = and_(t4, t4, at);
  load(VBTN_SCRATCH);
  w[i++] = or_(t4, t4, at);
  load(VBTN_SILENCE);
  const std::uint32_t back_jump = VBTN_CAVE + 4 * (VBTN_CAVE_WORDS - 2);
  w[i] = beqz(at, at_addr(), back_jump);
  ++i;
  w[i++] = NOP;
  // The stick is rewritten inside the function that reads it, so no frame of the real stick
  // reaches the game while silenced. Only two distinct values: 0 from $zero, the other in $at.
  std::uint16_t other = 0;
  for (auto v : PAD_STICK_CENTRED) other = v != 0 ? v : other;
  w[i++] = addiu(at, zero, static_cast<std::int16_t>(other));
  for (std::size_t k = 0; k < PAD_STICK_CENTRED.size(); ++k) {
    const auto off = static_cast<std::int16_t>(PAD_STICK_OFF + 2 * k);
    w[i++] = sh(PAD_STICK_CENTRED[k] != 0 ? at : zero, off, a2);
  }
  w[i++] = j(VBTN_BACK);
  w[i++] = NOP;
  return w;
}

std::array<std::uint32_t, RELOAD_CAVE_WORDS> reload_cave() {
  using namespace mips;
  std::array<std::uint32_t, RELOAD_CAVE_WORDS> w{};
  std::size_t i = 0;
  const auto at_addr = [&] { return RELOAD_CAVE + static_cast<std::uint32_t>(4 * i); };
  const auto rel = [](std::uint32_t addr) { return static_cast<std::int16_t>(addr - RELOAD_REQ); };
  const std::uint32_t exit = RELOAD_CAVE + 4 * (RELOAD_CAVE_WORDS - 3);

  w[i++] = RELOAD_DISPLACED;
  w[i++] = lui(v0, hi16(RELOAD_REQ));
  w[i++] = ori(v0, v0, lo16(RELOAD_REQ));
  w[i++] = sw(v0, rel(RELOAD_FP), v0);
  w[i++] = lbu(v1, 0, v0);
  w[i] = beqz(v1, at_addr(), exit);
  ++i;
  w[i++] = NOP;
  w[i++] = sb(zero, 0, v0);  // consume the request before the combine runs
  w[i++] = sd(a0, 0x18, sp);
  w[i++] = lbu(a1, 1, v0);
  w[i++] = lbu(a2, 2, v0);
  w[i++] = jal(ITEM_COMBINE_FN);
  w[i++] = NOP;
  w[i++] = lui(at, hi16(RELOAD_RET));
  w[i++] = ori(at, at, lo16(RELOAD_RET));
  w[i++] = sw(v0, 0, at);
  w[i++] = ld(a0, 0x18, sp);
  w[i++] = ld(ra, 0x10, sp);  // exit
  w[i++] = j(RELOAD_BACK);
  w[i++] = NOP;
  return w;
}

// ---- conversions -------------------------------------------------------------------------------

double bams_to_deg(std::int64_t v) { return static_cast<double>(v & 0xFFFF) * 360.0 / 65536.0; }

std::uint16_t deg_to_bams(double deg) {
  double m = std::fmod(deg, 360.0);
  if (m < 0) m += 360.0;
  // nearbyint rounds halves to even, as a round-to-nearest of a float should.
  const auto v = static_cast<std::int64_t>(std::nearbyint(m * 65536.0 / 360.0));
  return static_cast<std::uint16_t>(v & 0xFFFF);
}

std::int16_t heading_units(double deg) {
  const int v = deg_to_bams(deg);
  return static_cast<std::int16_t>(v >= 32768 ? v - 65536 : v);
}

// ---- the map -----------------------------------------------------------------------------------

File1Map::File1Map(Link link) : link_(std::move(link)) {
  _check_scratch_layout(SCRATCH_REGIONS);
  if (!link_.memory) link_.memory = []() -> hx::Memory& { return hx::pine::process_memory(); };
  if (!link_.directory) link_.directory = [] { return hx::config::base_dir(); };

  const patch::MemorySource memory =
      std::function<hx::Memory&()>([this]() -> hx::Memory& { return mem(); });
  const auto file = [this](std::string_view name) {
    return patch::PathSource(std::function<std::filesystem::path()>(
        [this, name] { return dir() / std::filesystem::path(name); }));
  };

  patch::CodePatches camera_words;
  for (const auto& [addr, w] : CODE_PATCHES) camera_words.emplace_back(addr, word(w));
  camera_ = std::make_unique<patch::CodePatcher>(
      file(ORIG_FILE_CAMERA),
      std::vector<std::uint32_t>(CAM_FREEZE_ADDRS.begin(), CAM_FREEZE_ADDRS.end()),
      std::move(camera_words), memory);
  freeaim_ = std::make_unique<patch::CodePatcher>(
      file(ORIG_FILE_FREEAIM),
      std::vector<std::uint32_t>(FREEAIM_FREEZE_ADDRS.begin(), FREEAIM_FREEZE_ADDRS.end()),
      patch::CodePatches{}, memory);
  const auto vcave = vbtn_cave();
  vbtn_ = std::make_unique<patch::CodePatcher>(
      file(ORIG_FILE_VBTN), std::vector<std::uint32_t>{},
      cave_patches(VBTN_CAVE, vcave, VBTN_HOOK, VBTN_HOOK_WORD), memory);
  const auto rcave = reload_cave();
  reload_ = std::make_unique<patch::CodePatcher>(
      file(ORIG_FILE_RELOAD), std::vector<std::uint32_t>{},
      cave_patches(RELOAD_CAVE, rcave, RELOAD_HOOK, RELOAD_HOOK_WORD), memory);
}

File1Map::~File1Map() = default;

bool File1Map::provides(Op op) const {
  switch (op) {
    case Op::camera_holds:
    case Op::freeze_heading:
    case Op::player_controllable:
    case Op::ui_open:
    case Op::set_virtual_hold:
    case Op::is_aiming:
    case Op::suppress_auto_aim:
    case Op::set_aim_tier:
    case Op::cave_space_problem:
      return false;
    default:
      return true;
  }
}

bool File1Map::hook() { return hx::pine::hook(); }

std::string File1Map::game_id() {
  try {
    return hx::pine::client().game_id();
  } catch (const std::exception&) {
    return "";
  }
}

hx::Memory& File1Map::mem() { return link_.memory(); }
std::filesystem::path File1Map::dir() { return link_.directory(); }

std::vector<std::uint8_t> File1Map::read(std::uint32_t addr, std::size_t size) {
  auto data = mem().read_bytes(addr, size);
  if (data.size() < size) throw std::runtime_error("short read");
  return data;
}

void File1Map::write(std::uint32_t addr, std::span<const std::uint8_t> data) {
  mem().write_bytes(addr, data);
}

std::uint8_t File1Map::read_u8(std::uint32_t addr) { return read(addr, 1)[0]; }
std::int16_t File1Map::read_s16(std::uint32_t addr) { return le::s16(read(addr, 2).data()); }
std::uint16_t File1Map::read_u16(std::uint32_t addr) { return le::u16(read(addr, 2).data()); }
std::uint32_t File1Map::read_u32(std::uint32_t addr) { return le::u32(read(addr, 4).data()); }

void File1Map::write_u8(std::uint32_t addr, std::uint8_t v) {
  write(addr, std::span<const std::uint8_t>(&v, 1));
}
void File1Map::write_u32(std::uint32_t addr, std::uint32_t v) { write(addr, le::bytes32(v)); }
void File1Map::write_float(std::uint32_t addr, double v) {
  write(addr, le::bytesf(static_cast<float>(v)));
}

void File1Map::seed_zero_originals(patch::CodePatcher& set, std::uint32_t first,
                                   std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    set.originals().try_emplace(first + static_cast<std::uint32_t>(4 * i), patch::NOP);
  }
}

namespace {

// Clears a set's intent without writing anything: with no engine word known, the restore has
// nothing to put back.
void clear_intent_only(patch::CodePatcher& set) {
  patch::Originals held;
  held.swap(set.originals());
  try {
    set.apply(false);
  } catch (...) {
    set.originals().swap(held);
    throw;
  }
  set.originals().swap(held);
}

}  // namespace

void File1Map::remove_cave(patch::CodePatcher& set, std::uint32_t hook_addr,
                           std::uint32_t hook_word) {
  // The patcher restores in site order, cave words before the hook; with the hook still live,
  // a game frame falling into that stretch would run a half-zeroed cave and slide past its end
  // into the data that follows it. So the hook's engine word goes back first, on its own.
  auto& originals = set.originals();
  auto hook = originals.extract(hook_addr);
  const auto put_back = [&] {
    if (hook) originals.insert(std::move(hook));
  };
  if (hook) {
    try {
      // The hook site is live engine code whenever the hook is out: it is written only when
      // it does not already hold the engine's word.
      const auto live = read(hook_addr, 4);
      if (!std::equal(live.begin(), live.end(), hook.mapped().begin())) {
        write(hook_addr, set.sentinel());
        write(hook_addr, hook.mapped());
      }
    } catch (const std::exception& e) {
      put_back();
      clear_intent_only(set);
      throw patch::RestoreIncomplete({{hook_addr, e.what()}});
    }
  } else {
    bool live = true;
    try {
      live = read_u32(hook_addr) == hook_word;
    } catch (const std::exception&) {
      // Unknown: treat the hook as live and keep the cave.
    }
    if (live) {
      // The engine's word is not known (a run died patched and its originals are gone): the
      // hook stays, and so does the cave it jumps into, until a save-state load or a reboot.
      clear_intent_only(set);
      return;
    }
  }
  try {
    set.apply(false);  // the cave words; the hook is held out, already back
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
}

File1Map& instance() {
  static File1Map map;
  return map;
}

}  // namespace hx::maps::f1
