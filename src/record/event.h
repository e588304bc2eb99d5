// One recorded crossing of the driver's edge: a request to the console's memory, the clock, the
// input devices or the link, with its answer or its failure. The recorder and the replayer both
// encode a call's request through the types here, so a replay compares requests byte for byte.
// Layout in report_format.md; everything little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/memory.h"

namespace hx::record {

// A recording or report that does not hold together.
class FormatError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

enum class Kind : std::uint8_t {
  read_bytes = 1,
  read_into = 2,
  write_bytes = 3,
  read_words = 4,
  transfer = 5,
  clock_now = 16,
  clock_sleep = 17,
  input_lstick = 32,
  input_rstick = 33,
  input_kdown = 34,
  input_button_held = 35,
  input_next_frame = 36,
  input_focused = 37,
  input_auto_capture = 38,
  input_is_captured = 39,
  input_mouse_motion = 40,
  input_release_capture = 41,
  link = 48,
  round = 56,        // a round of work beside the driver began, with the input it works from
  round_input = 57,  // the driver set what those rounds work from
  note = 64,
};
bool known_kind(std::uint8_t kind);
std::string_view kind_name(Kind kind);

enum class Status : std::uint8_t { ok = 0, failed = 1 };

// The requests on the link that do not touch memory.
enum class LinkOp : std::uint8_t { hook = 1, game_id = 2, version = 3, status = 4 };
// What a note carries: things the driver took from outside that are neither memory, clock nor
// input.
enum class NoteTag : std::uint8_t {
  settings = 1,   // the settings as the run read them, when they changed
  release = 2,    // the release key and the game's serial
  originals = 3,  // an originals file as read or written
  map_state = 4,  // state a map keeps between runs
  stop = 5,       // the frame at which a stop was seen
  snapshot = 6,   // the driver's own state at a key frame
};

// kind u8, status u8, two zero bytes, request length u32, reply length u32.
inline constexpr std::size_t EVENT_HEADER = 12;

// A writer over a buffer the caller sized. Numbers go little-endian, each as one store.
class Put {
 public:
  explicit Put(std::span<std::uint8_t> out) : out_(out) {}
  void u8(std::uint8_t v) { out_[at_++] = v; }
  void u16(std::uint16_t v) { little(v); }
  void u32(std::uint32_t v) { little(v); }
  void u64(std::uint64_t v) { little(v); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void bytes(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(out_.data() + at_, b.data(), b.size());
    at_ += b.size();
  }
  void text(std::string_view t) {
    bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }
  std::size_t at() const { return at_; }

 private:
  template <class T>
  void little(T v) {
    std::array<std::uint8_t, sizeof(T)> b;
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    std::memcpy(out_.data() + at_, b.data(), sizeof(T));
    at_ += sizeof(T);
  }
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// A reader that checks every length against what is left; an overrun throws FormatError.
class Get {
 public:
  explicit Get(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16() {
    const auto b = take(2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::uint32_t u32() {
    const auto b = take(4);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
  }
  std::uint64_t u64() {
    const std::uint64_t lo = u32();
    return lo | std::uint64_t{u32()} << 32;
  }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > left()) throw FormatError("record ends inside a field");
    const auto b = in_.subspan(at_, n);
    at_ += n;
    return b;
  }
  std::string_view text(std::size_t n) {
    const auto b = take(n);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::size_t left() const { return in_.size() - at_; }
  std::size_t at() const { return at_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// ---- requests, as both sides encode them ---------------------------------------------------

struct NoRequest {
  std::size_t size() const { return 0; }
  void put(Put&) const {}
};
// read_bytes, read_into: address and size.
struct RangeRequest {
  std::uint32_t addr = 0;
  std::uint32_t length = 0;
  std::size_t size() const { return 8; }
  void put(Put& p) const {
    p.u32(addr);
    p.u32(length);
  }
};
struct WriteRequest {
  std::uint32_t addr = 0;
  std::span<const std::uint8_t> data;
  std::size_t size() const { return 4 + data.size(); }
  void put(Put& p) const {
    p.u32(addr);
    p.bytes(data);
  }
};
struct WordsRequest {
  std::span<const std::uint32_t> addrs;
  std::size_t size() const { return 4 * addrs.size(); }
  void put(Put& p) const {
    for (auto a : addrs) p.u32(a);
  }
};
// The writes' addresses and sizes, the reads' addresses and sizes, then the writes' bytes.
struct TransferRequest {
  std::span<const hx::MemWrite> writes;
  std::span<const hx::MemRange> reads;
  std::size_t size() const {
    std::size_t n = 8 + 8 * writes.size() + 8 * reads.size();
    for (const auto& w : writes) n += w.data.size();
    return n;
  }
  void put(Put& p) const {
    p.u32(static_cast<std::uint32_t>(writes.size()));
    for (const auto& w : writes) {
      p.u32(w.addr);
      p.u32(static_cast<std::uint32_t>(w.data.size()));
    }
    p.u32(static_cast<std::uint32_t>(reads.size()));
    for (const auto& r : reads) {
      p.u32(r.addr);
      p.u32(r.size);
    }
    for (const auto& w : writes) p.bytes(w.data);
  }
};
struct ByteRequest {
  std::uint8_t value = 0;
  std::size_t size() const { return 1; }
  void put(Put& p) const { p.u8(value); }
};
struct IntRequest {
  std::int32_t value = 0;
  std::size_t size() const { return 4; }
  void put(Put& p) const { p.u32(static_cast<std::uint32_t>(value)); }
};
// A duration in nanoseconds.
struct NanosRequest {
  std::int64_t value = 0;
  std::size_t size() const { return 8; }
  void put(Put& p) const { p.u64(static_cast<std::uint64_t>(value)); }
};
struct BytesRequest {
  std::span<const std::uint8_t> value;
  std::size_t size() const { return value.size(); }
  void put(Put& p) const { p.bytes(value); }
};
struct TextRequest {
  std::string_view value;
  std::size_t size() const { return value.size(); }
  void put(Put& p) const { p.text(value); }
};

// A failure as recorded: the exception's type name (see errors.h), its message, and for a
// std::system_error its code and the code's category.
struct Failure {
  std::string_view type;
  std::string_view message;
  std::int32_t code = 0;
  std::string_view category;
};
std::size_t failure_size(const Failure& f);
void put_failure(Put& p, const Failure& f);
// Throws FormatError when `reply` is no failure record.
Failure get_failure(std::span<const std::uint8_t> reply);

// One event inside a frame.
struct EventView {
  Kind kind{};
  Status status = Status::ok;
  std::span<const std::uint8_t> request;
  std::span<const std::uint8_t> reply;
};
// The event at `at` of `events`, `at` moved past it. Throws FormatError when the bytes are no
// event: an unknown kind or status, lengths that overrun, a request or reply whose shape does
// not fit its kind.
EventView next_event(std::span<const std::uint8_t> events, std::size_t& at);

// The request in words, for a divergence: "read_into 0x00306338 +24", "sleep 4.000 ms".
std::string describe(Kind kind, std::span<const std::uint8_t> request);
// The reply in words: the bytes (the first few), the time, the failure.
std::string describe_reply(const EventView& event);

}  // namespace hx::record
