/*
 * Turns a game's name or id into the release whose tables apply, then reads that release's
 * collision table from emulated RAM and parses it into wall boxes and segments. The bound release
 * is shared state behind a mutex; the wall cache has no lock of its own. A wall read asks for the
 * current release's pointer address, loads the pointer stored there, and fetches and parses the
 * whole table only when that pointer has changed or the cached list has aged. The free functions
 * at the end share one reader, so invalidating through them affects all their callers.
 */
#include "driver/walls.h"
#include "base/le.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "maps/game_map.h"
#include "pine/client.h"
#include "settings/store.h"

namespace hx::driver {

// ---- game resolution ----------------------------------------------------------------------

namespace {

template <typename Table>
auto lookup(const Table& table, std::string_view key) -> std::optional<decltype(table[0].second)> {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::mutex g_bind_mutex;
std::optional<std::string> g_bound;

}  // namespace

// Accepts a key of WALL_PTRS unchanged, or a game id that GAME_IDS maps to a key. The list of keys
// is built and sorted only on the way to the throw.
std::string resolve_game(std::string_view game) {
  if (lookup(WALL_PTRS, game)) return std::string(game);
  if (auto key = lookup(GAME_IDS, game)) return std::string(*key);
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : WALL_PTRS) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string msg = "unknown game '" + std::string(game) + "' (expected one of ";
  for (std::string_view k : keys) {
    msg += k;
    msg += ", ";
  }
  msg += "or a game id)";
  throw std::invalid_argument(msg);
}

std::optional<std::string> select_game(std::optional<std::string_view> game) {
  std::optional<std::string> key;
  // Resolved before the lock is taken, so an unknown name throws and leaves the earlier binding in
  // place. With no game given, key stays empty and the binding is cleared.
  if (game) key = resolve_game(*game);
  std::lock_guard lock(g_bind_mutex);
  g_bound = key;
  return key;
}

std::string select_game(const hx::maps::GameMap& map) {
  return *select_game(std::optional<std::string_view>(map.expected_game_id()));
}

// An explicit binding wins, then the stored selection if it has a wall pointer, then a fixed
// default. The lock is released before the settings store is consulted.
std::string current_game() {
  {
    std::lock_guard lock(g_bind_mutex);
    if (g_bound) return *g_bound;
  }
  std::string selected = hx::settings::maps_default_store().current_game();
  if (lookup(WALL_PTRS, selected)) return selected;
  return "file1";
}

std::uint32_t prop_flag(std::optional<std::string_view> game) {
  std::string key;
  if (game) {
    key = resolve_game(*game);
  } else {
    std::lock_guard lock(g_bind_mutex);
    // Unlike current_game(), this does not fall back to the stored selection: with nothing bound
    // the flag is 0.
    if (!g_bound) return 0;
    key = *g_bound;
  }
  return lookup(PROP_FLAGS, key).value_or(0);
}

std::uint32_t prop_flag(const hx::maps::GameMap& map) {
  return prop_flag(std::optional<std::string_view>(map.expected_game_id()));
}

std::optional<std::uint32_t> wall_ptr() { return lookup(WALL_PTRS, current_game()); }

bool has_walls() { return wall_ptr().has_value(); }

// ---- wall reader --------------------------------------------------------------------------

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) { return le::u32(&b[off]); }

double lef32(std::span<const std::uint8_t> b, std::size_t off) { return le::f32(&b[off]); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<Wall> parse_walls(std::span<const std::uint8_t> table) {
  std::vector<Wall> walls;
  parse_walls(table, walls);
  return walls;
}

void parse_walls(std::span<const std::uint8_t> table, std::vector<Wall>& walls) {
  walls.clear();
  // Integer division drops a partial record at the end: 120 bytes hold two 56-byte records, and
  // the last 8 bytes are ignored.
  const std::size_t count = std::min(table.size() / WALL_STRIDE, WALL_MAX_RECORDS);
  for (std::size_t i = 0; i < count; ++i) {
    const auto rec = table.subspan(i * WALL_STRIDE, WALL_STRIDE);
    const std::uint32_t flags = le32(rec, WALL_FLAGS_OFF);
    // These values end the table, so parsing stops here, while the unsuitable records below are
    // only skipped.
    if (flags == 0 || flags == 0xFFFFFFFFu) break;
    const double ny = lef32(rec, WALL_NORMAL_OFF + 4);
    if (!std::isfinite(ny) || std::fabs(ny) > 0.707) continue;  // floor or ceiling
    double vx[3], vy[3], vz[3];
    bool finite = true;
    for (int v = 0; v < 3; ++v) {
      // Three packed floats per vertex: offsets 4, 16 and 28, ending at 40 (0x28), where the
      // normal starts.
      const std::size_t off = WALL_VERTS_OFF + 12 * v;
      vx[v] = lef32(rec, off);
      vy[v] = lef32(rec, off + 4);
      vz[v] = lef32(rec, off + 8);
      finite = finite && std::isfinite(vx[v]) && std::isfinite(vy[v]) && std::isfinite(vz[v]);
    }
    // A garbage record must not become a wall the camera then hides behind.
    if (!finite) continue;
    Wall w;
    w.flags = flags;
    w.min_y = std::min({vy[0], vy[1], vy[2]});
    w.max_y = std::max({vy[0], vy[1], vy[2]});
    if (w.max_y - w.min_y < 20.0) continue;
    double min_x = std::min({vx[0], vx[1], vx[2]});
    double min_z = std::min({vz[0], vz[1], vz[2]});
    double width = std::max({vx[0], vx[1], vx[2]}) - min_x;
    double depth = std::max({vz[0], vz[1], vz[2]}) - min_z;
    // Walls running along an axis have no footprint; give them one the push-out can hit.
    if (width < 1.0) {
      // A wall lying exactly at x = 100 becomes a box from 98 to 102.
      width = 4.0;
      min_x -= 2.0;
    }
    if (depth < 1.0) {
      depth = 4.0;
      min_z -= 2.0;
    }
    w.box = {min_x, min_z, width, depth, w.min_y, w.max_y};
    // Picks the longest edge seen from above, comparing squared lengths. Starting below zero means
    // even a zero-length edge sets the segment; on a tie the earlier edge stays.
    double best_len = -1.0;
    for (int e = 0; e < 3; ++e) {
      const int a = e;
      const int b = (e + 1) % 3;
      const double dx = vx[b] - vx[a];
      const double dz = vz[b] - vz[a];
      const double len = dx * dx + dz * dz;
      if (len > best_len) {
        best_len = len;
        w.segment = {vx[a], vz[a], vx[b], vz[b]};
      }
    }
    walls.push_back(w);
  }
}

WallReader::WallReader(Memory& memory, Clock clock)
    : memory_(memory), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

// Keeps the wall list itself, so a failed read afterwards still has something to answer with.
void WallReader::invalidate() { base_.reset(); }

std::vector<Wall> WallReader::read() { return current(); }

const std::vector<Wall>& WallReader::current(Memory* via) {
  static const std::vector<Wall> none;
  Memory& memory = via ? *via : memory_;
  const std::optional<std::uint32_t> addr = wall_ptr();
  if (!addr) return none;
  // A list read through another release's pointer is not this room's.
  if (ptr_addr_ != addr) {
    ptr_addr_ = addr;
    base_.reset();
    walls_.clear();
  }
  std::uint32_t p;
  try {
    std::array<std::uint8_t, 4> word;
    memory.read_into(*addr, word);
    p = le32(word, 0);
  } catch (const std::exception&) {
    // The cached base and build time stay untouched, so the next call tries again.
    return walls_;
  }
  const double now = clock_();
  // The pointer is read on every call, so a changed one is noticed without waiting for the refresh
  // age.
  if (base_ == p && now - built_at_ < WALL_REFRESH) return walls_;
  if (!(p > EE_LO && p < EE_HI)) {
    base_ = p;
    walls_.clear();
    built_at_ = now;
    return walls_;
  }
  // One request, so the client's lock makes it one snapshot even when split on the wire. A
  // table near the top of RAM is read only up to the end of RAM.
  const std::size_t size = std::min<std::size_t>(WALL_MAX_RECORDS * WALL_STRIDE, EE_HI - p);
  table_.resize(size);  // the same size every time: storage is reused
  try {
    memory.read_into(p, table_);
  } catch (const std::exception&) {
    return walls_;
  }
  parse_walls(table_, walls_);
  // Recorded only after a successful read; otherwise a failed fetch would make the old list pass
  // as this table's.
  base_ = p;
  built_at_ = now;
  return walls_;
}

namespace {

WallReader& process_reader() {
  static WallReader reader(hx::pine::process_memory());
  return reader;
}

}  // namespace

std::vector<Wall> read_walls() { return process_reader().read(); }

void read_walls(std::vector<Wall>& out, Memory* via) {
  const auto& walls = process_reader().current(via);
  out.assign(walls.begin(), walls.end());
}

void invalidate_walls() { process_reader().invalidate(); }

}  // namespace hx::driver
