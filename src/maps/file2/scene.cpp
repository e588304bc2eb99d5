// File 2 scene visibility and cuts: the room's authored cameras (count, current, eyes, poses,
// pinning one), the object masks of all cuts and the live object flags, the cut applicator's
// store, stage groups, the wall patches, level-of-detail bands, the cull table and the light
// dynamic entities are drawn with.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/le.h"
#include "maps/file2/map.h"
#include "patch/patcher.h"

namespace hx::maps::f2 {

namespace {

// No range check here: a negative index would wrap to a huge unsigned address, so callers test the
// index or loop below a checked count first. Index 2 gives CUT_BASE + 2 * CUT_STRIDE.
constexpr std::uint32_t cut_record(int i) {
  return CUT_BASE + static_cast<std::uint32_t>(i) * CUT_STRIDE;
}

// Also turns away the -1 that cut_count() returns on a failed read. The upper bound is what keeps
// refresh_cut_eyes() inside its fixed array of CUT_MAX eyes.
bool count_ok(int n) { return n >= 1 && n <= CUT_MAX; }

// Needs 12 readable bytes at p: x, y and z as consecutive signed 32-bit little-endian integers.
Vec3 ints_at(const std::uint8_t* p) {
  return {static_cast<double>(le::s32(p)), static_cast<double>(le::s32(p + 4)),
          static_cast<double>(le::s32(p + 8))};
}

// Object i sits in word i / 32 at bit i % 32, so object 37 is bit 5 of word 1. The four words
// cover indices 0 to 127, and a larger or negative i would index outside the array.
bool mask_bit(const std::array<std::uint32_t, 4>& m, int i) {
  return (m[static_cast<std::size_t>(i / 32)] >> (i % 32) & 1u) != 0;
}

}  // namespace

// ---- cuts --------------------------------------------------------------------------------------

int File2Map::cut_count() {
  try {
    return io_.read_u8(CUT_COUNT);
  } catch (const std::exception&) {
    // Kept apart from a count of 0 that was really read; count_ok() refuses both.
    return -1;
  }
}

std::optional<int> File2Map::cut_index() {
  try {
    return io_.read_u8(CUT_CURRENT);
  } catch (const std::exception&) {
    // A failed read comes back as a filled optional holding -1, not as an empty one, so testing
    // has_value() does not detect it. cut_pose() refuses the negative index.
    return -1;
  }
}

std::map<int, Vec3> File2Map::cut_eyes() {
  std::map<int, Vec3> eyes;
  refresh_cut_eyes(eyes);
  return eyes;
}

// All of the room's eyes or none: one unreadable record empties the table. The eyes are read
// before the table is touched, and the entries of cuts still there are overwritten in place, so
// the same room's cuts allocate nothing.
void File2Map::refresh_cut_eyes(std::map<int, Vec3>& eyes) {
  const int n = cut_count();
  if (!count_ok(n)) {
    eyes.clear();
    return;
  }
  std::array<Vec3, CUT_MAX> fresh{};
  try {
    for (int i = 0; i < n; ++i) {
      fresh[static_cast<std::size_t>(i)] =
          ints_at(io_.read_array<12>(cut_record(i) + CUT_EYE).data());
    }
  } catch (const std::exception&) {
    eyes.clear();
    return;
  }
  // Going from a room with 8 cuts to one with 5 removes keys 5, 6 and 7 here; the loop below then
  // overwrites 0 to 4.
  std::erase_if(eyes, [n](const auto& e) { return e.first < 0 || e.first >= n; });
  for (int i = 0; i < n; ++i) eyes[i] = fresh[static_cast<std::size_t>(i)];
}

// An empty index means the cut the game is on now. The result is empty when the index is outside
// the room's live count or a read fails.
std::optional<CameraPose> File2Map::cut_pose(std::optional<int> index) {
  const int i = index ? *index : cut_index().value_or(-1);
  try {
    if (i < 0 || i >= io_.read_u8(CUT_COUNT)) return std::nullopt;
    // One read runs from the eye to the end of the target, so the target's place in the buffer is
    // its offset minus the eye's.
    const auto b = io_.read_array<CUT_TARGET + 12 - CUT_EYE>(cut_record(i) + CUT_EYE);
    const Vec3 eye = ints_at(b.data());
    const Vec3 target = ints_at(b.data() + (CUT_TARGET - CUT_EYE));
    // The distance is the largest difference on a single axis, not the straight line: from (0, 0,
    // 0) to (300, -50, 1200) it is 1200. Zero means that eye and target coincide, which leaves no
    // direction to look in.
    const double d = std::max(
        {std::abs(target.x - eye.x), std::abs(target.y - eye.y), std::abs(target.z - eye.z)});
    if (d == 0.0 || d >= CUT_TARGET_FAR) {
      // The authored target is unusable: look at the player instead.
      const Vec3 p = player_pos();
      return CameraPose{eye, {p.x, p.y + 100.0, p.z}};
    }
    return CameraPose{eye, target};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works on the caller's table, so repeated lookups in one room need no game reads. The overload
// below reads all the eyes again on each call.
std::optional<int> File2Map::nearest_cut(const Vec3& eye, const std::map<int, Vec3>& eyes) {
  return nearest_cut_xz(eye, eyes);
}

std::optional<int> File2Map::nearest_cut(const Vec3& eye) {
  return nearest_cut_xz(eye, cut_eyes());
}

bool File2Map::force_cut(int index) {
  if (index < 0 || index >= CUT_MAX) return false;
  try {
    // The index goes in before the flag, so switching the flag on does not expose the index of an
    // earlier call. If this write fails, the flag is left as it was.
    io_.write_u8(CUT_FORCE_IDX, static_cast<std::uint8_t>(index));
    io_.write_u8(CUT_FORCE_ON, 1);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool File2Map::release_cut() {
  try {
    // Only the flag is cleared. The old index stays in memory, and force_cut() replaces it before
    // it raises the flag again.
    io_.write_u8(CUT_FORCE_ON, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Has no catch, unlike its neighbours: a failed read reaches the caller as an exception.
std::uint32_t File2Map::read_geometry_mask() { return io_.read_u32(GEOMETRY_MASK); }

// ---- objects -----------------------------------------------------------------------------------

std::optional<std::array<std::uint32_t, 4>> File2Map::object_union_mask() {
  try {
    const int n = io_.read_u8(CUT_COUNT);
    if (!count_ok(n)) return std::nullopt;
    std::array<std::uint32_t, 4> out{};
    for (int i = 0; i < n; ++i) {
      const auto b = io_.read_array<16>(cut_record(i) + CUT_OBJ_MASK);
      for (std::size_t k = 0; k < 4; ++k) out[k] |= le::u32(b.data() + 4 * k);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tests whether the mask table and the live flags describe the same objects, by comparing the
// current cut's mask with bit 0 of each live flag. apply_object_union() relies on this before it
// writes.
bool File2Map::cut_mask_looks_right() {
  try {
    const int ci = io_.read_u8(CUT_CURRENT);
    const int n = io_.read_u16(OBJ_COUNT);
    // The bound on n keeps the flags inside the local buffer of OBJ_MAX bytes, and the bound on ci
    // keeps the mask read within the room's own records.
    if (n < 1 || n > OBJ_MAX || ci >= io_.read_u8(CUT_COUNT)) return false;
    const auto b = io_.read_array<16>(cut_record(ci) + CUT_OBJ_MASK);
    std::array<std::uint32_t, 4> m{};
    for (std::size_t k = 0; k < 4; ++k) m[k] = le::u32(b.data() + 4 * k);
    std::array<std::uint8_t, OBJ_MAX> all_flags;
    const auto flags = std::span(all_flags).first(static_cast<std::size_t>(n));
    io_.read_into(OBJ_FLAGS, flags);
    int agree = 0;
    for (int i = 0; i < n; ++i) {
      if (mask_bit(m, i) == ((flags[static_cast<std::size_t>(i)] & 1u) != 0)) ++agree;
    }
    // A share of matching objects is enough, since live flags may differ from the authored mask
    // for a few of them. Hidden in both counts as a match just as shown in both does.
    return agree >= MASK_AGREEMENT * n;
  } catch (const std::exception&) {
    return false;
  }
}

int File2Map::apply_object_union() {
  const auto mask = object_union_mask();
  if (!mask || *mask == std::array<std::uint32_t, 4>{}) return 0;
  // Without this check, a mask that does not belong to the loaded objects would switch on
  // unrelated ones.
  if (!cut_mask_looks_right()) return 0;
  try {
    const int n = io_.read_u16(OBJ_COUNT);
    if (n < 1 || n > OBJ_MAX) return 0;
    std::array<std::uint8_t, OBJ_MAX> all_flags;
    const auto flags = std::span(all_flags).first(static_cast<std::size_t>(n));
    io_.read_into(OBJ_FLAGS, flags);
    for (int i = 0; i < n; ++i) {
      // Only bit 0 is raised and the other bits are kept: 0x04 becomes 0x05. Objects outside the
      // union keep their flag, so nothing is hidden here.
      if (mask_bit(*mask, i)) flags[static_cast<std::size_t>(i)] |= 1u;
    }
    io_.write(OBJ_FLAGS, flags);
    // Counts all objects now shown, including those that were already on before the call.
    return static_cast<int>(
        std::count_if(flags.begin(), flags.end(), [](std::uint8_t f) { return (f & 1u) != 0; }));
  } catch (const std::exception&) {
    return 0;
  }
}

int File2Map::show_all_objects() {
  try {
    const int n = io_.read_u16(OBJ_COUNT);
    if (n < 1 || n > OBJ_MAX) return 0;
    // Each flag byte becomes exactly 1, which clears its other bits, where apply_object_union()
    // keeps them. No cut mask is consulted.
    io_.write(OBJ_FLAGS, std::vector<std::uint8_t>(static_cast<std::size_t>(n), 1));
  } catch (const std::exception&) {
    return 0;  // tried again when the driver next re-freezes
  }
  return 0;
}

int File2Map::show_hidden_objects(bool on) {
  objall_->apply(on);
  return 0;
}

bool File2Map::ensure_hidden_objects_shown() { return objall_->ensure_applied(30); }

bool File2Map::repair_cut_applicator() {
  constexpr std::uint32_t AROUND = 16;
  try {
    // Reads 36 bytes at once: 16 before the site, the 4-byte word itself and 16 after it. The
    // neighbours are needed to tell a lone zeroed word from a region that is still empty.
    const auto b = io_.read_array<2 * AROUND + 4>(OBJVIS_CUT_APPLICATOR - AROUND);
    // Any nonzero word means there is an instruction in place, so there is nothing to repair.
    if (le::u32(b.data() + AROUND) != 0) return false;
    // All zero around the site: the code is not loaded yet, and writing into a region the
    // loader is about to fill crashes the game at the next room change.
    if (std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; })) return false;
    // Both writes start at the same address, so their order matters: the original word has to come
    // second to be what remains in the first four bytes.
    io_.write(OBJVIS_CUT_APPLICATOR, objall_->sentinel());
    io_.write_u32(OBJVIS_CUT_APPLICATOR, OBJALL_ORIG_WORD);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---- stage groups ------------------------------------------------------------------------------

std::optional<std::uint32_t> File2Map::group_union_mask() {
  try {
    const int n = io_.read_u8(CUT_COUNT);
    if (!count_ok(n)) return std::nullopt;
    std::uint32_t out = 0;
    for (int i = 0; i < n; ++i) out |= io_.read_u32(cut_record(i) + CUT_GROUP_MASK);
    // Only the low four bits count, one for each byte that apply_group_union() handles: 0x12 and
    // 0x05 combine to 0x17, which is cut to 0x7.
    return out & 0xF;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int File2Map::apply_group_union() {
  const auto mask = group_union_mask();
  if (!mask || *mask == 0) return 0;
  try {
    auto groups = io_.read_array<4>(STAGE_GROUPS);
    for (std::size_t g = 0; g < 4; ++g) {
      // Groups are only switched on: a mask of 0x5 sets bytes 0 and 2 and leaves 1 and 3 as they
      // were read.
      if (*mask >> g & 1u) groups[g] = 1;
    }
    io_.write(STAGE_GROUPS, groups);
    return static_cast<int>(
        std::count_if(groups.begin(), groups.end(), [](std::uint8_t v) { return v != 0; }));
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- walls -------------------------------------------------------------------------------------

bool File2Map::show_all_walls(bool on) {
  wallvis_->apply(on);
  return true;
}

bool File2Map::ensure_walls_shown() { return wallvis_->ensure_applied(30); }

RestoreStatus File2Map::wallvis_restore_status() { return restore_status_of(*wallvis_); }

// ---- level of detail ---------------------------------------------------------------------------

std::map<std::uint32_t, LodBand> File2Map::lod_descriptors() {
  std::map<std::uint32_t, LodBand> out;
  try {
    for (int i = 0; i < CHUNK_COUNT; ++i) {
      const std::uint32_t chunk = CHUNK_BASE + static_cast<std::uint32_t>(i) * CHUNK_STRIDE;
      if (io_.read_u8(chunk) == 0) continue;
      const std::uint32_t desc = io_.read_u32(chunk + CHUNK_DESC);
      // The pointer comes from game memory, so it must lie from EE_LO up to but not including
      // EE_HI before it is followed.
      if (desc < EE_LO || desc >= EE_HI) continue;
      // A descriptor found here has already passed the fade test, so only the chunk is added:
      // chunks 3 and 7 on one descriptor give a single entry listing both.
      if (const auto it = out.find(desc); it != out.end()) {
        it->second.chunks.push_back(i);
        continue;
      }
      if ((io_.read_u8(desc + DESC_FLAGS) & DESC_FADES) == 0) continue;
      out[desc] = {io_.read_f32(desc + DESC_NEAR), io_.read_f32(desc + DESC_FAR), {i}};
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

int File2Map::set_lod_distance(double mult) {
  int written = 0;
  try {
    for (const auto& [desc, band] : lod_descriptors()) {
      // The first sight of a band stores its distances before anything is written, and try_emplace
      // leaves an existing entry alone. Scales therefore do not compound: near 100 at 2 gives 200,
      // and a later 3 gives 300, not 600.
      const auto [it, fresh] = lod_originals_.try_emplace(desc, static_cast<float>(band.near_d),
                                                          static_cast<float>(band.far_d));
      io_.write_float(desc + DESC_NEAR, it->second.first * mult);
      io_.write_float(desc + DESC_FAR, it->second.second * mult);
      ++written;
    }
  } catch (const std::exception&) {
    return written;  // the bands written so far; the driver writes the scale again
  }
  return written;
}

void File2Map::restore_lod() {
  // A band that could not be written back keeps its original, for the next restore.
  std::string failed;
  // The iterator moves on through erase() or ++it, so one failing band does not stop the rest from
  // being restored.
  for (auto it = lod_originals_.begin(); it != lod_originals_.end();) {
    try {
      io_.write_float(it->first + DESC_NEAR, it->second.first);
      io_.write_float(it->first + DESC_FAR, it->second.second);
      it = lod_originals_.erase(it);
    } catch (const std::exception& e) {
      failed = e.what();
      ++it;
    }
  }
  // Thrown only after every band was tried. The count is of the bands still held, and the text is
  // that of the last failure.
  if (!failed.empty()) {
    throw std::runtime_error(std::to_string(lod_originals_.size()) +
                             " draw-distance bands not restored: " + failed);
  }
}

// ---- cull distances and entity light -----------------------------------------------------------

std::vector<double> File2Map::read_cull_table() {
  const auto b = io_.read(CULL_TABLE, 4 * CULL_KINDS);
  std::vector<double> out;
  for (int i = 0; i < CULL_KINDS; ++i) out.push_back(le::f32(b.data() + 4 * i));
  return out;
}

bool File2Map::set_cull_scale(double mult) {
  const auto live = read_cull_table();
  // Outdoors the table is all zeros: scaling would be arithmetic on nothing.
  if (std::all_of(live.begin(), live.end(), [](double v) { return v == 0.0; })) return false;
  // The first scaling keeps the live values, and later ones multiply that copy until
  // restore_cull() drops it: a held 500 gives 1000 at 2, then 750 at 1.5.
  if (!held_cull_) {
    held_cull_.emplace();
    std::copy(live.begin(), live.end(), held_cull_->begin());
  }
  std::array<std::uint8_t, 4 * CULL_KINDS> b{};
  for (int i = 0; i < CULL_KINDS; ++i) {
    le::putf(b.data() + 4 * i,
             static_cast<float>((*held_cull_)[static_cast<std::size_t>(i)] * mult));
  }
  io_.write(CULL_TABLE, b);
  return true;
}

bool File2Map::restore_cull() {
  if (!held_cull_) return false;
  // The bytes are built before the held copy is dropped, since that copy is their only source.
  std::array<std::uint8_t, 4 * CULL_KINDS> b{};
  for (int i = 0; i < CULL_KINDS; ++i)
    le::putf(b.data() + 4 * i, (*held_cull_)[static_cast<std::size_t>(i)]);
  held_cull_.reset();  // forgotten even when the write raises
  io_.write(CULL_TABLE, b);
  return true;
}

Rgba File2Map::read_entity_light() {
  const auto b = io_.read_array<4>(ENTITY_LIGHT);
  return {b[0], b[1], b[2], b[3]};
}

bool File2Map::set_entity_light(int r, int g, int b, int alpha) {
  // The casts select the overload taking doubles; with plain ints this function would call itself
  // without end.
  set_entity_light(static_cast<double>(r), static_cast<double>(g), static_cast<double>(b), alpha);
  return true;
}

void File2Map::set_entity_light(double r, double g, double b, int alpha) {
  const auto part = [](double v) {
    // Colours lose their fraction and are then clamped: 254.9 gives 254, -3 gives 0 and 300 gives
    // 255. Alpha is masked instead, so 300 would wrap to 44.
    return static_cast<std::uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
  };
  const std::array<std::uint8_t, 4> rgba = {part(r), part(g), part(b),
                                            static_cast<std::uint8_t>(alpha & 0xFF)};
  // The colour is written before the mode, so that it is already in place when the changed mode
  // makes the game issue the light again.
  io_.write(ENTITY_LIGHT, rgba);
  // The game re-issues the light only when the cached mode differs; no mode equals 0xFF.
  io_.write_u8(ENTITY_LIGHT_MODE, ENTITY_LIGHT_REISSUE);
}

}  // namespace hx::maps::f2
