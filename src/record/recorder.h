// The flight recorder: everything the driver takes from outside, frame by frame, in bounded
// memory reserved when it is made. Decorators over the console's memory, the clock and the input
// devices forward each call to the real object and append the call with its answer (or its
// failure); notes carry what is neither (the settings when they change, the release, originals
// files). Recording allocates nothing once the recorder is made.
//
// Threads: the thread that makes the frame boundary calls is the driver's, and its calls make
// up the driver stream. Calls from any other thread (File 2's pad copier) go to the side stream,
// each in a side frame numbered by the driver frame it fell in. snapshot() may be called from any
// thread while both record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/clock.h"
#include "base/memory.h"
#include "base/rounds.h"
#include "input/input.h"
#include "record/errors.h"
#include "record/event.h"
#include "record/recording.h"
#include "record/ring.h"

namespace hx::record {

// The recorder's memory, all of it reserved up front: two rings, each running on past its end
// by the largest event it encodes in place. An event larger than that is not kept; its frame is
// marked cut.
struct Limits {
  std::size_t driver_bytes = 26u << 20;
  std::size_t side_bytes = 4u << 20;
  std::size_t event_bytes = 1u << 20;  // per stream
  std::size_t total() const { return driver_bytes + side_bytes + 2 * event_bytes; }
};
// What Limits may add up to.
inline constexpr std::size_t MEMORY_BOUND = 32u << 20;

// The frame boundary the driver calls, whether it records or replays: once when its run begins
// (the attach is frame 0, always a key frame), then at the top of every frame before the frame
// touches the link, the input, the clock or the settings, and once before the hand-back. `key`
// says the frame carries a snapshot note of the driver's state, so a replay can start there.
// False: no frame to run (a replay has reached the end of its recording or diverged).
class Timeline {
 public:
  virtual bool begin_frame(bool key = false) = 0;
  // Whether the run is to stop, asked at each of the driver's stop checks with what its own
  // stop token says, so a stop that arrives between two checks falls at the same check on
  // replay: a recorder notes the stop it is told of, a replay answers from the recording.
  virtual bool stop_seen(bool asked) = 0;
  // The settings the run goes by, asked at its settings stage (the attach's and each frame's)
  // before it reads its store: a replay answers the settings text the recording noted at this
  // point, which the run then puts in its store, so it goes by what the recorded run went by
  // from the same frame on; a recorder answers none.
  virtual std::optional<std::string_view> recorded_settings() = 0;
  // The snapshot the run goes by changed (the first one at the attach): its settings text,
  // which a recorder notes.
  virtual void settings_changed(std::string_view text) = 0;

 protected:
  ~Timeline() = default;
};

class Recorder final : public Timeline {
 public:
  // Throws std::invalid_argument when the limits exceed MEMORY_BOUND.
  explicit Recorder(Limits limits = {}, ErrorTable errors = ErrorTable::standard());
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The first call binds the calling thread as the driver's and opens frame 0.
  bool begin_frame(bool key = false) override;
  bool stop_seen(bool asked) override;
  std::optional<std::string_view> recorded_settings() override { return std::nullopt; }
  void settings_changed(std::string_view text) override { note(NoteTag::settings, text); }
  // The open driver frame; 0 before the first boundary.
  std::uint64_t frame() const { return frame_.load(); }

  // The recording as it stands, the open frame included (flagged open).
  Recording snapshot() const;

  // What the driver took that is neither memory, clock nor input.
  void note(NoteTag tag, std::span<const std::uint8_t> bytes);
  void note(NoteTag tag, std::string_view text) {
    note(tag, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // A request on the link that is not memory (hook, serial, status), recorded with its answer
  // or its failure. R is bool, std::uint32_t or std::string.
  template <class F>
  auto link(LinkOp op, F&& call) -> decltype(call());

  // Bytes reserved.
  std::size_t memory_bound() const { return limits_.total(); }
  // Bytes held, frames held, frames dropped since the recorder was made; per stream.
  std::size_t used(Stream s) const;
  std::size_t frames(Stream s) const;
  std::uint64_t dropped(Stream s) const;

  // ---- for the decorators ----
  // Appends one event to the calling thread's stream.
  template <class Req>
  void record(Kind kind, const Req& req, std::span<const std::uint8_t> reply) noexcept {
    append(kind, Status::ok, req, reply.size(), [&](Put& p) { p.bytes(reply); });
  }
  template <class Req>
  void record_failure(Kind kind, const Req& req, const std::exception& e) noexcept {
    const Failure f = errors_.describe(e);
    append(kind, Status::failed, req, failure_size(f), [&](Put& p) { put_failure(p, f); });
  }
  // Runs `call`, recording its failure (and rethrowing it) or nothing: the caller records the
  // answer.
  template <class Req, class F>
  decltype(auto) guarded(Kind kind, const Req& req, F&& call) {
    try {
      return call();
    } catch (const std::exception& e) {
      record_failure(kind, req, e);
      throw;
    }
  }

 private:
  // One cache line of its own and on from there: the driver's and the copier's threads each
  // write their own channel on every event, and the driver the frame counter once a frame.
  static constexpr std::size_t CACHE_LINE = 64;
  struct alignas(CACHE_LINE) Channel {
    Channel(std::size_t ring_bytes, std::size_t event_bytes) : ring(ring_bytes, event_bytes) {}
    // Room in the ring for an event of `size` bytes, the side stream's frame opened first;
    // null (the frame marked cut) when the event does not fit.
    std::uint8_t* claim(const Recorder& r, std::size_t size);
    mutable std::mutex mutex;
    Ring ring;
    bool side = false;
  };
  // Encodes one event in place in the calling thread's stream: its header, the request, then
  // `reply_size` bytes of answer from `put_reply`.
  template <class Req, class PutReply>
  void append(Kind kind, Status status, const Req& req, std::size_t reply_size,
              PutReply&& put_reply) noexcept {
    Channel& c = channel();
    std::lock_guard lock(c.mutex);
    const std::size_t size = EVENT_HEADER + req.size() + reply_size;
    std::uint8_t* at = c.claim(*this, size);
    if (at == nullptr) return;
    Put p({at, size});
    p.u8(static_cast<std::uint8_t>(kind));
    p.u8(static_cast<std::uint8_t>(status));
    p.u16(0);
    p.u32(static_cast<std::uint32_t>(req.size()));
    p.u32(static_cast<std::uint32_t>(reply_size));
    req.put(p);
    put_reply(p);
    c.ring.commit(size);
  }
  Channel& channel();
  const Channel& channel(Stream s) const { return s == Stream::driver ? driver_ : side_; }

  Limits limits_;
  ErrorTable errors_;
  Channel driver_;
  Channel side_;
  alignas(CACHE_LINE) std::atomic<std::thread::id> driver_thread_{};
  std::atomic<std::uint64_t> frame_{0};
  bool started_ = false;  // driver thread only
};

// A link answer as a recording holds it: a bool as one byte, a status as four, a text as its
// bytes.
class LinkAnswer {
 public:
  explicit LinkAnswer(bool v) : small_{static_cast<std::uint8_t>(v)}, size_(1) {}
  explicit LinkAnswer(std::uint32_t v)
      : small_{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)},
        size_(4) {}
  explicit LinkAnswer(const std::string& v) : text_(&v), size_(v.size()) {}
  std::span<const std::uint8_t> bytes() const {
    if (text_) return {reinterpret_cast<const std::uint8_t*>(text_->data()), size_};
    return {small_.data(), size_};
  }

 private:
  std::array<std::uint8_t, 4> small_{};
  const std::string* text_ = nullptr;
  std::size_t size_ = 0;
};
// The answer back; FormatError when the bytes cannot be one of R.
template <class R>
R link_answer(std::span<const std::uint8_t> reply);
template <>
bool link_answer<bool>(std::span<const std::uint8_t> reply);
template <>
std::uint32_t link_answer<std::uint32_t>(std::span<const std::uint8_t> reply);
template <>
std::string link_answer<std::string>(std::span<const std::uint8_t> reply);

template <class F>
auto Recorder::link(LinkOp op, F&& call) -> decltype(call()) {
  const ByteRequest req{static_cast<std::uint8_t>(op)};
  auto answer = guarded(Kind::link, req, call);
  record(Kind::link, req, LinkAnswer(answer).bytes());
  return answer;
}

// ---- recording decorators ----------------------------------------------------------------------

class RecordingMemory final : public hx::Memory {
 public:
  RecordingMemory(hx::Memory& inner, Recorder& recorder) : inner_(inner), rec_(recorder) {}
  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) override;
  void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) override;
  void read_into(std::uint32_t addr, std::span<std::uint8_t> out) override;
  std::vector<std::array<std::uint8_t, 4>> read_words(
      std::span<const std::uint32_t> addrs) override;
  void transfer(std::span<const hx::MemWrite> writes, std::span<const hx::MemRange> reads,
                std::span<std::uint8_t> out) override;

 private:
  hx::Memory& inner_;
  Recorder& rec_;
};

class RecordingClock final : public hx::Clock {
 public:
  RecordingClock(hx::Clock& inner, Recorder& recorder) : inner_(inner), rec_(recorder) {}
  time_point now() override;
  void sleep_for(duration d) override;

 private:
  hx::Clock& inner_;
  Recorder& rec_;
};

class RecordingInput final : public input::Input {
 public:
  RecordingInput(input::Input& inner, Recorder& recorder) : inner_(inner), rec_(recorder) {}
  input::Stick lstick(input::PadSlot slot) override;
  input::Stick rstick(input::PadSlot slot) override;
  bool kdown(int vk) override;
  bool button_held(std::string_view code) noexcept override;
  void next_frame() noexcept override;
  bool pcsx2_focused() noexcept override;
  void update_auto_capture(bool auto_kbm) noexcept override;
  bool is_captured() noexcept override;
  input::MouseDelta take_mouse_motion() noexcept override;
  void release_capture() noexcept override;

 private:
  input::Input& inner_;
  Recorder& rec_;
};

// Paces rounds of work beside the driver through `inner` (a live run's thread), recording each
// round's input as the round begins, in the stream of the thread the round runs on (the side
// stream, for a thread of its own), and each input the driver sets, in the driver's.
class RecordingPacer final : public hx::RoundPacer, private hx::RoundWork {
 public:
  RecordingPacer(hx::RoundPacer& inner, Recorder& recorder) : inner_(inner), rec_(recorder) {}
  void start(hx::RoundWork& work, hx::RoundTiming timing) override;
  void stop() override;
  void input_set(const hx::RoundInput& input) override;

 private:
  hx::RoundInput round_input() override { return work_->round_input(); }
  bool run_round(const hx::RoundInput& input) noexcept override;

  hx::RoundPacer& inner_;
  Recorder& rec_;
  hx::RoundWork* work_ = nullptr;  // set before the inner pacer starts, cleared once it stopped
};

// Nanoseconds on the clock's time line, as a recording keeps time.
std::int64_t to_nanos(hx::Clock::duration d);
hx::Clock::duration from_nanos(std::int64_t ns);

}  // namespace hx::record
