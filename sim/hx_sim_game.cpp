// Shared pieces of the simulated engines (see hx_sim_game.h).
#include "hx_sim_game.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "hx_sim_f1.h"
#include "hx_sim_f2.h"

namespace hx::sim {

// Checks simulated memory accesses, turns button names into button bits, runs hooked code in the
// interpreter and picks the engine for a release name. The pieces meet in the simulated RAM:
// run_hook hands its bytes to the interpreter, so the words a program wrote there are the ones
// that get executed. A failed run goes on to crash, which records it and marks the game as hung.
std::uint8_t* Ram::at(std::uint32_t a, std::size_t n) const {
  // Widening to 64 bits before adding keeps the sum from wrapping: a = 0xfffffffe with n = 4 gives
  // 0x100000002 and is refused, instead of looking like address 2.
  if (static_cast<std::uint64_t>(a) + n > bytes_.size()) {
    throw std::out_of_range("simulated engine access outside RAM at " + std::to_string(a));
  }
  return bytes_.data() + a;
}

namespace sce {
std::optional<std::uint16_t> parse_button(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"select", kSelect},
      {"l3", kL3},
      {"r3", kR3},
      {"start", kStart},
      {"up", kUp},
      {"right", kRight},
      {"down", kDown},
      {"left", kLeft},
      {"l2", kL2},
      {"r2", kR2},
      {"l1", kL1},
      {"r1", kR1},
      {"triangle", kTriangle},
      {"circle", kCircle},
      {"cross", kCross},
      {"square", kSquare},
  };
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [n, bit] : kNames) {
    if (n == lower) return bit;
  }
  return std::nullopt;
}
}  // namespace sce

bool Game::run_hook(Ram ram, mips::Cpu& cpu, std::uint32_t hook, std::uint32_t back,
                    const std::vector<std::pair<std::uint32_t, mips::Stub>>& stubs) {
  mips::Interpreter interp(ram.bytes());
  for (const auto& [addr, stub] : stubs) interp.add_stub(addr, stub);
  cpu.pc = hook;
  const mips::RunResult result = interp.run(cpu, back);
  // cpu keeps whatever the run left in its registers, even after a crash, so a caller has to check
  // the returned flag before using them.
  if (!result.ok) crash(hook, result.error);
  return result.ok;
}

void Game::crash(std::uint32_t site, std::string error) {
  crashes_.push_back(Crash{frames_, site, std::move(error)});
  hung_ = true;
}

// An empty site list counts as holding, since all_of is true for no elements.
bool all_hold(const Ram& ram, std::span<const std::uint32_t> sites, std::uint32_t word) {
  return std::all_of(sites.begin(), sites.end(),
                     [&](std::uint32_t site) { return ram.u32(site) == word; });
}

void seed_words(Ram& ram, std::span<const std::pair<std::uint32_t, std::uint32_t>> words) {
  for (const auto& [addr, word] : words) ram.set32(addr, word);
}

std::unique_ptr<Game> make_game(std::string_view release) {
  if (release == "file1") return f1::make_game();
  if (release == "file2") return f2::make_game();
  if (release == "none") return nullptr;
  throw std::invalid_argument("unknown release '" + std::string(release) +
                              "' (expected one of file1, file2, none)");
}

}  // namespace hx::sim
