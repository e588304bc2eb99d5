// What the code patcher and the game maps need of the console's memory: raw reads and writes
// of EE RAM. The PINE client implements it; hx::pine::process_memory() is the counted
// process-wide path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hx {

class Memory {
 public:
  virtual ~Memory() = default;
  // `size` bytes from `addr` in memory order. Throws on failure.
  virtual std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) = 0;
  // Writes `data` at `addr`. Throws on failure.
  virtual void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) = 0;
};

}  // namespace hx
