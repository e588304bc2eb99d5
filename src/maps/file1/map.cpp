// File 1's map: construction, its patch sets, the scratch layout, the two caves and the memory
// helpers every concern shares. Camera and player, controls, scene and items live in their own
// hx_addresses_*.cpp files.
#include "maps/file1/map.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/le.h"
#include "patch/patcher.h"

namespace hx::maps::f1 {

namespace {

patch::Word word(std::uint32_t v) { return patch::word_of(v); }

}  // namespace

// ---- scratch layout and caves ----------------------------------------------------------------

hx::Result<void> scratch_layout(std::span<const ScratchRegion> regions) {
  return scratch_layout_of(regions, "File 1 ", "");
}

void check_scratch_layout(std::span<const ScratchRegion> regions) {
  if (const auto layout = scratch_layout(regions); !layout) throw std::logic_error(layout.error());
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

// ---- the map -----------------------------------------------------------------------------------

File1Map::File1Map(Link link)
    : PineRelease("file1", std::move(link),
                  {CONTROL_TYPE, BTN_MAP_TABLE, BTN_MAP_STRIDE, BTN_MAP_SOURCES, ACT_DASH}) {
  check_scratch_layout(SCRATCH_REGIONS);
  patch::CodePatches camera_words;
  for (const auto& [addr, w] : CODE_PATCHES) camera_words.emplace_back(addr, word(w));
  camera_ = io_.patcher(ORIG_FILE_CAMERA, CAM_FREEZE_ADDRS, std::move(camera_words));
  freeaim_ = io_.patcher(ORIG_FILE_FREEAIM, FREEAIM_FREEZE_ADDRS, {});
  vbtn_ = io_.patcher(ORIG_FILE_VBTN, {},
                      cave_patches(VBTN_CAVE, vbtn_cave(), VBTN_HOOK, VBTN_HOOK_WORD));
  reload_ = io_.patcher(ORIG_FILE_RELOAD, {},
                        cave_patches(RELOAD_CAVE, reload_cave(), RELOAD_HOOK, RELOAD_HOOK_WORD));
  // What a driver frame reads, in one request: her stance and action state, position, facing
  // row and heading; the camera (the hold check); the cut count and index; the control type
  // with the frame counter beside it (the driver's timing) and the whole button table the
  // type indexes; the camera set's first site (its periodic re-apply check); the injection
  // hook, the cave's first word and the scratch words (the once-a-second injection check).
  const std::array<hx::MemRange, 12> frame_reads = {{
      {char_base(0) + ACT_STANCE_OFF, ACT_SUBSTATE_OFF + 1 - ACT_STANCE_OFF},
      {P_POS, 12},
      {M_FWD_X, M_FWD_Z + 4 - M_FWD_X},
      {char_base(0) + HEADING_OFF, 2},
      {CAM_SRC, 24},
      {CUT_COUNT_ADDR, CUT_CURRENT + 1 - CUT_COUNT_ADDR},
      {CONTROL_TYPE, FRAMES + 4 - CONTROL_TYPE},
      {BTN_MAP_TABLE, 4 * BTN_MAP_STRIDE},
      {CAM_FREEZE_ADDRS[0], 4},
      {VBTN_HOOK, 4},
      {VBTN_CAVE, 4},
      {VBTN_SCRATCH, VBTN_SILENCE + 4 - VBTN_SCRATCH},
  }};
  io_.set_frame_reads(frame_reads);
}

File1Map::~File1Map() = default;

Roles File1Map::roles() { return roles_of(*this); }

hx::Memory& File1Map::mem() { return io_.mem(); }
std::filesystem::path File1Map::dir() { return io_.dir(); }

std::vector<std::uint8_t> File1Map::read(std::uint32_t addr, std::size_t size) {
  return io_.read(addr, size);
}

void File1Map::write(std::uint32_t addr, std::span<const std::uint8_t> data) {
  io_.write(addr, data);
}

std::uint8_t File1Map::read_u8(std::uint32_t addr) { return io_.read_u8(addr); }
std::int16_t File1Map::read_s16(std::uint32_t addr) { return io_.read_s16(addr); }
std::uint16_t File1Map::read_u16(std::uint32_t addr) { return io_.read_u16(addr); }
std::uint32_t File1Map::read_u32(std::uint32_t addr) { return io_.read_u32(addr); }
void File1Map::write_u8(std::uint32_t addr, std::uint8_t v) { io_.write_u8(addr, v); }
void File1Map::write_u32(std::uint32_t addr, std::uint32_t v) { io_.write_u32(addr, v); }
void File1Map::write_float(std::uint32_t addr, double v) { io_.write_float(addr, v); }

}  // namespace hx::maps::f1
