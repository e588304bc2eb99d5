// File 1 scene visibility and cuts: the room's authored cameras (count, current, eyes, poses,
// forcing one), object flags the engine rewrites per cut, the entity light and the draw-distance
// table. All plain data; nothing here patches code.
#include <cmath>

#include "base/le.h"
#include "maps/file1/map.h"

namespace hx::maps::f1 {

// ---- cuts --------------------------------------------------------------------------------------

int File1Map::cut_count() {
  try {
    const int n = read_u8(CUT_COUNT_ADDR);
    return n >= 1 && n <= CUT_MAX ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<int> File1Map::cut_index() {
  try {
    return read_u8(CUT_CURRENT);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::map<int, Vec3> File1Map::cut_eyes() {
  std::map<int, Vec3> eyes;
  refresh_cut_eyes(eyes);
  return eyes;
}

// Entries of cuts still there are overwritten in place, so the same room's cuts allocate nothing.
void File1Map::refresh_cut_eyes(std::map<int, Vec3>& eyes) {
  const int n = cut_count();
  std::erase_if(eyes, [n](const auto& e) { return e.first < 0 || e.first >= n; });
  for (int i = 0; i < n; ++i) {
    try {
      const auto b =
          io_.read_array<12>(CUT_BASE + static_cast<std::uint32_t>(i) * CUT_STRIDE + CUT_EYE);
      eyes[i] = {static_cast<double>(le::s32(b.data())), static_cast<double>(le::s32(b.data() + 4)),
                 static_cast<double>(le::s32(b.data() + 8))};
    } catch (const std::exception&) {
      eyes.erase(i);  // that cut is left out
    }
  }
}

std::optional<CameraPose> File1Map::cut_pose(std::optional<int> index) {
  if (!index) index = cut_index();
  if (!index) return std::nullopt;
  // Attempted even while the count reads 0: the record of cut 0 is there in every room.
  if (*index < 0 || *index >= std::max(cut_count(), 1)) return std::nullopt;
  try {
    const std::uint32_t rec = CUT_BASE + static_cast<std::uint32_t>(*index) * CUT_STRIDE;
    const auto b = read(rec + CUT_EYE, CUT_TARGET + 12 - CUT_EYE);
    const auto at = [&](std::uint32_t off, int k) {
      return static_cast<double>(le::s32(b.data() + (off - CUT_EYE) + 4 * k));
    };
    return CameraPose{{at(CUT_EYE, 0), at(CUT_EYE, 1), at(CUT_EYE, 2)},
                      {at(CUT_TARGET, 0), at(CUT_TARGET, 1), at(CUT_TARGET, 2)}};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> File1Map::nearest_cut(const Vec3& eye, const std::map<int, Vec3>& eyes) {
  return nearest_cut_xz(eye, eyes);
}

std::optional<int> File1Map::nearest_cut(const Vec3& eye) { return nearest_cut(eye, cut_eyes()); }

bool File1Map::force_cut(int index) {
  try {
    write_u8(CUT_FORCE_IDX, static_cast<std::uint8_t>(index & 0xFF));
    write_u8(CUT_FORCE_ON, 1);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool File1Map::release_cut() {
  try {
    write_u8(CUT_FORCE_ON, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- objects -----------------------------------------------------------------------------------

int File1Map::object_count() {
  try {
    const int n = read_u16(OBJ_COUNT);
    return n >= 1 && n <= OBJ_MAX ? n : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<std::uint8_t> File1Map::read_object_flags() {
  const int n = object_count();
  if (n == 0) return {};
  try {
    return read(OBJ_FLAGS, static_cast<std::size_t>(n));
  } catch (const std::exception&) {
    return {};
  }
}

int File1Map::show_all_objects() {
  auto flags = read_object_flags();
  int changed = 0;
  for (auto& f : flags) {
    if (!(f & OBJ_VIS_BIT)) {
      f |= OBJ_VIS_BIT;
      ++changed;
    }
  }
  // A held reveal is re-checked every second; writing only on change keeps it free of traffic.
  if (changed == 0) return 0;
  try {
    write(OBJ_FLAGS, flags);
  } catch (const std::exception&) {
    return 0;
  }
  return changed;
}

int File1Map::show_hidden_objects(bool on) {
  hidden_objects_hold_ = on;
  // Nothing to put back on off: the engine rewrites the flags at the next cut change.
  return on ? show_all_objects() : 0;
}

int File1Map::ensure_hidden_objects_shown() {
  return hidden_objects_hold_ ? show_all_objects() : 0;
}

std::uint32_t File1Map::read_geometry_mask() {
  try {
    return read_u32(GROUP_MASK);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- light and draw distance -------------------------------------------------------------------

// A failed read throws: a neutral colour would be taken for the engine's own and written back
// at the hand-back.
Rgba File1Map::read_entity_light() {
  const auto b = read(ENTITY_LIGHT, 4);
  return {b[0], b[1], b[2], b[3]};
}

bool File1Map::set_entity_light(int r, int g, int b, int alpha) {
  // Masked, not clamped: the byte the engine would have stored.
  const std::array<std::uint8_t, 4> rgba = {
      static_cast<std::uint8_t>(r & 0xFF), static_cast<std::uint8_t>(g & 0xFF),
      static_cast<std::uint8_t>(b & 0xFF), static_cast<std::uint8_t>(alpha & 0xFF)};
  try {
    write(ENTITY_LIGHT, rgba);
    write_u8(ENTITY_LIGHT_MODE, ENTITY_LIGHT_MODE_SET);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<double> File1Map::read_cull_table() {
  try {
    const auto b = read(CULL_TABLE, 4 * CULL_ENTRIES);
    std::vector<double> out;
    for (int i = 0; i < CULL_ENTRIES; ++i) out.push_back(le::f32(b.data() + 4 * i));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

bool File1Map::set_cull_scale(double mult) {
  const auto now = read_cull_table();
  if (now.empty()) return false;
  // Scaling always starts from the distances first seen, so repeated calls never compound.
  if (!saved_cull_) saved_cull_ = std::vector<float>(now.begin(), now.end());
  std::array<std::uint8_t, 4 * CULL_ENTRIES> b{};
  for (int i = 0; i < CULL_ENTRIES; ++i) {
    le::putf(b.data() + 4 * i, static_cast<float>((*saved_cull_)[i] * mult));
  }
  write(CULL_TABLE, b);  // a failed write reaches the driver, which writes again
  return true;
}

bool File1Map::restore_cull() {
  if (!saved_cull_) return false;
  std::array<std::uint8_t, 4 * CULL_ENTRIES> b{};
  for (int i = 0; i < CULL_ENTRIES; ++i) le::putf(b.data() + 4 * i, (*saved_cull_)[i]);
  try {
    write(CULL_TABLE, b);
  } catch (const std::exception&) {
    return false;
  }
  saved_cull_.reset();
  return true;
}

}  // namespace hx::maps::f1
