// File 2's map: construction, its patch sets with their preset originals, the scratch layout,
// the three caves and the link to the console.
#include "maps/file2/map.h"

#include <stdexcept>

#include "patch/patcher.h"

namespace hx::maps::f2 {

// ---- scratch layout and caves ----------------------------------------------------------------

hx::Result<void> scratch_layout(std::span<const ScratchRegion> regions) {
  return scratch_layout_of(regions, "",
                           " - whichever is written second will be executed as the other's data");
}

void check_scratch_layout(std::span<const ScratchRegion> regions) {
  if (const auto layout = scratch_layout(regions); !layout) throw std::logic_error(layout.error());
}

std::vector<std::uint32_t> camera_nop_sites() {
  std::vector<std::uint32_t> sites;
  for (auto set : {std::span<const std::uint32_t>(CAM_FREEZE_ADDRS),
                   std::span<const std::uint32_t>(FOV_FREEZE_ADDRS),
                   std::span<const std::uint32_t>(NEARFAR_FREEZE_ADDRS),
                   std::span<const std::uint32_t>(CAMSRC_FREEZE_ADDRS),
                   std::span<const std::uint32_t>(OBJVIS_FREEZE_ADDRS)}) {
    sites.insert(sites.end(), set.begin(), set.end());
  }
  return sites;
}

std::array<std::uint32_t, CAVE_WORDS> vbtn_cave() {
  using namespace mips;
  return {
      lui(v0, hi16(VBTN_SCRATCH)),
      ori(v0, v0, lo16(VBTN_SCRATCH)),
      lw(v0, 0, v0),
      lw(v1, HELD_OFF, s0),
      or_(v1, v1, v0),
      sw(v1, HELD_OFF, s0),
      VBTN_DISPLACED,
      j(BACK),
      NOP,
  };
}

std::array<std::uint32_t, CAVE2_WORDS> vbtn_cave2() {
  using namespace mips;
  return {
      lw(v0, HELD_OFF, s0),
      lui(at, hi16(VBTN_SCRATCH)),
      ori(at, at, lo16(VBTN_SCRATCH)),
      lw(at, 0, at),
      or_(v0, v0, at),
      sw(v0, HELD_OFF, s0),
      andi(v0, v0, VBTN_HELD_TEST),  // what the game's code after the hook expects in $v0
      j(BACK2),
      NOP,
  };
}

std::array<std::uint32_t, RELOAD_CAVE_WORDS> reload_cave() {
  using namespace mips;
  const auto at_word = [](std::size_t i) {
    return RELOAD_CAVE + static_cast<std::uint32_t>(4 * i);
  };
  constexpr std::size_t BRANCH = 3, kDisplaced = 16;
  return {
      lui(v0, hi16(RELOAD_REQ)),
      ori(v0, v0, lo16(RELOAD_REQ)),
      lbu(v1, 0, v0),
      beqz(v1, at_word(BRANCH), at_word(kDisplaced)),
      NOP,
      sb(zero, 0, v0),  // the request is taken, whatever the combine then does
      addiu(sp, sp, -0x20),
      sd(ra, 0, sp),
      sd(a0, 8, sp),
      lbu(a1, 1, v0),
      lbu(a2, 2, v0),
      jal(ITEM_COMBINE_FN),
      NOP,
      ld(ra, 0, sp),
      ld(a0, 8, sp),
      addiu(sp, sp, 0x20),
      RL_DISPLACED,
      j(RL_BACK),
      NOP,
  };
}

// ---- the map -----------------------------------------------------------------------------------

namespace {

patch::CodePatches camera_code_patches() {
  auto out = cave_patches(CAVE, vbtn_cave(), VBTN_HOOK, VBTN_HOOK_WORD);
  auto second = cave_patches(CAVE2, vbtn_cave2(), VBTN_HOOK2, VBTN_HOOK2_WORD);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

patch::CodePatches wall_code_patches() {
  patch::CodePatches out;
  for (const auto& [addr, w] : WALL_FADE_PATCHES) out.emplace_back(addr, patch::word_of(w));
  return out;
}

}  // namespace

File2Map::File2Map(Link link)
    : PineRelease("file2", link,
                  {CONTROL_TYPE, BTN_MAP_TABLE, BTN_MAP_STRIDE, BTN_SOURCE_NAMES, ACT_DASH}),
      own_pacer_(link.pacer != nullptr ? nullptr : std::make_unique<hx::ThreadPacer>()),
      pacer_(link.pacer != nullptr ? *link.pacer : *own_pacer_) {
  check_scratch_layout(SCRATCH_REGIONS);
  camera_ = io_.patcher(ORIG_FILE_CAMERA, camera_nop_sites(), camera_code_patches());
  heading_ = io_.patcher(ORIG_FILE_HEADING, HEADING_FREEZE_ADDRS, {});
  freeaim_ = io_.patcher(ORIG_FILE_FREEAIM, FREEAIM_FREEZE_ADDRS, {});
  const std::array<std::uint32_t, 1> applicator = {OBJVIS_CUT_APPLICATOR};
  objall_ = io_.patcher(ORIG_FILE_OBJALL, applicator, {});
  wallvis_ = io_.patcher(ORIG_FILE_WALLVIS, WALLVIS_FREEZE_ADDRS, wall_code_patches());
  reload_ = io_.patcher(ORIG_FILE_RELOAD, {},
                        cave_patches(RELOAD_CAVE, reload_cave(), RELOAD_HOOK, RELOAD_HOOK_WORD));
  // What a driver frame reads, in one request: her facing row, position and heading; the menu
  // word; the action mark; the auto-aim target; the action masks; the camera matrix (the hold
  // check); the cut count and index; the control type with the frame counter beside it (the
  // driver's timing) and the whole button table the type indexes; the camera set's first site
  // (its periodic re-apply check); the pad pointer (the once-a-second shadow check).
  const std::array<hx::MemRange, 11> frame_reads = {{
      {M_FWD_X, P_HEADING + 2 - M_FWD_X},
      {UI_OPEN, 4},
      {ACT_MARK, 1},
      {AUTOAIM_TARGET, 1},
      {ACT_PRESSED, ACT_PREV + 4 - ACT_PRESSED},
      {CAM_SRC, CAM_MATRIX_BYTES},
      {CUT_COUNT, CUT_CURRENT + 1 - CUT_COUNT},
      {CONTROL_TYPE, FRAMES + 4 - CONTROL_TYPE},
      {BTN_MAP_TABLE, 4 * BTN_MAP_STRIDE},
      {camera_nop_sites().front(), 4},
      {PAD_PTR, 4},
  }};
  io_.set_frame_reads(frame_reads);

  seed_zero_originals(*camera_, CAVE, CAVE_WORDS);
  seed_zero_originals(*camera_, CAVE2, CAVE2_WORDS);
  seed_zero_originals(*reload_, RELOAD_CAVE, RELOAD_CAVE_WORDS);
  // Known before any patch, so the store goes back even when RAM held the NOP when first seen.
  objall_->originals().try_emplace(OBJVIS_CUT_APPLICATOR, patch::word_of(OBJALL_ORIG_WORD));
}

File2Map::~File2Map() {
  // The copier is joined whatever the console answers; a pad pointer that could not be put back
  // is repaired by the next start.
  try {
    stop_input_shadow();
  } catch (const std::exception&) {
    return;
  }
}

Roles File2Map::roles() { return roles_of(*this); }

RestoreStatus File2Map::code_restore_status() { return restore_status_of(*camera_); }

bool File2Map::remember_original(std::uint32_t addr) { return camera_->remember_original(addr); }

}  // namespace hx::maps::f2
