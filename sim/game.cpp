// Shared pieces of the simulated engines (see hx_sim_game.h).
#include "sim/game.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "sim/f1.h"
#include "sim/f2.h"

namespace hx::sim {

std::uint8_t* Ram::at(std::uint32_t a, std::size_t n) const {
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
      {"up", SCE_UP},
      {"right", SCE_RIGHT},
      {"down", kDown},
      {"left", SCE_LEFT},
      {"l2", kL2},
      {"r2", kR2},
      {"l1", SCE_L1},
      {"r1", SCE_R1},
      {"triangle", kTriangle},
      {"circle", SCE_CIRCLE},
      {"cross", SCE_CROSS},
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
  if (!result.ok) crash(hook, result.error);
  return result.ok;
}

bool Game::run_hook_calling(Ram ram, mips::Cpu& cpu, std::uint32_t hook, std::uint32_t back,
                            std::uint32_t fn, const GameCall& call, const mips::Cpu& want,
                            const std::string& routine) {
  std::string error;
  const mips::Stub stub = [&call, &error](mips::Cpu& regs, std::span<std::uint8_t> bytes) {
    regs.r[mips::Reg::kV0] = call(regs, Ram(bytes), error);
    clobber_caller_saved(regs);
  };
  if (!run_hook(ram, cpu, hook, back, {{fn, stub}})) return false;
  if (!error.empty()) {
    crash(hook, error);
    return false;
  }
  return kept_registers(cpu, want, hook, routine);
}

bool Game::kept_registers(const mips::Cpu& got, const mips::Cpu& want, std::uint32_t site,
                          const std::string& routine) {
  constexpr int kKept[] = {29, 31, 4, 16, 17, 18, 19, 20, 21, 22, 23};  // $sp, $ra, $a0, $s0-$s7
  for (int reg : kKept) {
    const auto r = static_cast<std::size_t>(reg);
    const auto have = static_cast<std::uint32_t>(got.r[r]);
    const auto should = static_cast<std::uint32_t>(want.r[r]);
    if (have == should) continue;
    char text[96];
    std::snprintf(text, sizeof text, " came back with register %d = 0x%08x, not 0x%08x", reg, have,
                  should);
    crash(site, routine + text);
    return false;
  }
  return true;
}

void Game::crash(std::uint32_t site, std::string error) {
  crashes_.push_back(Crash{frames_, site, std::move(error)});
  hung_ = true;
}

std::uint32_t Translations::word(const Ram& ram, std::uint32_t site, std::uint64_t frame) {
  const std::uint32_t live = ram.u32(site);
  if (delay_ == 0) {
    blocks_.erase(site);
    return live;
  }
  auto [it, fresh] = blocks_.try_emplace(site, Block{live, false, frame});
  Block& b = it->second;
  if (fresh || live == b.running) {
    b.stale = false;
    return live;
  }
  // The clock starts at the first write that left the translation behind; writes after it
  // (a sentinel, the patch again) do not restart it.
  if (!b.stale) {
    b.stale = true;
    b.since = frame;
  }
  if (frame - b.since >= static_cast<std::uint64_t>(delay_)) {
    b.running = live;
    b.stale = false;
  }
  return b.running;
}

bool Translations::all_run(const Ram& ram, std::span<const std::uint32_t> sites, std::uint32_t word,
                           std::uint64_t frame) {
  bool all = true;
  // Every site is looked at, so each one's block notices a rewrite in the frame it happens.
  for (std::uint32_t site : sites) all = (this->word(ram, site, frame) == word) && all;
  return all;
}

namespace {

using Vertex = std::array<float, 3>;

struct Record {
  std::uint32_t flags;
  std::array<Vertex, 3> v;
  Vertex normal;
};

void put_record(Ram& ram, std::uint32_t at, const Record& r) {
  ram.set32(at, r.flags);
  for (std::uint32_t i = 0; i < 3; ++i) {
    for (std::uint32_t k = 0; k < 3; ++k) ram.setf(at + 4 + 12 * i + 4 * k, r.v[i][k]);
  }
  for (std::uint32_t k = 0; k < 3; ++k) ram.setf(at + 0x28 + 4 * k, r.normal[k]);
}

// A horizontal rectangle at height y, facing up or down.
void add_slab(std::vector<Record>& out, std::uint32_t flags, const std::array<float, 4>& b, float y,
              float facing) {
  const Vertex a{b[0], y, b[1]}, c{b[2], y, b[1]}, d{b[2], y, b[3]}, e{b[0], y, b[3]};
  out.push_back({flags, {a, c, d}, {0.0f, facing, 0.0f}});
  out.push_back({flags, {a, d, e}, {0.0f, facing, 0.0f}});
}

// An upright quad as two triangles whose longest x-z edge is the wall's base line.
void add_upright(std::vector<Record>& out, std::uint32_t flags, const WallDef& w) {
  const float dx = w.x1 - w.x0, dz = w.z1 - w.z0;
  const float len = std::sqrt(dx * dx + dz * dz);
  const Vertex n = len > 0.0f ? Vertex{dz / len, 0.0f, -dx / len} : Vertex{1.0f, 0.0f, 0.0f};
  const Vertex p0{w.x0, w.bottom, w.z0}, p1{w.x1, w.bottom, w.z1}, p2{w.x1, w.top, w.z1},
      p3{w.x0, w.top, w.z0};
  out.push_back({flags, {p0, p1, p2}, n});
  out.push_back({flags, {p0, p2, p3}, n});
}

}  // namespace

void Game::lay_walls(Ram ram) {
  const WallLayout layout = wall_layout();
  const RoomDef& room = current_room();
  std::vector<Record> records;
  add_slab(records, layout.shell_flags, room.bounds, 0.0f, 1.0f);
  add_slab(records, layout.shell_flags, room.bounds, room.ceiling, -1.0f);
  const auto& b = room.bounds;
  const WallDef shell[] = {{b[0], b[1], b[2], b[1], 0.0f, room.ceiling, false},
                           {b[2], b[1], b[2], b[3], 0.0f, room.ceiling, false},
                           {b[2], b[3], b[0], b[3], 0.0f, room.ceiling, false},
                           {b[0], b[3], b[0], b[1], 0.0f, room.ceiling, false}};
  for (const WallDef& w : shell) add_upright(records, layout.shell_flags, w);
  auto add_walls = [&](const std::vector<WallDef>& walls) {
    for (const WallDef& w : walls) {
      add_upright(records, w.prop ? layout.prop_flags : layout.shell_flags, w);
    }
  };
  add_walls(room.walls);
  add_walls(placed_walls_);
  if (records.size() > kWallRecords) {
    throw std::length_error("the room's collision table is full (" + std::to_string(kWallRecords) +
                            " records)");
  }
  const std::uint32_t table = layout.tables[static_cast<std::size_t>(next_table_)];
  next_table_ = (next_table_ + 1) % static_cast<int>(layout.tables.size());
  ram.fill(table, kWallRecords * kWallRecordSize, 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    put_record(ram, table + static_cast<std::uint32_t>(i) * kWallRecordSize, records[i]);
  }
  ram.set32(layout.pointer, table);
}

void Game::add_wall(Ram ram, const WallDef& wall) {
  if (ram.u32(wall_layout().pointer) == 0) throw std::logic_error("no room is loaded");
  placed_walls_.push_back(wall);
  try {
    lay_walls(ram);
  } catch (const std::length_error&) {
    placed_walls_.pop_back();
    throw;
  }
}

void Game::clear_walls(Ram ram) { lay_room_walls(ram); }

void clobber_caller_saved(mips::Cpu& cpu) {
  constexpr int kClobbered[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};
  for (int reg : kClobbered)
    cpu.r[static_cast<std::size_t>(reg)] = 0xdead0000u | static_cast<unsigned>(reg);
}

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

void write_cuts(Ram ram, const CutLayout& cuts, const RoomDef& room) {
  ram.set8(cuts.count, static_cast<std::uint32_t>(room.cuts.size()));
  ram.set8(cuts.force_on, 0);
  ram.set8(cuts.force_idx, 0);
  for (std::size_t i = 0; i < room.cuts.size(); ++i) {
    const CutDef& cut = room.cuts[i];
    const std::uint32_t rec = cuts.record(static_cast<int>(i));
    for (std::uint32_t k = 0; k < 3; ++k) {
      ram.set32(rec + cuts.eye_off + 4 * k, static_cast<std::uint32_t>(cut.eye[k]));
      ram.set32(rec + cuts.target_off + 4 * k, static_cast<std::uint32_t>(cut.target[k]));
    }
  }
}

std::optional<int> set_up_cut(Ram ram, const CutLayout& cuts, const LightLayout& light,
                              const RoomDef& room, double px, double pz, bool force_rewrite) {
  const int count = std::min<int>(ram.u8(cuts.count), static_cast<int>(room.cuts.size()));
  if (count == 0) return std::nullopt;
  int cut = 0;
  if (ram.u8(cuts.force_on) != 0 && ram.u8(cuts.force_idx) < count) {
    cut = ram.u8(cuts.force_idx);
  } else {
    double best = 0;
    for (int i = 0; i < count; ++i) {
      const std::uint32_t rec = cuts.record(i);
      const double dx = ram.s32(rec + cuts.eye_off) - px, dz = ram.s32(rec + cuts.eye_off + 8) - pz;
      const double d = dx * dx + dz * dz;
      if (i == 0 || d < best) {
        best = d;
        cut = i;
      }
    }
  }
  if (cut == ram.u8(cuts.current) && !force_rewrite) return std::nullopt;
  ram.set8(cuts.current, static_cast<std::uint32_t>(cut));
  ram.set32(light.light, room.light);
  ram.set8(light.light_mode, 1);
  for (std::uint32_t k = 0; k < light.cull_count; ++k) {
    ram.setf(light.cull_table + 4 * k, room.cull[k]);
  }
  return cut;
}

void write_model_matrix(Ram ram, std::uint32_t matrix, std::uint32_t position,
                        std::int16_t heading) {
  const double yaw = heading * 2.0 * std::numbers::pi / 65536.0;
  const auto s = static_cast<float>(std::sin(yaw));
  const auto c = static_cast<float>(std::cos(yaw));
  const float rows[16] = {c,
                          0.0f,
                          -s,
                          0.0f,
                          0.0f,
                          1.0f,
                          0.0f,
                          0.0f,
                          s,
                          0.0f,
                          c,
                          0.0f,
                          ram.f32(position),
                          ram.f32(position + 4),
                          ram.f32(position + 8),
                          1.0f};
  for (std::uint32_t k = 0; k < 16; ++k) ram.setf(matrix + 4 * k, rows[k]);
}

void place_character(Ram ram, std::uint32_t position, std::uint32_t heading, float x, float y,
                     float z, std::optional<float> heading_deg) {
  ram.setf(position, x);
  ram.setf(position + 4, y);
  ram.setf(position + 8, z);
  if (heading_deg) {
    ram.set16(heading, static_cast<std::uint32_t>(std::lround(*heading_deg * 65536.0 / 360.0)));
  }
}

}  // namespace hx::sim
