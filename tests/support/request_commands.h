// The memory commands of a PINE request as the simulator received it, for tests that watch
// what a message carries (a message hook sees the payload after the length field).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/sim.h"

namespace simtest {

struct Command {
  std::uint8_t op;
  std::uint32_t addr;
};

// The memory commands of one request payload, in order; other commands (status, save and load
// state) are stepped over.
inline std::vector<Command> commands_of(std::span<const std::uint8_t> req) {
  std::vector<Command> out;
  std::size_t i = 0;
  while (i < req.size()) {
    const std::uint8_t op = req[i];
    if (op > hx::sim::kWrite64) {
      i += op == hx::sim::kSaveState || op == hx::sim::kLoadState ? 2 : 1;
      continue;
    }
    if (i + 5 > req.size()) break;
    out.push_back({op, req[i + 1] | req[i + 2] << 8 | req[i + 3] << 16 |
                           static_cast<std::uint32_t>(req[i + 4]) << 24});
    i += 5 + (op >= hx::sim::kWrite8 ? std::size_t{1} << (op & 3) : 0);
  }
  return out;
}

// Whether the request carries a write that meets [lo, hi) (any write when lo == hi).
inline bool writes_into(std::span<const std::uint8_t> req, std::uint32_t lo, std::uint32_t hi) {
  for (const auto& c : commands_of(req)) {
    if (c.op < hx::sim::kWrite8) continue;
    const std::uint32_t size = 1u << (c.op & 3);
    if (lo == hi || (c.addr < hi && c.addr + size > lo)) return true;
  }
  return false;
}

// Whether the request writes at `addr`.
inline bool writes_at(std::span<const std::uint8_t> req, std::uint32_t addr) {
  return writes_into(req, addr, addr + 1);
}

}  // namespace simtest
