#include "record/replay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hx::record {

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool close_floats(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                  double tolerance) {
  float fa, fb;
  std::memcpy(&fa, a.data(), 4);
  std::memcpy(&fb, b.data(), 4);
  if (!std::isfinite(fa) || !std::isfinite(fb)) return false;
  const double scale = std::max({1.0, std::fabs(double{fa}), std::fabs(double{fb})});
  return std::fabs(double{fa} - double{fb}) <= tolerance * scale;
}

// Where a transfer request's write data begin.
std::size_t transfer_data_at(std::span<const std::uint8_t> request) {
  Get g(request);
  const std::uint32_t writes = g.u32();
  g.take(8 * std::size_t{writes});
  const std::uint32_t reads = g.u32();
  g.take(8 * std::size_t{reads});
  return g.at();
}

input::Stick stick_of(std::span<const std::uint8_t> reply) {
  Get g(reply);
  input::Stick s;
  s.x = g.f64();
  s.y = g.f64();
  return s;
}

std::int32_t slot_code(input::PadSlot slot) { return slot ? *slot : -1; }

}  // namespace

std::string Divergence::text() const {
  std::string out = stream == Stream::side ? "side stream, frame " : "frame ";
  out += std::to_string(frame) + ", event " + std::to_string(event) + ": expected " + expected +
         ", got " + got;
  return out;
}

bool written_match(std::uint32_t addr, std::span<const std::uint8_t> expected,
                   std::span<const std::uint8_t> got, double tolerance) {
  if (expected.size() != got.size()) return false;
  for (std::size_t i = 0; i < expected.size();) {
    const bool word = (addr + i) % 4 == 0 && i + 4 <= expected.size();
    const std::size_t n = word ? 4 : 1;
    const auto a = expected.subspan(i, n), b = got.subspan(i, n);
    if (!same_bytes(a, b) && !(word && tolerance > 0 && close_floats(a, b, tolerance))) {
      return false;
    }
    i += n;
  }
  return true;
}

Replay::Replay(const Recording& recording, ReplayOptions options)
    : recording_(recording), options_(std::move(options)) {
  if (recording.frame_count(Stream::driver) == 0) {
    throw FormatError("the recording holds no frame of the driver");
  }
  const FrameView first = recording.frame(Stream::driver, 0);
  if (!first.key()) {
    throw FormatError("the recording starts at frame " + std::to_string(first.number) +
                      ", which is no key frame: the frames before it were dropped, and the "
                      "driver's state there is not in the recording");
  }
}

bool Replay::begin_frame(bool key) {
  run_due_rounds();
  std::lock_guard lock(mutex_);
  if (divergence_ || ended_) return false;
  Cursor& c = cursor_[static_cast<std::size_t>(Stream::driver)];
  if (!started_) {
    started_ = true;
    driver_thread_ = std::this_thread::get_id();
    return true;
  }
  const FrameView f = recording_.frame(Stream::driver, c.frame);
  if (c.at < f.events.size()) {
    std::size_t at = c.at;
    const EventView e = next_event(f.events, at);
    divergence_ =
        Divergence{Stream::driver, f.number, c.event, describe(e.kind, e.request), "end of frame"};
    return false;
  }
  if (const auto e = side_event_by(f.number)) {
    const Cursor& side = cursor_[static_cast<std::size_t>(Stream::side)];
    divergence_ = Divergence{Stream::side, recording_.frame(Stream::side, side.frame).number,
                             side.event, describe(e->kind, e->request), "end of frame"};
    return false;
  }
  if (f.cut()) {
    ended_ = true;
    end_reason_ = "frame " + std::to_string(f.number) + " outgrew the recorder; its end is lost";
    return false;
  }
  ++replayed_;
  if (f.open()) {
    ended_ = true;
    end_reason_ = "the recording was taken during frame " + std::to_string(f.number);
    return false;
  }
  c = Cursor{c.frame + 1, 0, 0};
  if (c.frame >= recording_.frame_count(Stream::driver)) {
    ended_ = true;
    return false;
  }
  const FrameView next = recording_.frame(Stream::driver, c.frame);
  if (next.key() != key) {
    divergence_ = Divergence{Stream::driver, next.number, 0,
                             next.key() ? "a key frame" : "a frame without a snapshot",
                             key ? "a key frame" : "a frame without a snapshot"};
    return false;
  }
  return true;
}

std::uint64_t Replay::frame() const {
  std::lock_guard lock(mutex_);
  const Cursor& c = cursor_[static_cast<std::size_t>(Stream::driver)];
  const std::size_t last = recording_.frame_count(Stream::driver) - 1;
  return recording_.frame(Stream::driver, std::min(c.frame, last)).number;
}

std::uint64_t Replay::frames_replayed() const {
  std::lock_guard lock(mutex_);
  return replayed_;
}

bool Replay::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string Replay::end_reason() const {
  std::lock_guard lock(mutex_);
  return end_reason_;
}

std::optional<Divergence> Replay::divergence() const {
  std::lock_guard lock(mutex_);
  return divergence_;
}

bool Replay::stop_seen(bool /*asked*/) { return next_note(NoteTag::stop).has_value(); }

std::optional<std::string_view> Replay::recorded_settings() {
  const auto note = next_note(NoteTag::settings);
  if (!note) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(note->data()), note->size());
}

std::optional<std::span<const std::uint8_t>> Replay::next_note(NoteTag tag) {
  std::lock_guard lock(mutex_);
  if (divergence_ || ended_ || !started_ || std::this_thread::get_id() != driver_thread_) {
    return std::nullopt;
  }
  Cursor& c = cursor_[static_cast<std::size_t>(Stream::driver)];
  const FrameView f = recording_.frame(Stream::driver, c.frame);
  if (c.at == f.events.size()) return std::nullopt;
  std::size_t at = c.at;
  const EventView e = next_event(f.events, at);
  if (e.kind != Kind::note || e.request[0] != static_cast<std::uint8_t>(tag)) return std::nullopt;
  c.at = at;
  ++c.event;
  return e.reply;
}

hx::Clock::time_point Replay::last_time() const {
  std::lock_guard lock(mutex_);
  return last_time_;
}

void Replay::set_last_time(hx::Clock::time_point t) {
  std::lock_guard lock(mutex_);
  last_time_ = t;
}

void Replay::pace_rounds(hx::RoundWork* work) {
  std::lock_guard lock(mutex_);
  rounds_ = work;
}

void Replay::run_due_rounds() {
  for (;;) {
    hx::RoundWork* work = nullptr;
    std::optional<hx::RoundInput> input;
    {
      std::lock_guard lock(mutex_);
      if (rounds_ == nullptr || !started_ || divergence_ || ended_ ||
          std::this_thread::get_id() != driver_thread_) {
        return;
      }
      const Cursor& c = cursor_[static_cast<std::size_t>(Stream::driver)];
      input = take_due_round(recording_.frame(Stream::driver, c.frame).number);
      if (!input) return;
      work = rounds_;
      in_round_ = true;
    }
    // Outside the lock: the round's calls come back in through expect().
    work->run_round(*input);
    std::lock_guard lock(mutex_);
    in_round_ = false;
  }
}

std::optional<EventView> Replay::side_event_by(std::uint64_t number, std::size_t* after) {
  Cursor& c = cursor_[static_cast<std::size_t>(Stream::side)];
  const std::size_t frames = recording_.frame_count(Stream::side);
  while (c.frame < frames && c.at == recording_.frame(Stream::side, c.frame).events.size()) {
    c = Cursor{c.frame + 1, 0, 0};
  }
  if (c.frame >= frames) return std::nullopt;
  const FrameView f = recording_.frame(Stream::side, c.frame);
  if (f.number > number) return std::nullopt;
  std::size_t at = c.at;
  const EventView e = next_event(f.events, at);
  if (after != nullptr) *after = at;
  return e;
}

std::optional<hx::RoundInput> Replay::take_due_round(std::uint64_t number) {
  std::size_t after = 0;
  const auto e = side_event_by(number, &after);
  if (!e || e->kind != Kind::round || e->status != Status::ok) return std::nullopt;
  Cursor& c = cursor_[static_cast<std::size_t>(Stream::side)];
  c.at = after;
  ++c.event;
  hx::RoundInput input;
  std::copy(e->reply.begin(), e->reply.end(), input.begin());
  return input;
}

void Replay::diverge(Stream s, const Cursor& c, std::string expected, std::string got) {
  const FrameView f = recording_.frame(s, std::min(c.frame, recording_.frame_count(s) - 1));
  divergence_ = Divergence{s, f.number, c.event, std::move(expected), std::move(got)};
  throw ReplayDiverged(divergence_->text());
}

void Replay::end(std::string reason) {
  ended_ = true;
  end_reason_ = std::move(reason);
  throw ReplayEnded("the recording ends here: " + end_reason_);
}

bool Replay::matches(const EventView& e, Kind kind) const {
  if (e.kind != kind) return false;
  if (same_bytes(e.request, got_)) return true;
  const double tol = options_.float_tolerance;
  if (tol <= 0 || e.request.size() != got_.size()) return false;
  const std::span<const std::uint8_t> got(got_);
  if (kind == Kind::write_bytes) {
    return same_bytes(e.request.first(4), got.first(4)) &&
           written_match(Get(e.request).u32(), e.request.subspan(4), got.subspan(4), tol);
  }
  if (kind == Kind::transfer) {
    const std::size_t data = transfer_data_at(e.request);
    if (!same_bytes(e.request.first(data), got.first(data))) return false;
    Get g(e.request);
    const std::uint32_t writes = g.u32();
    std::size_t at = data;
    for (std::uint32_t i = 0; i < writes; ++i) {
      const std::uint32_t addr = g.u32();
      const std::uint32_t size = g.u32();
      if (!written_match(addr, e.request.subspan(at, size), got.subspan(at, size), tol)) {
        return false;
      }
      at += size;
    }
    return true;
  }
  return false;
}

std::span<const std::uint8_t> Replay::answer(Kind kind) {
  if (divergence_) throw ReplayDiverged(divergence_->text());
  const bool driver = started_ && std::this_thread::get_id() == driver_thread_ && !in_round_;
  const Stream s = driver ? Stream::driver : Stream::side;
  Cursor& c = cursor_[static_cast<std::size_t>(s)];
  const std::size_t frames = recording_.frame_count(s);
  if (driver) {
    if (ended_) throw ReplayEnded("the recording ends here: " + end_reason_);
    const FrameView f = recording_.frame(s, c.frame);
    if (c.at == f.events.size()) {
      if (f.cut()) end("frame " + std::to_string(f.number) + " outgrew the recorder");
      if (f.open()) end("the recording was taken during frame " + std::to_string(f.number));
      diverge(s, c, "end of frame", describe(kind, got_));
    }
  } else {
    while (c.frame < frames && c.at == recording_.frame(s, c.frame).events.size()) {
      c = Cursor{c.frame + 1, 0, 0};
    }
    if (c.frame >= frames) throw ReplayEnded("the side stream's recording ends here");
  }
  const FrameView f = recording_.frame(s, c.frame);
  std::size_t at = c.at;
  const EventView e = next_event(f.events, at);
  if (!matches(e, kind)) diverge(s, c, describe(e.kind, e.request), describe(kind, got_));
  c.at = at;
  ++c.event;
  if (e.status == Status::failed) options_.errors.raise(get_failure(e.reply));
  return e.reply;
}

// ---- rounds beside the driver ------------------------------------------------------------------

void ReplayPacer::start(hx::RoundWork& work, hx::RoundTiming /*timing*/) {
  replay_.pace_rounds(&work);
}

void ReplayPacer::stop() {
  // The rounds a thread would have run before it was joined.
  replay_.run_due_rounds();
  replay_.pace_rounds(nullptr);
}

void ReplayPacer::input_set(const hx::RoundInput& input) {
  replay_.expect(Kind::round_input, BytesRequest{input});
}

// ---- memory ------------------------------------------------------------------------------------

std::vector<std::uint8_t> ReplayMemory::read_bytes(std::uint32_t addr, std::size_t size) {
  const auto r =
      replay_.expect(Kind::read_bytes, RangeRequest{addr, static_cast<std::uint32_t>(size)});
  return {r.begin(), r.end()};
}

void ReplayMemory::write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) {
  replay_.expect(Kind::write_bytes, WriteRequest{addr, data});
}

void ReplayMemory::read_into(std::uint32_t addr, std::span<std::uint8_t> out) {
  const auto r =
      replay_.expect(Kind::read_into, RangeRequest{addr, static_cast<std::uint32_t>(out.size())});
  std::copy(r.begin(), r.end(), out.begin());
}

std::vector<std::array<std::uint8_t, 4>> ReplayMemory::read_words(
    std::span<const std::uint32_t> addrs) {
  const auto r = replay_.expect(Kind::read_words, WordsRequest{addrs});
  std::vector<std::array<std::uint8_t, 4>> out(r.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(r.begin() + 4 * i, 4, out[i].begin());
  return out;
}

void ReplayMemory::transfer(std::span<const hx::MemWrite> writes,
                            std::span<const hx::MemRange> reads, std::span<std::uint8_t> out) {
  const auto r = replay_.expect(Kind::transfer, TransferRequest{writes, reads});
  if (r.size() > out.size()) throw std::length_error("transfer: output too small");
  std::copy(r.begin(), r.end(), out.begin());
}

// ---- clock -------------------------------------------------------------------------------------

hx::Clock::time_point ReplayClock::now() {
  const auto r = replay_.try_expect(Kind::clock_now, NoRequest{});
  if (!r) return replay_.last_time();
  const time_point t(from_nanos(static_cast<std::int64_t>(Get(*r).u64())));
  replay_.set_last_time(t);
  return t;
}

void ReplayClock::sleep_for(duration d) {
  replay_.try_expect(Kind::clock_sleep, NanosRequest{to_nanos(d)});
}

// ---- input -------------------------------------------------------------------------------------

namespace {

// The recorded reply, or none once the replay has diverged or ended; a recorded failure is
// thrown again.
template <class Req>
std::optional<std::span<const std::uint8_t>> reply_or_idle(Replay& replay, Kind kind,
                                                           const Req& req) {
  try {
    return replay.expect(kind, req);
  } catch (const ReplayDiverged&) {
    return std::nullopt;
  } catch (const ReplayEnded&) {
    return std::nullopt;
  }
}

bool yes(const std::optional<std::span<const std::uint8_t>>& r) { return r && (*r)[0] != 0; }

}  // namespace

input::Stick ReplayInput::lstick(input::PadSlot slot) {
  const auto r = reply_or_idle(replay_, Kind::input_lstick, IntRequest{slot_code(slot)});
  return r ? stick_of(*r) : input::Stick{};
}

input::Stick ReplayInput::rstick(input::PadSlot slot) {
  const auto r = reply_or_idle(replay_, Kind::input_rstick, IntRequest{slot_code(slot)});
  return r ? stick_of(*r) : input::Stick{};
}

bool ReplayInput::kdown(int vk) {
  return yes(reply_or_idle(replay_, Kind::input_kdown, IntRequest{vk}));
}

bool ReplayInput::button_held(std::string_view code) noexcept {
  return yes(replay_.try_expect(Kind::input_button_held, TextRequest{code}));
}

void ReplayInput::next_frame() noexcept { replay_.try_expect(Kind::input_next_frame, NoRequest{}); }

bool ReplayInput::pcsx2_focused() noexcept {
  return yes(replay_.try_expect(Kind::input_focused, NoRequest{}));
}

void ReplayInput::update_auto_capture(bool auto_kbm) noexcept {
  replay_.try_expect(Kind::input_auto_capture, ByteRequest{static_cast<std::uint8_t>(auto_kbm)});
}

bool ReplayInput::is_captured() noexcept {
  return yes(replay_.try_expect(Kind::input_is_captured, NoRequest{}));
}

input::MouseDelta ReplayInput::take_mouse_motion() noexcept {
  const auto r = replay_.try_expect(Kind::input_mouse_motion, NoRequest{});
  if (!r) return {};
  const input::Stick s = stick_of(*r);
  return {s.x, s.y};
}

void ReplayInput::release_capture() noexcept {
  replay_.try_expect(Kind::input_release_capture, NoRequest{});
}

}  // namespace hx::record
