// The room's walls as the game stores them, and a reader that caches the current room's walls.
// Where each release keeps its table and which flag marks furniture are release facts. Used
// from the driver thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "rig/collision.h"

namespace hx::driver {

using rig::Wall;

// Collision table layout in EE RAM.
inline constexpr std::uint32_t WALL_STRIDE = 0x38;
inline constexpr std::size_t WALL_MAX_RECORDS = 256;
inline constexpr std::uint32_t WALL_FLAGS_OFF = 0x00;
inline constexpr std::uint32_t WALL_VERTS_OFF = 0x04;
inline constexpr std::uint32_t WALL_NORMAL_OFF = 0x28;
// Age after which a cached wall list is rebuilt even without a room change.
inline constexpr std::chrono::seconds WALL_REFRESH{1};

// Reads and caches the current room's walls. Never throws for memory faults: a failed read
// answers the last good list read through the same release's pointer, a pointer outside RAM an
// empty list.
class WallReader {
 public:
  // `table_ptr`: where the release keeps the pointer to the current room's table; `memory`: the
  // one the release's roles go through, so a recorded run records the walls' reads too.
  WallReader(Memory& memory, std::uint32_t table_ptr, hx::Clock& clock);

  // Walls of the room the release's pointer points at, possibly cached.
  std::vector<Wall> read();
  // The same without a copy: valid until the next call on this reader. `via`, when given,
  // carries this call's reads instead of the reader's memory (a batched driver frame).
  const std::vector<Wall>& current(Memory* via = nullptr);
  // The list the last read gave, without reading.
  const std::vector<Wall>& last() const { return walls_; }
  // Forgets the cached table base, so the next read goes to memory.
  void invalidate();

 private:
  Memory& memory_;
  std::uint32_t table_ptr_;
  hx::Clock& clock_;
  std::optional<std::uint32_t> base_;
  std::vector<Wall> walls_;
  std::vector<std::uint8_t> table_;  // the last raw table read
  hx::Clock::time_point built_at_{};
};

// Parses a raw collision table (whole 56-byte records) into walls: stops at flags 0 or
// 0xFFFFFFFF, skips floors, ceilings, short and non-finite records, widens thin boxes.
std::vector<Wall> parse_walls(std::span<const std::uint8_t> table);
// The same into `walls`, reusing its storage.
void parse_walls(std::span<const std::uint8_t> table, std::vector<Wall>& walls);

}  // namespace hx::driver
