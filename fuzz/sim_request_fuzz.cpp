// The simulator's PINE request decoding: any payload gets one well-framed reply, either the
// 5-byte error reply or a success whose length field matches its size. Every input meets a
// freshly switched-on console, so a finding replays alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hx::sim::Console console(hx::sim::release_info("file1"));
  const std::vector<std::uint8_t> reply = console.execute(std::span(data, size));
  console.power_cycle();
  if (reply.size() < 5) std::abort();
  const std::uint32_t length =
      static_cast<std::uint32_t>(reply[0]) | static_cast<std::uint32_t>(reply[1]) << 8 |
      static_cast<std::uint32_t>(reply[2]) << 16 | static_cast<std::uint32_t>(reply[3]) << 24;
  if (length != reply.size()) std::abort();
  if (reply[4] != hx::sim::kResultOk && reply != hx::sim::error_reply()) std::abort();
  return 0;
}
