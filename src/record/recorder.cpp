#include "record/recorder.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace hx::record {

namespace {

// A reply made of the bytes of a small value laid out as a recording keeps it.
struct Doubles {
  std::array<std::uint8_t, 16> bytes;
  Doubles(double a, double b) {
    Put p(bytes);
    p.f64(a);
    p.f64(b);
  }
};

std::span<const std::uint8_t> one_byte(const bool& v, std::uint8_t& store) {
  store = v ? 1 : 0;
  return {&store, 1};
}

std::int32_t slot_code(input::PadSlot slot) { return slot ? *slot : -1; }

}  // namespace

std::int64_t to_nanos(hx::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
hx::Clock::duration from_nanos(std::int64_t ns) {
  return std::chrono::duration_cast<hx::Clock::duration>(std::chrono::nanoseconds(ns));
}

template <>
bool link_answer<bool>(std::span<const std::uint8_t> reply) {
  if (reply.size() != 1 || reply[0] > 1) throw FormatError("link answer is no yes or no");
  return reply[0] == 1;
}
template <>
std::uint32_t link_answer<std::uint32_t>(std::span<const std::uint8_t> reply) {
  if (reply.size() != 4) throw FormatError("link answer is no status word");
  return Get(reply).u32();
}
template <>
std::string link_answer<std::string>(std::span<const std::uint8_t> reply) {
  return {reinterpret_cast<const char*>(reply.data()), reply.size()};
}

// ---- recorder ----------------------------------------------------------------------------------

Recorder::Recorder(Limits limits, ErrorTable errors)
    : limits_(limits),
      errors_(std::move(errors)),
      driver_(limits.driver_bytes, limits.event_bytes),
      side_(limits.side_bytes, limits.event_bytes) {
  if (limits.total() > MEMORY_BOUND) throw std::invalid_argument("recorder limits above 32 MiB");
  side_.side = true;
}

std::uint8_t* Recorder::Channel::claim(const Recorder& r, std::size_t size) {
  if (side) {
    const std::uint64_t frame = r.frame_.load(std::memory_order_relaxed);
    if (!ring.has_open_frame() || ring.open_number() != frame) ring.begin_frame(frame, false);
  }
  return ring.claim(size);
}

Recorder::Channel& Recorder::channel() {
  return std::this_thread::get_id() == driver_thread_.load(std::memory_order_relaxed) ? driver_
                                                                                      : side_;
}

bool Recorder::stop_seen(bool asked) {
  if (asked) note(NoteTag::stop, std::string_view{});
  return asked;
}

bool Recorder::begin_frame(bool key) {
  std::lock_guard lock(driver_.mutex);
  if (!started_) {
    started_ = true;
    driver_thread_.store(std::this_thread::get_id());
    key = true;  // a run's first frame is where every replay can start
  } else {
    frame_.fetch_add(1);
  }
  driver_.ring.begin_frame(frame_.load(), key);
  return true;
}

Recording Recorder::snapshot() const {
  Recording out;
  std::vector<std::uint8_t> bytes;
  for (const Stream s : {Stream::driver, Stream::side}) {
    bytes.clear();
    {
      std::lock_guard lock(channel(s).mutex);
      channel(s).ring.copy_frames(bytes);
    }
    out.add_frames(s, bytes);
  }
  if (out.frame_count(Stream::driver) > 0) {
    out.drop_side_before(out.frame(Stream::driver, 0).number);
  }
  return out;
}

void Recorder::note(NoteTag tag, std::span<const std::uint8_t> bytes) {
  record(Kind::note, ByteRequest{static_cast<std::uint8_t>(tag)}, bytes);
}

std::size_t Recorder::used(Stream s) const {
  std::lock_guard lock(channel(s).mutex);
  return channel(s).ring.used();
}
std::size_t Recorder::frames(Stream s) const {
  std::lock_guard lock(channel(s).mutex);
  return channel(s).ring.frames();
}
std::uint64_t Recorder::dropped(Stream s) const {
  std::lock_guard lock(channel(s).mutex);
  return channel(s).ring.dropped_frames();
}

// ---- memory ------------------------------------------------------------------------------------

std::vector<std::uint8_t> RecordingMemory::read_bytes(std::uint32_t addr, std::size_t size) {
  const RangeRequest req{addr, static_cast<std::uint32_t>(size)};
  auto b = rec_.guarded(Kind::read_bytes, req, [&] { return inner_.read_bytes(addr, size); });
  rec_.record(Kind::read_bytes, req, b);
  return b;
}

void RecordingMemory::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) {
  const WriteRequest req{addr, data};
  rec_.guarded(Kind::write_bytes, req, [&] { inner_.write_bytes(addr, data); });
  rec_.record(Kind::write_bytes, req, {});
}

void RecordingMemory::read_into(std::uint32_t addr, std::span<std::uint8_t> out) {
  const RangeRequest req{addr, static_cast<std::uint32_t>(out.size())};
  rec_.guarded(Kind::read_into, req, [&] { inner_.read_into(addr, out); });
  rec_.record(Kind::read_into, req, out);
}

std::vector<std::array<std::uint8_t, 4>> RecordingMemory::read_words(
    std::span<const std::uint32_t> addrs) {
  static_assert(sizeof(std::array<std::uint8_t, 4>) == 4);
  const WordsRequest req{addrs};
  auto words = rec_.guarded(Kind::read_words, req, [&] { return inner_.read_words(addrs); });
  rec_.record(Kind::read_words, req,
              {reinterpret_cast<const std::uint8_t*>(words.data()), 4 * words.size()});
  return words;
}

void RecordingMemory::transfer(std::span<const hx::MemWrite> writes,
                               std::span<const hx::MemRange> reads, std::span<std::uint8_t> out) {
  const TransferRequest req{writes, reads};
  rec_.guarded(Kind::transfer, req, [&] { inner_.transfer(writes, reads, out); });
  std::size_t answered = 0;
  for (const auto& r : reads) answered += r.size;
  rec_.record(Kind::transfer, req, out.first(answered));
}

// ---- clock -------------------------------------------------------------------------------------

hx::Clock::time_point RecordingClock::now() {
  const time_point t = inner_.now();
  std::array<std::uint8_t, 8> b;
  Put(b).u64(static_cast<std::uint64_t>(to_nanos(t.time_since_epoch())));
  rec_.record(Kind::clock_now, NoRequest{}, b);
  return t;
}

void RecordingClock::sleep_for(duration d) {
  rec_.record(Kind::clock_sleep, NanosRequest{to_nanos(d)}, {});
  inner_.sleep_for(d);
}

// ---- input -------------------------------------------------------------------------------------

input::Stick RecordingInput::lstick(input::PadSlot slot) {
  const IntRequest req{slot_code(slot)};
  const auto s = rec_.guarded(Kind::input_lstick, req, [&] { return inner_.lstick(slot); });
  rec_.record(Kind::input_lstick, req, Doubles(s.x, s.y).bytes);
  return s;
}

input::Stick RecordingInput::rstick(input::PadSlot slot) {
  const IntRequest req{slot_code(slot)};
  const auto s = rec_.guarded(Kind::input_rstick, req, [&] { return inner_.rstick(slot); });
  rec_.record(Kind::input_rstick, req, Doubles(s.x, s.y).bytes);
  return s;
}

bool RecordingInput::kdown(int vk) {
  const IntRequest req{vk};
  const bool down = rec_.guarded(Kind::input_kdown, req, [&] { return inner_.kdown(vk); });
  std::uint8_t b;
  rec_.record(Kind::input_kdown, req, one_byte(down, b));
  return down;
}

bool RecordingInput::button_held(std::string_view code) noexcept {
  const bool held = inner_.button_held(code);
  std::uint8_t b;
  rec_.record(Kind::input_button_held, TextRequest{code}, one_byte(held, b));
  return held;
}

void RecordingInput::next_frame() noexcept {
  inner_.next_frame();
  rec_.record(Kind::input_next_frame, NoRequest{}, {});
}

bool RecordingInput::pcsx2_focused() noexcept {
  const bool focused = inner_.pcsx2_focused();
  std::uint8_t b;
  rec_.record(Kind::input_focused, NoRequest{}, one_byte(focused, b));
  return focused;
}

void RecordingInput::update_auto_capture(bool auto_kbm) noexcept {
  inner_.update_auto_capture(auto_kbm);
  rec_.record(Kind::input_auto_capture, ByteRequest{static_cast<std::uint8_t>(auto_kbm)}, {});
}

bool RecordingInput::is_captured() noexcept {
  const bool captured = inner_.is_captured();
  std::uint8_t b;
  rec_.record(Kind::input_is_captured, NoRequest{}, one_byte(captured, b));
  return captured;
}

input::MouseDelta RecordingInput::take_mouse_motion() noexcept {
  const auto m = inner_.take_mouse_motion();
  rec_.record(Kind::input_mouse_motion, NoRequest{}, Doubles(m.dx, m.dy).bytes);
  return m;
}

void RecordingInput::release_capture() noexcept {
  inner_.release_capture();
  rec_.record(Kind::input_release_capture, NoRequest{}, {});
}

// ---- rounds beside the driver ------------------------------------------------------------------

void RecordingPacer::start(hx::RoundWork& work, hx::RoundTiming timing) {
  inner_.stop();
  work_ = &work;
  inner_.start(*this, timing);
}

void RecordingPacer::stop() {
  inner_.stop();
  work_ = nullptr;
}

void RecordingPacer::input_set(const hx::RoundInput& input) {
  rec_.record(Kind::round_input, BytesRequest{input}, {});
  inner_.input_set(input);
}

bool RecordingPacer::run_round(const hx::RoundInput& input) noexcept {
  rec_.record(Kind::round, NoRequest{}, input);
  return work_->run_round(input);
}

}  // namespace hx::record
