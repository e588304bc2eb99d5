// The program's reload caves as each release's memory map gives them, for the engine-model
// tests: the words from the cave's first address on, and the hook word that jumps into it.
#pragma once

#include <cstdint>
#include <vector>

namespace hx::sim::testing {

struct CaveCode {
  std::uint32_t at;
  std::vector<std::uint32_t> words;
  std::uint32_t hook_word;
};

inline const CaveCode kFile1ReloadCave = {
    0x002da110,
    {0xffbf0010, 0x3c02002d, 0x3442a100, 0xac420004, 0x90430000, 0x1060000b, 0x00000000,
     0xa0400000, 0xffa40018, 0x90450001, 0x90460002, 0x0c18dd6c, 0x00000000, 0x3c01002d,
     0x3421a108, 0xac220000, 0xdfa40018, 0xdfbf0010, 0x0818e66b, 0x00000000},
    0x080b6844};

inline const CaveCode kFile2ReloadCave = {
    0x001eeb10,
    {0x3c02001e, 0x3442eb00, 0x90430000, 0x1060000c, 0x00000000, 0xa0400000, 0x27bdffe0, 0xffbf0000,
     0xffa40008, 0x90450001, 0x90460002, 0x0c18f41c, 0x00000000, 0xdfbf0000, 0xdfa40008, 0x27bd0020,
     0x27bdffe0, 0x08190105, 0x00000000},
    0x0807bac4};

}  // namespace hx::sim::testing
