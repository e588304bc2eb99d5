// The room's walls as the game stores them: which table each release points at, which flag
// marks furniture, and a reader that caches the current room's walls. Used from the driver
// thread (the game binding is guarded so that other threads may read it).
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

#include "base/memory.h"
#include "rig/collision.h"

namespace hx::maps {
class GameMap;
}

namespace hx::driver {

using rig::Wall;

// ---- per-release wall data ----------------------------------------------------------------

// Address of the pointer to the current room's collision table, per game key.
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 2> WALL_PTRS{{
    {"file1", 0x003938c4},
    {"file2", 0x00394fb4},
}};
// Flag bits that mark furniture records, per game key (none known on File 1).
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 2> PROP_FLAGS{{
    {"file1", 0x00000000},
    {"file2", 0x00020000},
}};
// Release serial -> game key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> GAME_IDS{{
    {"SLPM-65428", "file1"},
    {"SLPM-65692", "file2"},
}};

// Collision table layout in EE RAM.
inline constexpr std::uint32_t WALL_STRIDE = 0x38;
inline constexpr std::size_t WALL_MAX_RECORDS = 256;
inline constexpr std::uint32_t WALL_FLAGS_OFF = 0x00;
inline constexpr std::uint32_t WALL_VERTS_OFF = 0x04;
inline constexpr std::uint32_t WALL_NORMAL_OFF = 0x28;
// Age after which a cached wall list is rebuilt even without a room change, in seconds.
inline constexpr double WALL_REFRESH = 1.0;

// Resolves a game key or a release serial to its game key. Throws std::invalid_argument
// "unknown game '<arg>' (expected one of file1, file2, or a game id)" otherwise.
std::string resolve_game(std::string_view game);

// Binds the module to a game (key or serial) and returns the bound key; nullopt unbinds and
// returns nullopt. An unknown game throws (see resolve_game) and leaves the binding unchanged.
std::optional<std::string> select_game(std::optional<std::string_view> game);
// Binds the module to the release a game map drives, through the map's serial.
std::string select_game(const hx::maps::GameMap& map);

// The bound key; else the selected game of the settings module; else "file1".
std::string current_game();

// Furniture flag bits of `game` (key or serial; throws when unknown), or of the bound key when
// none is given (0 when nothing is bound).
std::uint32_t prop_flag(std::optional<std::string_view> game = std::nullopt);
std::uint32_t prop_flag(const hx::maps::GameMap& map);

// The wall-table pointer address of current_game(), or nullopt when it has none.
std::optional<std::uint32_t> wall_ptr();
bool has_walls();

// Reads and caches the current room's walls. Never throws for memory faults: a failed read
// answers the last good list read through the same release's pointer, a pointer outside RAM an
// empty list.
class WallReader {
 public:
  // Monotonic seconds.
  using Clock = std::function<double()>;

  explicit WallReader(Memory& memory, Clock clock = {});

  // Walls of the room whose table `wall_ptr()` points at, possibly cached.
  std::vector<Wall> read();
  // The same without a copy: valid until the next call on this reader. `via`, when given,
  // carries this call's reads instead of the reader's memory (a batched driver frame).
  const std::vector<Wall>& current(Memory* via = nullptr);
  // Forgets the cached table base, so the next read goes to memory.
  void invalidate();

 private:
  Memory& memory_;
  Clock clock_;
  std::optional<std::uint32_t> ptr_addr_;  // where the cached base was read from
  std::optional<std::uint32_t> base_;
  std::vector<Wall> walls_;
  std::vector<std::uint8_t> table_;  // the last raw table read
  double built_at_ = 0.0;
};

// Parses a raw collision table (whole 56-byte records) into walls: stops at flags 0 or
// 0xFFFFFFFF, skips floors, ceilings, short and non-finite records, widens thin boxes.
std::vector<Wall> parse_walls(std::span<const std::uint8_t> table);
// The same into `walls`, reusing its storage.
void parse_walls(std::span<const std::uint8_t> table, std::vector<Wall>& walls);

// The process-wide reader over the PINE client's counted memory path.
std::vector<Wall> read_walls();
// The same into `out`, reusing its storage (a steady room allocates nothing); `via` as for
// WallReader::current.
void read_walls(std::vector<Wall>& out, Memory* via = nullptr);
void invalidate_walls();

}  // namespace hx::driver
