// What the PINE client's tests move: byte strings, and one EE address that lies inside both the
// scripted peer's memory and the simulator's RAM, with room after it for the longest transfer a
// test makes.
#pragma once

#include <cstdint>
#include <vector>

namespace hx::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t PINE_TEST_ADDR = 0x00340000;

}  // namespace hx::test
