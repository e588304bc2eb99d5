// A recording played back: decorators with the interfaces of the console's memory, the clock and
// the input devices answer each call from the recording, in the order the calls were recorded,
// after checking that the call is the one recorded (same kind, same request, the same bytes
// written). A recorded failure is thrown again as the same type with the same message. The first
// call that differs is the divergence: the replay keeps it (frame, the request expected and the
// one made), and from then on every memory call throws ReplayDiverged, the clock stands still
// and the input reads as idle, so the driver winds down without touching anything real.
//
// Threads: as in the recorder, the thread that makes the frame boundary calls replays the
// driver stream; any other thread's calls are checked against the side stream in order. Rounds
// of work beside the driver (File 2's pad copier) run on no thread of their own: a replaying
// pacer hands them to the replay, which runs the recorded rounds on the driver's thread, against
// the side stream, when the driver frame they fell in ends (or when the pacer stops), each from
// the input recorded for it. A driver frame that ends with side events of its own, or earlier
// ones, not replayed has diverged in the side stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/rounds.h"
#include "input/input.h"
#include "record/errors.h"
#include "record/event.h"
#include "record/recorder.h"
#include "record/recording.h"

namespace hx::record {

// Thrown into the replayed driver by the call that diverged and every call after it.
class ReplayDiverged : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};
// Thrown by a call past the end of the recording.
class ReplayEnded : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

struct Divergence {
  Stream stream = Stream::driver;
  std::uint64_t frame = 0;
  std::size_t event = 0;  // within the frame, from 0
  std::string expected;   // the recorded request, or "end of frame"
  std::string got;        // the request made, or "end of frame"
  // "frame 812, event 3: expected read_into 0x00306338 +24, got write_bytes ..."
  std::string text() const;
};

struct ReplayOptions {
  // 0: written bytes must be the recorded ones. Above 0: a written 4-byte word that is a
  // finite float in both matches when the two differ by at most this times the larger of 1
  // and their magnitudes (another platform's math library may differ in the last bits).
  double float_tolerance = 0.0;
  ErrorTable errors = ErrorTable::standard();
};

class Replay final : public Timeline {
 public:
  // Reads `recording` in place: it must outlive the replay. Throws FormatError when the
  // recording cannot be replayed from its start: no driver frame, or a first frame that is no
  // key frame (the frames before it were dropped).
  explicit Replay(const Recording& recording, ReplayOptions options = {});

  // The first call binds the calling thread as the driver's and starts the first frame. A call
  // while the frame still holds recorded events is a divergence. False at the end of the
  // recording and after a divergence.
  bool begin_frame(bool key = false) override;
  // The stop note the recording holds at this point; what the replaying run's own token says
  // is not asked.
  bool stop_seen(bool asked) override;
  // The settings note the recording holds at this point.
  std::optional<std::string_view> recorded_settings() override;
  // Nothing to check: the run's settings came from the notes.
  void settings_changed(std::string_view /*text*/) override {}

  // The frame being replayed.
  std::uint64_t frame() const;
  // Driver frames whose every event was replayed.
  std::uint64_t frames_replayed() const;
  // The recording has no more: the driver asked past its last frame, or ran out of the events
  // of a frame the recording did not see finish (open or cut).
  bool ended() const;
  // Why the replay ended, when it did not run to the last frame's end ("" otherwise).
  std::string end_reason() const;
  std::optional<Divergence> divergence() const;

  // ---- for the decorators ----
  // The recorded reply to this call. Throws the recorded failure, ReplayDiverged, or
  // ReplayEnded.
  template <class Req>
  std::span<const std::uint8_t> expect(Kind kind, const Req& req) {
    std::lock_guard lock(mutex_);
    encode(req);
    return answer(kind);
  }
  // The same without throwing: no value on a divergence, past the end or on a recorded
  // failure (for the calls that must not fail).
  template <class Req>
  std::optional<std::span<const std::uint8_t>> try_expect(Kind kind, const Req& req) noexcept {
    try {
      return expect(kind, req);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The next event of the driver's frame when it is a note of `tag`, taken; none otherwise. For
  // the notes a recorder writes only when something happened (a stop seen, settings changed).
  std::optional<std::span<const std::uint8_t>> next_note(NoteTag tag);
  // The clock's last recorded reading, for a clock that stands still once the replay stops.
  hx::Clock::time_point last_time() const;
  void set_last_time(hx::Clock::time_point t);
  // ---- for the replaying pacer ----
  // The rounds to run at each frame's end from now on; null: none.
  void pace_rounds(hx::RoundWork* work);
  // Runs, on the calling thread and against the side stream, every recorded round that began
  // in the open driver frame or before it and has not run yet.
  void run_due_rounds();

 private:
  struct Cursor {
    std::size_t frame = 0;  // index into the stream's frames
    std::size_t at = 0;     // into the frame's events
    std::size_t event = 0;  // events taken in this frame
  };
  template <class Req>
  void encode(const Req& req) {
    got_.resize(req.size());
    Put p(got_);
    req.put(p);
  }
  // Under the lock: matches the call (its request in got_) against the next recorded event.
  std::span<const std::uint8_t> answer(Kind kind);
  [[noreturn]] void diverge(Stream s, const Cursor& c, std::string expected, std::string got);
  [[noreturn]] void end(std::string reason);
  bool matches(const EventView& e, Kind kind) const;
  // Under the lock: the input of the side stream's next event when it is a round that began by
  // driver frame `number`, the round taken.
  std::optional<hx::RoundInput> take_due_round(std::uint64_t number);
  // Under the lock: the side cursor past every side frame replayed in full; the next side event
  // when it fell by driver frame `number`, with where the event after it starts in `after`.
  std::optional<EventView> side_event_by(std::uint64_t number, std::size_t* after = nullptr);

  const Recording& recording_;
  ReplayOptions options_;
  mutable std::mutex mutex_;
  std::thread::id driver_thread_{};
  bool started_ = false;
  bool ended_ = false;
  std::string end_reason_;
  std::optional<Divergence> divergence_;
  Cursor cursor_[STREAMS];
  std::uint64_t replayed_ = 0;
  std::vector<std::uint8_t> got_;
  hx::Clock::time_point last_time_{};
  hx::RoundWork* rounds_ = nullptr;  // driver thread only
  bool in_round_ = false;            // the driver thread's calls go to the side stream
};

// Whether two written byte runs at `addr` match, bytes equal or words within `tolerance` as
// ReplayOptions says.
bool written_match(std::uint32_t addr, std::span<const std::uint8_t> expected,
                   std::span<const std::uint8_t> got, double tolerance);

// ---- replaying decorators ----------------------------------------------------------------------

class ReplayMemory final : public hx::Memory {
 public:
  explicit ReplayMemory(Replay& replay) : replay_(replay) {}
  std::vector<std::uint8_t> read_bytes(std::uint32_t addr, std::size_t size) override;
  void write_bytes(std::uint32_t addr, std::span<const std::uint8_t> data) override;
  void read_into(std::uint32_t addr, std::span<std::uint8_t> out) override;
  std::vector<std::array<std::uint8_t, 4>> read_words(
      std::span<const std::uint32_t> addrs) override;
  void transfer(std::span<const hx::MemWrite> writes, std::span<const hx::MemRange> reads,
                std::span<std::uint8_t> out) override;

 private:
  Replay& replay_;
};

class ReplayClock final : public hx::Clock {
 public:
  explicit ReplayClock(Replay& replay) : replay_(replay) {}
  time_point now() override;
  // Checks the duration asked for; never waits.
  void sleep_for(duration d) override;

 private:
  Replay& replay_;
};

class ReplayInput final : public input::Input {
 public:
  explicit ReplayInput(Replay& replay) : replay_(replay) {}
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
  Replay& replay_;
};

// Rounds beside the driver as the recording has them (see Replay): started, they run at the
// ends of the driver's frames; stopped, the ones due have run. Each input the driver sets is
// checked against the recorded one.
class ReplayPacer final : public hx::RoundPacer {
 public:
  explicit ReplayPacer(Replay& replay) : replay_(replay) {}
  void start(hx::RoundWork& work, hx::RoundTiming timing) override;
  void stop() override;
  void input_set(const hx::RoundInput& input) override;

 private:
  Replay& replay_;
};

// The link answer the recording gives for `op` (see Recorder::link).
template <class R>
R replay_link(Replay& replay, LinkOp op) {
  return link_answer<R>(replay.expect(Kind::link, ByteRequest{static_cast<std::uint8_t>(op)}));
}
// The note the recording holds next, checked to be of `tag`.
inline std::span<const std::uint8_t> replay_note(Replay& replay, NoteTag tag) {
  return replay.expect(Kind::note, ByteRequest{static_cast<std::uint8_t>(tag)});
}

}  // namespace hx::record
