// A code cave: words placed in free RAM and one hook, an engine instruction replaced by a jump
// into them. The same rules hold for every cave: the cave's words go in before the hook, and the
// hook comes out before the cave's words, so the game never runs a half-written cave; and while
// the hook's engine word is unknown (a run died patched and its originals are gone), the hook
// stays and so does the cave it jumps into, until a save-state load or a reboot.
#pragma once

#include <cstdint>

#include "patch/patcher.h"

namespace hx::patch {

class Cave {
 public:
  // `set` holds the cave's words and the hook last (see cave patches); it outlives the cave.
  Cave(CodePatcher& set, std::uint32_t hook_addr, std::uint32_t hook_word)
      : set_(set), hook_addr_(hook_addr), hook_word_(hook_word) {}

  void install() { set_.apply(true); }
  // Takes the cave out as the rules above say. Throws RestoreIncomplete when the hook could
  // not be put back; the set's intent is off either way.
  void remove();

 private:
  // Hook held on: nothing can be written back, only the intent is cleared.
  void keep_cave();

  CodePatcher& set_;
  std::uint32_t hook_addr_;
  std::uint32_t hook_word_;
};

}  // namespace hx::patch
