// Recording and replaying the driver's edge: a session of frames that reads the simulated
// console over a real PINE connection, writes what it computes from what it read and from the
// input, reads and sleeps on a clock the test steps, and meets a failed request. Recorded, the
// session is saved as a report and replayed with the simulator gone: the same answers, the same
// failure, no divergence. A session that differs from the recording, or a recording whose reply
// was changed, diverges at that frame with both requests named.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/le.h"
#include "pine/client.h"
#include "record/recorder.h"
#include "record/replay.h"
#include "record/report.h"
#include "script_input.h"
#include "sim/sim.h"

using namespace std::chrono_literals;

namespace {

using hx::record::Recorder;
using hx::record::Recording;
using hx::record::Replay;
using hx::record::Stream;

constexpr std::uint32_t kPlayer = 0x00400000;  // three floats the "game" moves every frame
constexpr std::uint32_t kCamera = 0x00400100;  // where the session writes what it computes
constexpr std::uint32_t kFlags = 0x00400200;
constexpr std::uint32_t kPad = 0x00400300;  // read and written by the side thread
constexpr int kFrames = 30;
constexpr int kFailingFrame = 5;  // the simulator answers this frame's first read with an error

hx::record::ErrorTable errors() {
  auto t = hx::record::ErrorTable::standard();
  t.add<hx::pine::PineError>("PineError");
  return t;
}

// The clock the test steps; each sleep runs a "game" frame when one is given.
class StepClock final : public hx::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(duration d) override {
    t_ += d;
    if (game) game();
  }
  std::function<void()> game;

 private:
  time_point t_{std::chrono::seconds(50)};
};

// How a replayed session departs from the recorded one, from frame `at` on.
enum class Change { none, write_value, sleep_longer, extra_read, skipped_write, stick_slot };

struct Seen {
  std::vector<float> player;
  std::vector<double> times;
  std::vector<std::uint32_t> words;
  std::string failure;  // "PineError: ..." as the session caught it
  bool operator==(const Seen&) const = default;
};

// One session: frames of reads, computed writes, a batched transfer, word reads and sleeps,
// until `frames` have run or the timeline has none left; then the boundary before the
// hand-back.
Seen session(hx::Memory& mem, hx::Clock& clock, hx::input::Input& in, hx::record::Timeline& tl,
             Change change = Change::none, int at = -1) {
  Seen seen;
  for (int f = 0; f < kFrames && tl.begin_frame(); ++f) {
    const bool changed = change != Change::none && f >= at;
    // As the driver does, a frame that fails is dropped and the next one runs.
    try {
      seen.times.push_back(hx::seconds(clock.now()));
      const auto stick = in.lstick(changed && change == Change::stick_slot ? 1 : 0);
      const bool sprint = in.button_held("pad:0x0040");
      std::array<std::uint8_t, 12> pos{};
      mem.read_into(kPlayer, pos);
      float x;
      std::memcpy(&x, pos.data(), 4);
      seen.player.push_back(x);
      // What is written depends on what was read: a reply changed in the recording changes it.
      float eye = x * 0.5f + static_cast<float>(stick.x) + (sprint ? 10.0f : 0.0f);
      if (changed && change == Change::write_value) eye += 1.0f;
      if (!(changed && change == Change::skipped_write)) {
        mem.write_bytes(kCamera, {reinterpret_cast<const std::uint8_t*>(&eye), 4});
      }
      if (changed && change == Change::extra_read) mem.read_bytes(kFlags, 4);
      const std::uint8_t flag = static_cast<std::uint8_t>(f & 1);
      const hx::MemWrite writes[] = {{kFlags, {&flag, 1}}};
      const hx::MemRange reads[] = {{kPlayer + 4, 8}, {kFlags, 4}};
      std::array<std::uint8_t, 12> out{};
      mem.transfer(writes, reads, out);
      const std::uint32_t addrs[] = {kFlags, kPlayer};
      for (const auto& w : mem.read_words(addrs)) seen.words.push_back(hx::le::u32(w.data()));
      clock.sleep_for(std::chrono::milliseconds(changed && change == Change::sleep_longer ? 5 : 4));
    } catch (const hx::pine::PineError& e) {
      seen.failure = std::string("PineError: ") + e.what();
    } catch (const std::exception&) {
    }
  }
  tl.begin_frame();
  return seen;
}

class RecordReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<hx::sim::Server>(
        hx::sim::Options::tcp(0),
        std::make_shared<hx::sim::Console>(hx::sim::release_info("file1")));
    pine_.set_transport(hx::pine::Transport::Tcp);
    pine_.set_slot(server_->port());
    // Generous: the tests record real requests, and a reply late under a loaded machine (the
    // suites run in parallel, under wine too) would be recorded as a failure the test never meant.
    pine_.set_timeout(10s);
    pine_.connect();
    input_.left = {0.25, 0.0};
    input_.held = {"pad:0x0040"};
  }

  // Records one session against the simulator: the game moves her a step per frame, and the
  // simulator fails the first request of kFailingFrame.
  Seen record(Recorder& rec) {
    hx::record::RecordingMemory mem(pine_, rec);
    hx::record::RecordingClock clock(clock_, rec);
    hx::record::RecordingInput in(input_, rec);
    int frame = 0;
    clock_.game = [&] {
      ++frame;
      server_->console().write_float(kPlayer, 100.0f + 3.0f * static_cast<float>(frame));
      if (frame == kFailingFrame) server_->set_fault(hx::sim::Fault::error_result, 1);
    };
    return session(mem, clock, in, rec);
  }

  // The session saved as a report and read back, with the simulator gone.
  Recording saved(const Recorder& rec) {
    hx::record::Report report;
    report.release = "file1";
    report.recording = rec.snapshot();
    const auto bytes = hx::record::encode_report(report);
    pine_.close();
    server_.reset();
    return hx::record::decode_report(bytes).recording;
  }

  Seen replay(Replay& replay, Change change = Change::none, int at = -1) {
    hx::record::ReplayMemory mem(replay);
    hx::record::ReplayClock clock(replay);
    hx::record::ReplayInput in(replay);
    return session(mem, clock, in, replay, change, at);
  }

  std::unique_ptr<hx::sim::Server> server_;
  hx::pine::Pine pine_;
  StepClock clock_;
  drivertest::ScriptInput input_;
};

TEST_F(RecordReplay, ASessionReplaysIdenticallyWithoutTheEmulator) {
  Recorder rec({1u << 20, 1u << 18, 1u << 16}, errors());
  const Seen recorded = record(rec);
  ASSERT_EQ(recorded.failure, "PineError: PINE returned error code 0xFF");
  ASSERT_EQ(recorded.player.size(), kFrames - 1u);
  ASSERT_NE(recorded.player.front(), recorded.player.back());

  const Recording recording = saved(rec);
  EXPECT_EQ(recording.frame_count(Stream::driver), kFrames + 1u);
  Replay rep(recording, {0.0, errors()});
  const Seen replayed = replay(rep);
  EXPECT_FALSE(rep.divergence()) << rep.divergence()->text();
  EXPECT_EQ(replayed, recorded);
  EXPECT_EQ(rep.frames_replayed(), static_cast<std::uint64_t>(kFrames));
  // Past the end, the memory says so rather than answer.
  hx::record::ReplayMemory mem(rep);
  EXPECT_FALSE(rep.begin_frame());
  EXPECT_TRUE(rep.ended());
  EXPECT_THROW(mem.read_bytes(kPlayer, 4), hx::record::ReplayEnded);
}

TEST_F(RecordReplay, ASessionThatDepartsDivergesAtThatFrameWithBothRequests) {
  Recorder rec({1u << 20, 1u << 18, 1u << 16}, errors());
  record(rec);
  const Recording recording = saved(rec);
  struct Case {
    Change change;
    const char* expected;  // how the recorded request's words start
    const char* got;
  };
  const Case cases[] = {
      {Change::write_value, "write_bytes 0x00400100 [", "write_bytes 0x00400100 ["},
      {Change::sleep_longer, "sleep 4.000 ms", "sleep 5.000 ms"},
      {Change::extra_read, "transfer writes {0x00400200+1}", "read_bytes 0x00400200 +4"},
      {Change::skipped_write, "write_bytes 0x00400100", "transfer"},
      {Change::stick_slot, "input lstick slot 0", "input lstick slot 1"},
  };
  constexpr int kAt = 12;
  for (const auto& c : cases) {
    Replay rep(recording, {0.0, errors()});
    replay(rep, c.change, kAt);
    const auto d = rep.divergence();
    ASSERT_TRUE(d) << c.expected;
    EXPECT_EQ(d->stream, Stream::driver);
    EXPECT_EQ(d->frame, static_cast<std::uint64_t>(kAt));
    EXPECT_EQ(d->expected.rfind(c.expected, 0), 0u) << d->text();
    EXPECT_EQ(d->got.rfind(c.got, 0), 0u) << d->text();
    EXPECT_NE(d->expected, d->got);
    EXPECT_EQ(rep.frames_replayed(), static_cast<std::uint64_t>(kAt));
  }
}

// The byte offset, in the stream's bytes, of the reply of frame `frame`'s first event of `kind`.
std::size_t reply_offset(const Recording& r, std::uint64_t frame, hx::record::Kind kind) {
  for (std::size_t i = 0; i < r.frame_count(Stream::driver); ++i) {
    const auto f = r.frame(Stream::driver, i);
    if (f.number != frame) continue;
    for (std::size_t at = 0; at < f.events.size();) {
      const auto e = hx::record::next_event(f.events, at);
      if (e.kind == kind)
        return static_cast<std::size_t>(e.reply.data() - r.bytes(Stream::driver).data());
    }
  }
  ADD_FAILURE() << "no such event";
  return 0;
}

TEST_F(RecordReplay, AChangedReplyShowsAsTheDivergenceAtItsFrame) {
  Recorder rec({1u << 20, 1u << 18, 1u << 16}, errors());
  record(rec);
  const Recording recording = saved(rec);
  // Her position as frame 17 read it, one byte of it changed.
  std::vector<std::uint8_t> bytes(recording.bytes(Stream::driver).begin(),
                                  recording.bytes(Stream::driver).end());
  bytes[reply_offset(recording, 17, hx::record::Kind::read_into) + 3] ^= 0x01;
  Recording changed;
  changed.add_frames(Stream::driver, bytes);

  Replay rep(changed, {0.0, errors()});
  replay(rep);
  const auto d = rep.divergence();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame, 17u);
  EXPECT_EQ(d->expected.rfind("write_bytes 0x00400100 [", 0), 0u) << d->text();
  EXPECT_EQ(d->got.rfind("write_bytes 0x00400100 [", 0), 0u) << d->text();
  EXPECT_NE(d->expected, d->got);
  EXPECT_NE(d->text().find("frame 17, event 4: expected write_bytes"), std::string::npos)
      << d->text();
}

TEST_F(RecordReplay, WrittenFloatsMatchWithinTheToleranceAsked) {
  Recorder rec({1u << 20, 1u << 18, 1u << 16}, errors());
  const float value = 1234.5678f;
  rec.begin_frame();
  hx::record::RecordingMemory mem(pine_, rec);
  mem.write_bytes(kCamera, {reinterpret_cast<const std::uint8_t*>(&value), 4});
  const std::uint8_t tail[] = {1, 2, 3, 4, 5};
  const hx::MemWrite writes[] = {{kCamera + 4, {reinterpret_cast<const std::uint8_t*>(&value), 4}},
                                 {kCamera + 8, tail}};
  mem.transfer(writes, {}, {});
  const Recording recording = saved(rec);
  struct Case {
    float written;
    double tolerance;
    bool matches;
  };
  const Case cases[] = {
      {value, 0.0, true},
      {std::nextafter(value, 0.0f), 0.0, false},
      {std::nextafter(value, 0.0f), 1e-6, true},
      {value + 1.0f, 1e-6, false},
  };
  for (const auto& c : cases) {
    Replay rep(recording, {c.tolerance, errors()});
    hx::record::ReplayMemory replayed(rep);
    rep.begin_frame();
    const hx::MemWrite again[] = {
        {kCamera + 4, {reinterpret_cast<const std::uint8_t*>(&c.written), 4}}, {kCamera + 8, tail}};
    try {
      replayed.write_bytes(kCamera, {reinterpret_cast<const std::uint8_t*>(&c.written), 4});
      replayed.transfer(again, {}, {});
    } catch (const hx::record::ReplayDiverged&) {
    }
    EXPECT_EQ(!rep.divergence(), c.matches) << c.written << " within " << c.tolerance;
  }
  // Bytes that are no whole aligned word are compared exactly, whatever the tolerance.
  const std::uint8_t other[] = {1, 2, 3, 4, 6};
  EXPECT_TRUE(hx::record::written_match(kCamera + 8, tail, tail, 1e-6));
  EXPECT_FALSE(hx::record::written_match(kCamera + 8, tail, other, 1e-6));
}

TEST_F(RecordReplay, AnotherThreadsTrafficIsItsOwnStream) {
  Recorder rec({1u << 20, 1u << 18, 1u << 16}, errors());
  hx::record::RecordingMemory mem(pine_, rec);
  // A copier round on its own thread between the frames, as File 2's pad copier runs.
  auto rounds = [](hx::Memory& m, int frame, std::uint8_t extra) {
    std::thread t([&] {
      try {
        std::array<std::uint8_t, 8> block{};
        m.read_into(kPad, block);
        block[0] = static_cast<std::uint8_t>(frame + extra);
        m.write_bytes(kPad + 8, block);
      } catch (const std::exception&) {
      }
    });
    t.join();
  };
  for (int f = 0; f < 10; ++f) {
    rec.begin_frame();
    std::array<std::uint8_t, 4> b{};
    mem.read_into(kPlayer, b);
    if (f % 3 == 0) rounds(mem, f, 0);
  }
  const Recording recording = saved(rec);
  ASSERT_EQ(recording.frame_count(Stream::side), 4u);
  EXPECT_EQ(recording.frame(Stream::side, 1).number, 3u);
  EXPECT_EQ(recording.event_count(Stream::side), 8u);
  for (const std::uint8_t extra : {0, 1}) {
    Replay rep(recording, {0.0, errors()});
    hx::record::ReplayMemory replayed(rep);
    for (int f = 0; f < 10 && rep.begin_frame(); ++f) {
      std::array<std::uint8_t, 4> b{};
      try {
        replayed.read_into(kPlayer, b);
      } catch (const hx::record::ReplayDiverged&) {
      }
      if (f % 3 == 0) rounds(replayed, f, extra);
    }
    const auto d = rep.divergence();
    if (extra == 0) {
      EXPECT_FALSE(d) << d->text();
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->stream, Stream::side);
      EXPECT_EQ(d->frame, 0u);
      EXPECT_EQ(d->text().rfind("side stream, frame 0, event 1: expected write_bytes", 0), 0u)
          << d->text();
    }
  }
}

TEST(ErrorTable, AFailureReplaysAsTheSameTypeAndMessage) {
  const auto table = errors();
  auto round_trip = [&](const std::exception& e) -> std::exception_ptr {
    const auto f = table.describe(e);
    try {
      table.raise(f);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  const std::system_error reset(std::make_error_code(std::errc::connection_reset), "recv");
  try {
    std::rethrow_exception(round_trip(reset));
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), reset.code());
    EXPECT_STREQ(e.what(), reset.what());
  }
  try {
    std::rethrow_exception(round_trip(hx::pine::PineError("short PINE reply")));
  } catch (const hx::pine::PineError& e) {
    EXPECT_STREQ(e.what(), "short PINE reply");
  }
  try {
    std::rethrow_exception(round_trip(std::out_of_range("index 9")));
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index 9");
  }
  // A type the replaying side does not know arrives as a runtime error with its message.
  hx::record::Failure unknown{"SomeOtherError", "it broke", 0, ""};
  try {
    table.raise(unknown);
  } catch (const std::logic_error&) {
    ADD_FAILURE() << "not a logic error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "it broke");
  }
}

}  // namespace
