// The emulated machine behind the simulator's PINE server: RAM, informational answers and the
// request interpreter. No I/O here; the server moves whole messages.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/sim.h"

namespace hx::sim {
namespace {

// Builds the value byte by byte, lowest first, so the result doesn't depend on the host's byte
// order: 78 56 34 12 gives 0x12345678. Reads four bytes unchecked, so callers test the length
// first.
std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool in_ram(std::uint32_t addr, std::size_t size) {
  // The sum is taken in 64 bits because a 32-bit one would wrap: 0xffffffff + 8 would become 7 and
  // pass. A 4-byte access at 0x01fffffc ends exactly at kRamSize and is accepted; at 0x01fffffd it
  // is refused.
  return static_cast<std::uint64_t>(addr) + size <= kRamSize;
}

void check_range(std::uint32_t addr, std::size_t size) {
  if (!in_ram(addr, size)) {
    throw std::out_of_range("EE RAM range out of bounds: addr " + std::to_string(addr) + " size " +
                            std::to_string(size));
  }
}

// PCSX2 answers text as a byte count and the bytes of a C string, its zero included.
void append_text(std::vector<std::uint8_t>& out, const std::string& text) {
  // An empty string therefore still takes five bytes: a count of 1, then the zero.
  append_u32(out, static_cast<std::uint32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

}  // namespace

GameInfo release_info(std::string_view release) {
  GameInfo info;
  // The defaults already describe a console without a game: empty serial, status kStatusShutdown.
  if (release == "none") return info;
  // The simulated discs have CRCs of their own; the program never reads them.
  if (release == "file1") {
    info.title = "File 1";
    info.serial = "SLPM-65428";
    info.uuid = "5a1e0f11";
  } else if (release == "file2") {
    info.title = "File 2";
    info.serial = "SLPM-65692";
    info.uuid = "5a1e0f22";
  } else {
    throw std::invalid_argument("unknown release '" + std::string(release) +
                                "' (expected one of file1, file2, none)");
  }
  info.game_version = "1.00";
  info.status = kStatusRunning;
  return info;
}

namespace {

constexpr std::uint32_t kStatePage = 0x1000;
// 0x02000000 / 0x1000 = 8192 pages with no remainder, so the page marks cover RAM exactly.
constexpr std::size_t kPages = kRamSize / kStatePage;

bool page_is_zero(const std::uint8_t* page) {
  std::uint64_t any = 0;
  for (std::uint32_t i = 0; i < kStatePage; i += 8) {
    std::uint64_t v;
    // memcpy reads eight bytes without any alignment or aliasing assumption about the page
    // pointer.
    std::memcpy(&v, page + i, 8);
    any |= v;
  }
  return any == 0;
}

}  // namespace

void Console::touch_page(std::uint32_t page) {
  // The flag keeps touched_pages_ free of duplicates, which bounds it at kPages entries. Callers
  // hold mu_.
  if (touched_[page]) return;
  touched_[page] = true;
  touched_pages_.push_back(page);
}

void Console::touch(std::uint32_t addr, std::size_t size) {
  // Without this return, addr + size - 1 would name the byte before the range, and would wrap
  // around at address 0.
  if (size == 0) return;
  // A range may straddle pages: 8 bytes at 0x1ffc end at 0x2003, so pages 1 and 2 are both marked.
  const auto last = static_cast<std::uint32_t>((addr + size - 1) / kStatePage);
  for (std::uint32_t page = addr / kStatePage; page <= last; ++page) touch_page(page);
}

void Console::touch_all() {
  // Spares repeated with_ram() and restore() calls the walk over all pages. Holds only while no
  // mark is removed, so power_cycle() resets it together with the marks.
  if (all_touched_) return;
  for (std::uint32_t page = 0; page < kPages; ++page) touch_page(page);
  all_touched_ = true;
}

Console::SparseState Console::sparse_snapshot() const {
  std::vector<std::uint32_t> pages = touched_pages_;
  std::sort(pages.begin(), pages.end());
  SparseState state;
  for (std::uint32_t page : pages) {
    const std::uint8_t* bytes = ram_.get() + std::size_t{page} * kStatePage;
    // A marked page that is all zero is left out; restore_sparse() recreates it by clearing
    // whatever the state doesn't hold.
    if (!page_is_zero(bytes)) state.push_back({page * kStatePage, {bytes, bytes + kStatePage}});
  }
  return state;
}

void Console::restore_sparse(const SparseState& state) {
  // Pages the state holds were written before it was saved, so they are marked already; of
  // the other marked pages, those written since the save go back to zero.
  for (std::uint32_t page : touched_pages_) {
    std::uint8_t* bytes = ram_.get() + std::size_t{page} * kStatePage;
    if (!page_is_zero(bytes)) std::fill_n(bytes, kStatePage, std::uint8_t{0});
  }
  // Has to follow the clearing pass, which wipes every marked page, including those the state is
  // about to fill.
  for (const PageState& saved : state) {
    std::copy(saved.bytes.begin(), saved.bytes.end(), ram_.get() + saved.first_byte);
  }
}

// The length counts its own four bytes plus the result byte, hence 5.
std::vector<std::uint8_t> error_reply() { return {5, 0, 0, 0, kResultFail}; }

Console::Console() : Console(GameInfo{}) {}

// The block comes from calloc, so it must go back through free; the default deleter would use
// delete[].
void Console::FreeRam::operator()(std::uint8_t* p) const { std::free(p); }

Console::Console(GameInfo info)
    : ram_(static_cast<std::uint8_t*>(std::calloc(kRamSize, 1))),
      info_(std::move(info)),
      touched_(kPages, false) {
  if (!ram_) throw std::bad_alloc();
}

std::vector<std::uint8_t> Console::read(std::uint32_t addr, std::size_t size) const {
  // The bounds depend on constants alone, so the check can throw before the lock is taken.
  check_range(addr, size);
  std::lock_guard lock(mu_);
  return {ram_.get() + addr, ram_.get() + addr + size};
}

void Console::write(std::uint32_t addr, std::span<const std::uint8_t> data) {
  check_range(addr, data.size());
  std::lock_guard lock(mu_);
  std::copy(data.begin(), data.end(), ram_.get() + addr);
  // Every path that writes RAM must mark its pages under the same lock, or a later save would omit
  // them and a power cycle would leave them filled. Writes made here enter neither the write log
  // nor the counters.
  touch(addr, data.size());
}

std::uint32_t Console::read_u32(std::uint32_t addr) const { return load_u32(read(addr, 4).data()); }

void Console::write_u32(std::uint32_t addr, std::uint32_t value) {
  std::vector<std::uint8_t> bytes;
  append_u32(bytes, value);
  write(addr, bytes);
}

// Reinterprets the bits rather than converting the number: 0x3f800000 reads as 1.0.
float Console::read_float(std::uint32_t addr) const { return std::bit_cast<float>(read_u32(addr)); }

void Console::write_float(std::uint32_t addr, float value) {
  write_u32(addr, std::bit_cast<std::uint32_t>(value));
}

SaveState Console::snapshot() const {
  std::lock_guard lock(mu_);
  return {ram_.get(), ram_.get() + kRamSize};
}

void Console::restore(const SaveState& state) {
  // A shorter state would leave old bytes in the rest of RAM, and a longer one would run past its
  // end.
  if (state.size() != kRamSize) {
    throw std::invalid_argument("save state holds " + std::to_string(state.size()) +
                                " bytes, not the size of RAM");
  }
  std::lock_guard lock(mu_);
  std::copy(state.begin(), state.end(), ram_.get());
  touch_all();
  ++state_loads_;
}

std::uint64_t Console::state_loads() const {
  std::lock_guard lock(mu_);
  return state_loads_;
}

// `fn` must not call back into the Console's locking methods: mu_ is not recursive. The span
// should not be kept after `fn` returns, since the lock no longer covers it.
void Console::with_ram(const std::function<void(std::span<std::uint8_t>)>& fn) {
  std::lock_guard lock(mu_);
  touch_all();  // `fn` may write anywhere
  fn(std::span<std::uint8_t>(ram_.get(), kRamSize));
}

GameInfo Console::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

void Console::set_info(GameInfo info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

void Console::set_version(std::string text) {
  std::lock_guard lock(mu_);
  info_.version = std::move(text);
}

void Console::set_title(std::string text) {
  std::lock_guard lock(mu_);
  info_.title = std::move(text);
}

void Console::set_serial(std::string text) {
  std::lock_guard lock(mu_);
  info_.serial = std::move(text);
}

void Console::set_game_version(std::string text) {
  std::lock_guard lock(mu_);
  info_.game_version = std::move(text);
}

void Console::set_status(std::uint32_t status) {
  std::lock_guard lock(mu_);
  info_.status = status;
}

Counters Console::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void Console::reset_counters() {
  std::lock_guard lock(mu_);
  // message_seq_ and write_seq_ are separate from the counters, so numbering in the write log
  // continues across a reset.
  counters_ = Counters{};
}

void Console::count_connection() {
  std::lock_guard lock(mu_);
  ++counters_.connections;
}

void Console::count_message(bool error_reply) {
  std::lock_guard lock(mu_);
  ++counters_.messages;
  // Shares the numbering with execute(), so messages rejected before it leave gaps in the
  // `message` values of the write log.
  ++message_seq_;
  if (error_reply) ++counters_.error_replies;
}

std::vector<WriteRecord> Console::write_log() const {
  std::lock_guard lock(mu_);
  std::vector<WriteRecord> out;
  out.reserve(log_.size());
  // Unrolls the ring oldest first. Until the ring is full the head is 0 and this is plain order;
  // with the head at 3, the copy starts at entry 3 and wraps to end at entry 2. An empty log never
  // reaches the modulo.
  for (std::size_t i = 0; i < log_.size(); ++i) out.push_back(log_[(log_head_ + i) % log_.size()]);
  return out;
}

std::uint64_t Console::write_log_dropped() const {
  std::lock_guard lock(mu_);
  return log_dropped_;
}

void Console::power_cycle() {
  std::lock_guard lock(mu_);
  for (std::uint32_t page : touched_pages_) {
    std::fill_n(ram_.get() + std::size_t{page} * kStatePage, kStatePage, std::uint8_t{0});
    touched_[page] = false;
  }
  touched_pages_.clear();
  all_touched_ = false;
  // The slots must go with the marks: restore_sparse() relies on every page of a saved state being
  // marked already, and would otherwise fill pages that no later clearing visits.
  slots_.clear();
}

void Console::clear_write_log() {
  std::lock_guard lock(mu_);
  log_.clear();
  // The head must return to 0, because the log grows by push_back again and its oldest entry is
  // then the first.
  log_head_ = 0;
  log_dropped_ = 0;
}

std::vector<std::uint8_t> Console::execute(std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  ++counters_.messages;
  const std::uint64_t message = ++message_seq_;

  // The four length bytes are placeholders, filled in once the reply is complete.
  std::vector<std::uint8_t> reply = {0, 0, 0, 0, kResultOk};
  // Gives up the partly built reply, so answers of earlier commands in the message are lost
  // although their effects stay.
  const auto fail = [&] {
    ++counters_.error_replies;
    return error_reply();
  };
  const bool game = !info_.serial.empty();
  if (payload.empty()) return fail();

  std::size_t pos = 0;
  while (pos < payload.size()) {
    const std::uint8_t op = payload[pos++];
    ++counters_.commands;
    // The opcode is one byte and the array has 256 entries, so unknown opcodes are counted too
    // without a bounds check.
    ++counters_.by_opcode[op];
    // Without a game the emulator answers its status and nothing else.
    if (!game && op != kStatus) return fail();
    const std::size_t left = payload.size() - pos;
    const std::uint8_t* args = payload.data() + pos;
    switch (op) {
      case kRead8:
      case kRead16:
      case kRead32:
      case kRead64: {
        // Read opcodes 0 to 3 are the log2 of the width: kRead32 is 2, giving 4 bytes.
        const std::size_t size = std::size_t{1} << op;
        if (left < 4) return fail();
        const std::uint32_t addr = load_u32(args);
        if (!in_ram(addr, size)) return fail();
        reply.insert(reply.end(), ram_.get() + addr, ram_.get() + addr + size);
        counters_.bytes_read += size;
        pos += 4;
        break;
      }
      case kWrite8:
      case kWrite16:
      case kWrite32:
      case kWrite64: {
        const std::size_t size = std::size_t{1} << (op - kWrite8);
        // Address and data are both required before either is read, so a truncated write changes
        // nothing.
        if (left < 4 + size) return fail();
        const std::uint32_t addr = load_u32(args);
        if (!in_ram(addr, size)) return fail();
        std::memcpy(ram_.get() + addr, args + 4, size);
        touch(addr, size);
        counters_.bytes_written += size;
        WriteRecord record{++write_seq_, message, addr, {args + 4, args + 4 + size}};
        if (log_.size() < kWriteLogCapacity) {
          log_.push_back(std::move(record));
        } else {
          // At capacity the new record replaces the oldest, and advancing the head makes the next
          // oldest the new start.
          log_[log_head_] = std::move(record);
          log_head_ = (log_head_ + 1) % log_.size();
          ++log_dropped_;
        }
        pos += 4 + size;
        break;
      }
      case kVersion:
        append_text(reply, info_.version);
        break;
      case kTitle:
      case kId:
      case kUuid:
      case kGameVersion: {
        const std::string& text = op == kTitle  ? info_.title
                                  : op == kId   ? info_.serial
                                  : op == kUuid ? info_.uuid
                                                : info_.game_version;
        append_text(reply, text);
        break;
      }
      case kStatus:
        append_u32(reply, info_.status);
        break;
      case kSaveState:
      case kLoadState: {
        if (left < 1) return fail();
        const std::uint8_t slot = args[0];
        pos += 1;
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const auto& s) { return s.first == slot; });
        if (op == kSaveState) {
          SparseState state = sparse_snapshot();
          if (it == slots_.end()) {
            slots_.emplace_back(slot, std::move(state));
          } else {
            it->second = std::move(state);
          }
        } else if (it != slots_.end()) {
          // Only a slot that was found counts as a state load; a missing one falls through with
          // the OK result.
          restore_sparse(it->second);
          ++state_loads_;
        }
        break;
      }
      default:
        return fail();
    }
  }
  // The length includes its own field: one kRead32 gives 4 + 1 + 4 = 9.
  const auto length = static_cast<std::uint32_t>(reply.size());
  for (int i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return reply;
}

std::uint16_t slot_from_env() {
  const char* text = std::getenv("HX_PINE_SLOT");
  if (text == nullptr || *text == '\0') return kDefaultSlot;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Rejects trailing text such as "28011x" and anything outside 1 to 65535. On overflow strtol
  // returns the extreme of long, which the range test also catches.
  if (*end != '\0' || value <= 0 || value > 65535) return kDefaultSlot;
  return static_cast<std::uint16_t>(value);
}

std::string default_unix_path(std::uint16_t slot) {
  // The emulator reads one variable: XDG_RUNTIME_DIR on Linux, TMPDIR on macOS; else /tmp.
#ifdef __APPLE__
  const char* where = std::getenv("TMPDIR");
#else
  const char* where = std::getenv("XDG_RUNTIME_DIR");
#endif
  // An empty variable counts as unset. Trailing slashes are then stripped, so "/run/user/1000/"
  // with slot 28012 gives "/run/user/1000/pcsx2.sock.28012".
  std::string dir = (where != nullptr && *where != '\0') ? where : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string path = dir + "/pcsx2.sock";
  if (slot != kDefaultSlot) path += "." + std::to_string(slot);
  return path;
}

}  // namespace hx::sim
