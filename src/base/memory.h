// What the code patcher and the game maps need of the console's memory: raw reads and writes
// of EE RAM. The PINE client implements it; hx::pine::process_memory() is the counted
// process-wide path.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace hx {

class Memory {
 public:
  virtual ~Memory() = default;
  // `size` bytes from `addr` in memory order. Throws on failure.
  virtual std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) = 0;
  // Writes `data` at `addr`. Throws on failure.
  virtual void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) = 0;
  // Exactly out.size() bytes from `addr` into `out`. Here through read_bytes; a client that
  // can fill the caller's buffer without a temporary overrides it. Throws on failure or a
  // short answer.
  virtual void read_into(std::uint32_t addr, std::span<std::uint8_t> out) {
    const auto b = read_bytes(addr, out.size());
    if (b.size() < out.size()) throw std::runtime_error("short read");
    std::copy_n(b.begin(), out.size(), out.begin());
  }
  // The 4-byte word at each of `addrs`, in order. One read per word here; a client that can
  // gather scattered words into one request overrides it. Throws on failure.
  virtual std::vector<std::array<std::uint8_t, 4>> read_words(
      std::span<const std::uint32_t> addrs) {
    std::vector<std::array<std::uint8_t, 4>> out;
    out.reserve(addrs.size());
    for (std::uint32_t addr : addrs) {
      const auto b = read_bytes(addr, 4);
      if (b.size() != 4) throw std::runtime_error("short read");
      out.push_back({b[0], b[1], b[2], b[3]});
    }
    return out;
  }
};

}  // namespace hx
