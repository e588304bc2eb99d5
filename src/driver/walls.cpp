#include "driver/walls.h"
#include "base/le.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace hx::driver {

// ---- wall reader --------------------------------------------------------------------------

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t off) { return le::u32(&b[off]); }

double lef32(std::span<const std::uint8_t> b, std::size_t off) { return le::f32(&b[off]); }

}  // namespace

std::vector<Wall> parse_walls(std::span<const std::uint8_t> table) {
  std::vector<Wall> walls;
  parse_walls(table, walls);
  return walls;
}

void parse_walls(std::span<const std::uint8_t> table, std::vector<Wall>& walls) {
  walls.clear();
  const std::size_t count = std::min(table.size() / WALL_STRIDE, WALL_MAX_RECORDS);
  for (std::size_t i = 0; i < count; ++i) {
    const auto rec = table.subspan(i * WALL_STRIDE, WALL_STRIDE);
    const std::uint32_t flags = le32(rec, WALL_FLAGS_OFF);
    if (flags == 0 || flags == 0xFFFFFFFFu) break;
    const double ny = lef32(rec, WALL_NORMAL_OFF + 4);
    if (!std::isfinite(ny) || std::fabs(ny) > 0.707) continue;  // floor or ceiling
    double vx[3], vy[3], vz[3];
    bool finite = true;
    for (int v = 0; v < 3; ++v) {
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
      width = 4.0;
      min_x -= 2.0;
    }
    if (depth < 1.0) {
      depth = 4.0;
      min_z -= 2.0;
    }
    w.box = {min_x, min_z, width, depth, w.min_y, w.max_y};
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

WallReader::WallReader(Memory& memory, std::uint32_t table_ptr, hx::Clock& clock)
    : memory_(memory), table_ptr_(table_ptr), clock_(clock) {}

void WallReader::invalidate() { base_.reset(); }

std::vector<Wall> WallReader::read() { return current(); }

const std::vector<Wall>& WallReader::current(Memory* via) {
  Memory& memory = via ? *via : memory_;
  std::uint32_t p;
  try {
    std::array<std::uint8_t, 4> word;
    memory.read_into(table_ptr_, word);
    p = le32(word, 0);
  } catch (const std::exception&) {
    return walls_;  // the last good list: a failed read is not an empty room
  }
  const hx::Clock::time_point now = clock_.now();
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
    return walls_;  // the last good list
  }
  parse_walls(table_, walls_);
  base_ = p;
  built_at_ = now;
  return walls_;
}

}  // namespace hx::driver
