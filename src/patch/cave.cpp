#include "patch/cave.h"

#include <algorithm>
#include <array>
#include <exception>

#include "base/le.h"

namespace hx::patch {

void Cave::keep_cave() {
  Originals held;
  held.swap(set_.originals());
  try {
    set_.apply(false);
  } catch (...) {
    set_.originals().swap(held);
    throw;
  }
  set_.originals().swap(held);
}

void Cave::remove() {
  // The patcher restores in site order, cave words before the hook; with the hook still live,
  // a game frame falling into that stretch would run a half-zeroed cave and slide past its end
  // into the data that follows it. So the hook's engine word goes back first, on its own.
  hx::Memory& memory = set_.memory();
  auto& originals = set_.originals();
  auto hook = originals.extract(hook_addr_);
  const auto put_back = [&] {
    if (hook) originals.insert(std::move(hook));
  };
  if (hook) {
    try {
      // The hook site is live engine code whenever the hook is out: it is written only when
      // it does not already hold the engine's word.
      std::array<std::uint8_t, 4> live{};
      memory.read_into(hook_addr_, live);
      if (!std::equal(live.begin(), live.end(), hook.mapped().begin())) {
        memory.write_bytes(hook_addr_, set_.sentinel());
        memory.write_bytes(hook_addr_, hook.mapped());
      }
    } catch (const std::exception& e) {
      put_back();
      keep_cave();
      throw RestoreIncomplete({{hook_addr_, e.what()}});
    }
  } else {
    std::array<std::uint8_t, 4> live{};
    bool hooked = true;  // a failed read leaves the hook taken as live, and the cave kept
    try {
      memory.read_into(hook_addr_, live);
      hooked = le::u32(live.data()) == hook_word_;
    } catch (const std::exception&) {
      hooked = true;
    }
    if (hooked) {
      keep_cave();
      return;
    }
  }
  try {
    set_.apply(false);  // the cave words; the hook is held out, already back
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
}

}  // namespace hx::patch
