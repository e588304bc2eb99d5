#include "maps/common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "base/le.h"
#include "base/text.h"
#include "pine/link.h"

namespace hx::maps {

// ---- buttons -----------------------------------------------------------------------------------

std::uint16_t sce_button_bit(std::string_view name, std::uint16_t fallback) {
  const auto first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return fallback;
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  const std::string lowered = hx::lower(name);
  for (const auto& b : SCE_BUTTONS) {
    if (b.name == lowered) return b.bit;
  }
  return fallback;
}

namespace {

ButtonForAction button_named(std::string_view source, std::span<const std::string_view> safe) {
  const bool may_suppress = std::find(safe.begin(), safe.end(), source) != safe.end();
  return {sce_button_bit(source, 0), std::string(source), may_suppress};
}

}  // namespace

ButtonForAction first_button_for(const std::map<std::string, std::uint32_t>& table,
                                 std::span<const std::string_view> sources,
                                 std::span<const std::string_view> safe, std::uint32_t action) {
  for (auto source : sources) {
    const auto it = table.find(std::string(source));
    if (it == table.end() || (it->second & action) == 0) continue;
    return button_named(source, safe);
  }
  return {0, std::nullopt, false};
}

ButtonForAction first_button_for(std::span<const std::uint32_t> masks,
                                 std::span<const std::string_view> sources,
                                 std::span<const std::string_view> safe, std::uint32_t action) {
  for (std::size_t i = 0; i < sources.size() && i < masks.size(); ++i) {
    if ((masks[i] & action) != 0) return button_named(sources[i], safe);
  }
  return {0, std::nullopt, false};
}

DashButton dash_or_circle(const ButtonForAction& found) {
  constexpr std::uint16_t SCE_CIRCLE = 0x2000;
  if (found.bit == 0) return {SCE_CIRCLE, true};
  return {found.bit, found.may_suppress};
}

// ---- angles and scene --------------------------------------------------------------------------

double bams_to_deg(std::int64_t v) { return static_cast<double>(v & 0xFFFF) * 360.0 / 65536.0; }

std::uint16_t deg_to_bams(double deg) {
  double m = std::fmod(deg, 360.0);
  if (m < 0) m += 360.0;
  // nearbyint rounds halves to even, as a round-to-nearest of a float should.
  const auto v = static_cast<std::int64_t>(std::nearbyint(m * 65536.0 / 360.0));
  return static_cast<std::uint16_t>(v & 0xFFFF);
}

std::int16_t heading_units(double deg) {
  const int v = deg_to_bams(deg);
  return static_cast<std::int16_t>(v >= 32768 ? v - 65536 : v);
}

Forward unit_forward(double fx, double fz) {
  const double len = std::hypot(fx, fz);
  if (len < 1e-6) return {0.0, 1.0};
  return {fx / len, fz / len};
}

double yaw_deg(const Forward& f) { return std::atan2(f.fx, f.fz) * 180.0 / std::numbers::pi; }

std::optional<int> nearest_cut_xz(const Vec3& eye, const std::map<int, Vec3>& eyes) {
  // Height is left out: the free camera rides at shoulder height while authored eyes often sit
  // high in a corner.
  std::optional<int> best;
  double best_d = 0.0;
  for (const auto& [index, e] : eyes) {
    const double d = std::hypot(e.x - eye.x, e.z - eye.z);
    if (!best || d < best_d) {
      best = index;
      best_d = d;
    }
  }
  return best;
}

// ---- scratch memory and caves ------------------------------------------------------------------

std::optional<ScratchOverlap> first_scratch_overlap(std::span<const ScratchRegion> regions) {
  std::vector<ScratchRegion> sorted(regions.begin(), regions.end());
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const ScratchRegion& a, const ScratchRegion& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].end > sorted[i].start) return ScratchOverlap{sorted[i - 1], sorted[i]};
  }
  return std::nullopt;
}

hx::Result<void> scratch_layout_of(std::span<const ScratchRegion> regions, std::string_view lead,
                                   std::string_view tail) {
  const auto overlap = first_scratch_overlap(regions);
  if (!overlap) return {};
  const auto& [a, b] = *overlap;
  char text[160];
  std::snprintf(text, sizeof text,
                "scratch regions overlap: %.*s ends 0x%08X but %.*s starts 0x%08X",
                static_cast<int>(a.name.size()), a.name.data(), static_cast<unsigned>(a.end),
                static_cast<int>(b.name.size()), b.name.data(), static_cast<unsigned>(b.start));
  return hx::failure(std::string(lead) + text + std::string(tail));
}

patch::CodePatches cave_patches(std::uint32_t first, std::span<const std::uint32_t> cave,
                                std::uint32_t hook_addr, std::uint32_t hook_word) {
  patch::CodePatches out;
  for (std::size_t i = 0; i < cave.size(); ++i) {
    out.emplace_back(first + static_cast<std::uint32_t>(4 * i), patch::word_of(cave[i]));
  }
  out.emplace_back(hook_addr, patch::word_of(hook_word));
  return out;
}

void seed_zero_originals(patch::CodePatcher& set, std::uint32_t first, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    set.originals().try_emplace(first + static_cast<std::uint32_t>(4 * i), patch::NOP);
  }
}

// ---- memory and program directory --------------------------------------------------------------

MapIo::MapIo(MapLink link)
    : link_(std::move(link)),
      clock_(link_.clock != nullptr ? link_.clock : &steady_),
      frame_(std::make_unique<FrameMemory>()) {
  if (!link_.directory) throw std::invalid_argument("a game map without a data folder");
}

hx::Memory& MapIo::link_memory() const {
  return link_.memory != nullptr ? *link_.memory : link_.link.memory();
}

hx::Memory& MapIo::mem() const {
  if (frame_->is_open_here()) return *frame_;
  return link_memory();
}

void MapIo::set_frame_reads(std::span<const hx::MemRange> ranges) { frame_->set_reads(ranges); }

bool MapIo::begin_frame(std::span<const hx::MemRange> also_read) {
  if (!frame_->has_reads()) return false;
  ledger_.begin();
  frame_->open(link_memory(), also_read);
  return true;
}

hx::Memory* MapIo::frame_memory() const { return frame_->is_open_here() ? frame_.get() : nullptr; }

void MapIo::end_frame() {
  if (!frame_->is_open_here()) return;
  try {
    frame_->flush();
  } catch (...) {
    ledger_.rollback();
    throw;
  }
  ledger_.commit();
}

void MapIo::abort_frame() {
  if (!frame_->is_open_here()) return;
  frame_->discard();
  ledger_.rollback();
}

// ---- frame memory ------------------------------------------------------------------------------

void FrameMemory::set_reads(std::span<const hx::MemRange> ranges) {
  declared_.assign(ranges.begin(), ranges.end());
}

bool FrameMemory::open(hx::Memory& inner, std::span<const hx::MemRange> also_read) {
  // The same ranges frame after frame: the storage is reused.
  ranges_.assign(declared_.begin(), declared_.end());
  ranges_.insert(ranges_.end(), also_read.begin(), also_read.end());
  offsets_.clear();
  std::size_t at = 0;
  for (const auto& r : ranges_) {
    offsets_.push_back(at);
    at += r.size;
  }
  snapshot_.resize(at);
  inner_ = &inner;
  clear_queue();
  lost_ = nullptr;
  owner_ = std::this_thread::get_id();
  open_ = true;
  error_ = nullptr;
  try {
    inner.transfer({}, ranges_, snapshot_);
    valid_ = true;
  } catch (const std::exception&) {
    error_ = std::current_exception();
    valid_ = false;
  }
  return valid_;
}

std::span<const hx::MemWrite> FrameMemory::pieces() {
  pieces_.clear();
  const std::span<const std::uint8_t> data(queued_data_);
  for (const auto& q : queue_) {
    auto* last = pieces_.empty() ? nullptr : &pieces_.back();
    // queued_data_ holds the calls end to end, so a write that continues the previous one in
    // the game's memory continues it in the buffer too.
    if (last && std::uint64_t{last->addr} + last->data.size() == q.addr) {
      last->data = data.subspan(q.at - last->data.size(), last->data.size() + q.size);
    } else {
      pieces_.push_back({q.addr, data.subspan(q.at, q.size)});
    }
  }
  return pieces_;
}

void FrameMemory::clear_queue() {
  queue_.clear();
  queued_data_.clear();
  pieces_.clear();
}

void FrameMemory::send_queue(std::span<const hx::MemRange> reads, std::span<std::uint8_t> out) {
  const bool carries_writes = !queue_.empty();
  try {
    if (carries_writes || !reads.empty()) inner_->transfer(pieces(), reads, out);
  } catch (...) {
    // The message may or may not have run: the frame's writes are lost either way.
    if (carries_writes && !lost_) lost_ = std::current_exception();
    clear_queue();
    throw;
  }
  clear_queue();
}

void FrameMemory::flush() {
  open_ = false;
  valid_ = false;
  error_ = nullptr;
  auto lost = std::exchange(lost_, nullptr);
  if (lost) {
    clear_queue();
    std::rethrow_exception(lost);
  }
  send_queue({}, {});
}

void FrameMemory::discard() {
  open_ = false;
  valid_ = false;
  error_ = nullptr;
  lost_ = nullptr;
  clear_queue();
}

std::vector<std::uint8_t> FrameMemory::read_bytes(std::uint32_t addr, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  read_into(addr, out);
  return out;
}

void FrameMemory::read_into(std::uint32_t addr, std::span<std::uint8_t> out) {
  if (out.empty()) return;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const auto& r = ranges_[i];
    if (addr >= r.addr && addr - r.addr + out.size() <= r.size) {
      // A read the batch failed to bring fails as its own call would have.
      if (!valid_) std::rethrow_exception(error_);
      std::copy_n(snapshot_.begin() + static_cast<std::ptrdiff_t>(offsets_[i] + (addr - r.addr)),
                  out.size(), out.begin());
      return;
    }
  }
  const hx::MemRange one{addr, static_cast<std::uint32_t>(out.size())};
  transfer({}, std::span(&one, 1), out);
}

void FrameMemory::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  queue_.push_back({addr, queued_data_.size(), data.size()});
  queued_data_.insert(queued_data_.end(), data.begin(), data.end());
  // Later reads from the snapshot see what this frame wrote.
  const std::uint64_t lo = addr, hi = lo + data.size();
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const std::uint64_t rlo = ranges_[i].addr, rhi = rlo + ranges_[i].size;
    const auto from = std::max(lo, rlo), to = std::min(hi, rhi);
    if (from >= to) continue;
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(from - lo),
              data.begin() + static_cast<std::ptrdiff_t>(to - lo),
              snapshot_.begin() + static_cast<std::ptrdiff_t>(offsets_[i] + (from - rlo)));
  }
}

void FrameMemory::transfer(std::span<const hx::MemWrite> writes,
                           std::span<const hx::MemRange> reads, std::span<std::uint8_t> out) {
  for (const auto& w : writes) write_bytes(w.addr, w.data);
  // The queued writes go first in the same request, so the reads see them landed.
  if (!reads.empty()) send_queue(reads, out);
}

std::filesystem::path MapIo::dir() const { return link_.directory(); }

std::vector<std::uint8_t> MapIo::read(std::uint32_t addr, std::size_t size) const {
  auto data = mem().read_bytes(addr, size);
  if (data.size() < size) throw std::runtime_error("short read");
  return data;
}

void MapIo::read_into(std::uint32_t addr, std::span<std::uint8_t> out) const {
  mem().read_into(addr, out);
}

void MapIo::read_from_game(std::uint32_t addr, std::span<std::uint8_t> out) const {
  link_memory().read_into(addr, out);
}

void MapIo::write_to_game(std::uint32_t addr, std::span<const std::uint8_t> data) const {
  link_memory().write_bytes(addr, data);
}

void MapIo::write(std::uint32_t addr, std::span<const std::uint8_t> data) const {
  mem().write_bytes(addr, data);
}

std::uint8_t MapIo::read_u8(std::uint32_t addr) const { return read_array<1>(addr)[0]; }
std::int8_t MapIo::read_s8(std::uint32_t addr) const {
  return static_cast<std::int8_t>(read_u8(addr));
}
std::int16_t MapIo::read_s16(std::uint32_t addr) const {
  return le::s16(read_array<2>(addr).data());
}
std::uint16_t MapIo::read_u16(std::uint32_t addr) const {
  return le::u16(read_array<2>(addr).data());
}
std::uint32_t MapIo::read_u32(std::uint32_t addr) const {
  return le::u32(read_array<4>(addr).data());
}
std::int32_t MapIo::read_s32(std::uint32_t addr) const {
  return le::s32(read_array<4>(addr).data());
}
float MapIo::read_f32(std::uint32_t addr) const { return le::f32(read_array<4>(addr).data()); }

void MapIo::write_u8(std::uint32_t addr, std::uint8_t v) const {
  write(addr, std::span<const std::uint8_t>(&v, 1));
}
void MapIo::write_u16(std::uint32_t addr, std::uint16_t v) const { write(addr, le::bytes16(v)); }
void MapIo::write_u32(std::uint32_t addr, std::uint32_t v) const { write(addr, le::bytes32(v)); }
void MapIo::write_float(std::uint32_t addr, double v) const {
  write(addr, le::bytesf(static_cast<float>(v)));
}

std::unique_ptr<patch::CodePatcher> MapIo::patcher(std::string_view file_name,
                                                   std::span<const std::uint32_t> nop_addrs,
                                                   patch::CodePatches code_patches) const {
  const patch::MemorySource memory =
      std::function<hx::Memory&()>([this]() -> hx::Memory& { return mem(); });
  const patch::PathSource file = std::function<std::filesystem::path()>(
      [this, file_name] { return dir() / std::filesystem::path(file_name); });
  return std::make_unique<patch::CodePatcher>(
      file, std::vector<std::uint32_t>(nop_addrs.begin(), nop_addrs.end()), std::move(code_patches),
      memory);
}

RestoreStatus restore_status_of(const patch::CodePatcher& set) {
  auto s = set.restore_status_in_game();
  return {std::move(s.restorable), std::move(s.missing)};
}

// ---- shared operations -------------------------------------------------------------------------

std::optional<int> read_control_type(const MapIo& io, std::uint32_t addr) {
  try {
    return io.read_u8(addr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::map<std::string, std::uint32_t> read_button_record(const MapIo& io, std::uint32_t table,
                                                        std::uint32_t stride,
                                                        std::span<const std::string_view> sources,
                                                        std::optional<int> control_type) {
  if (!control_type) return {};
  std::vector<std::uint8_t> record;
  try {
    record = io.read(table + static_cast<std::uint32_t>(*control_type & 3) * stride, stride);
  } catch (const std::exception&) {
    return {};
  }
  std::map<std::string, std::uint32_t> out;
  for (std::size_t i = 0; i < sources.size() && 4 * i + 4 <= record.size(); ++i) {
    out[std::string(sources[i])] = le::u32(record.data() + 4 * i);
  }
  return out;
}

namespace {

const ReleaseFacts& facts_of(std::string_view key) {
  const ReleaseFacts* facts = find_release(key);
  if (facts == nullptr) throw std::logic_error("no release " + std::string(key));
  return *facts;
}

}  // namespace

PineRelease::PineRelease(std::string_view key, MapLink link, const ButtonTable& buttons)
    : facts_(facts_of(key)), io_(std::move(link)), buttons_(buttons) {}

bool PineRelease::hook() { return io_.link().hook(); }

std::string PineRelease::game_id() {
  try {
    return io_.link().pine().game_id();
  } catch (const std::exception&) {
    return "";  // no game answers, or no emulator: nothing to say
  }
}

bool PineRelease::begin_frame(std::span<const hx::MemRange> also_read) {
  return io_.begin_frame(also_read);
}

std::uint16_t PineRelease::sce_button(std::string_view name, std::uint16_t fallback) {
  return sce_button_bit(name, fallback);
}

std::optional<int> PineRelease::control_type_index() {
  return read_control_type(io_, buttons_.control_type);
}

std::map<std::string, std::uint32_t> PineRelease::button_action_map(
    std::optional<int> control_type) {
  if (!control_type) control_type = control_type_index();
  return read_button_record(io_, buttons_.table, buttons_.stride, buttons_.sources, control_type);
}

DashButton PineRelease::dash_button_for() {
  return dash_or_circle(button_for_action(buttons_.dash_action));
}

namespace {

Vec3 position_of(const std::array<std::uint8_t, 12>& b) {
  return {le::f32(b.data()), le::f32(b.data() + 4), le::f32(b.data() + 8)};
}

bool off_origin(const Vec3& p) { return p.x != 0.0 || p.y != 0.0 || p.z != 0.0; }

}  // namespace

Vec3 position_from_game(const MapIo& io, std::uint32_t pos) {
  std::array<std::uint8_t, 12> b;
  io.read_from_game(pos, b);
  return position_of(b);
}

std::optional<std::uint32_t> read_counter(const MapIo& io, std::uint32_t addr) {
  try {
    return io.read_u32(addr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool position_live(const MapIo& io, std::uint32_t pos) {
  // The frame's snapshot would only say the same again: the second look goes to the game.
  return off_origin(position_of(io.read_array<12>(pos))) || off_origin(position_from_game(io, pos));
}

void press_tank_input(const MapIo& io, std::span<const std::uint32_t> raw_pad, double forward,
                      double turn) {
  constexpr std::uint16_t SCE_UP = 0x0010, SCE_RIGHT = 0x0020, SCE_LEFT = 0x0080, PAD_IDLE = 0xFFFF;
  if (raw_pad.empty()) return;
  std::uint16_t bits = 0;
  if (turn > 0) bits |= SCE_RIGHT;
  if (turn < 0) bits |= SCE_LEFT;
  if (forward > 0) bits |= SCE_UP;
  std::uint16_t word = PAD_IDLE;
  try {
    word = io.read_u16(raw_pad.front());
  } catch (const std::exception&) {
    // Pressing on an idle pad is the safe guess; the game refills the word every frame.
    word = PAD_IDLE;
  }
  // Clearing a bit presses it; what the player presses is already clear.
  const auto out = static_cast<std::uint16_t>(word & ~bits);
  for (auto addr : raw_pad) io.write_u16(addr, out);
}

}  // namespace hx::maps
