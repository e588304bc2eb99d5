// The camera driver itself recorded and replayed: File 1's map over the recorder's memory and
// clock, the run's input wrapped by the recorder, and the frame boundaries, the stop and the
// settings the run goes by on the run's own timeline. A scripted session against the simulated
// game (walking in a room with walls close around her and collision on, sprint, aim, the view
// turned, its turn speed changed mid-run) replays with every memory request, clock reading and
// input call the same, and none of the replay's memory traffic reaches the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/rounds.h"
#include "driver_fixture.h"
#include "maps/file2/map.h"
#include "record/recorder.h"
#include "record/replay.h"
#include "record/report.h"
#include "report_edit.h"

namespace {

using drivertest::DriverTest;
using hx::record::Kind;
using hx::record::NoteTag;
using hx::record::Stream;

// The program folder's files, to put back as they were before the recorded run wrote its
// originals.
std::map<std::filesystem::path, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::filesystem::path, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out[e.path()] = text.str();
  }
  return out;
}
void restore(const std::filesystem::path& dir,
             const std::map<std::filesystem::path, std::string>& files) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!files.contains(e.path())) std::filesystem::remove(e.path());
  }
  for (const auto& [path, text] : files) std::ofstream(path, std::ios::binary) << text;
}

std::uint64_t memory_messages(hx::sim::Console& console) {
  const auto c = console.counters();
  std::uint64_t n = 0;
  for (int op = hx::sim::kRead8; op <= hx::sim::kWrite64; ++op) n += c.by_opcode[op];
  return n;
}

// The driver frames that hold a settings note, in order.
std::vector<std::uint64_t> settings_note_frames(const hx::record::Recording& rec) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < rec.frame_count(Stream::driver); ++i) {
    const auto f = rec.frame(Stream::driver, i);
    for (std::size_t at = 0; at < f.events.size();) {
      const auto e = hx::record::next_event(f.events, at);
      if (e.kind == Kind::note && e.request[0] == static_cast<std::uint8_t>(NoteTag::settings)) {
        out.push_back(f.number);
      }
    }
  }
  return out;
}

// Whether a recorded read of the driver stream starts inside [lo, hi).
bool reads_in(const hx::record::Recording& rec, std::uint32_t lo, std::uint32_t hi) {
  for (std::size_t i = 0; i < rec.frame_count(Stream::driver); ++i) {
    const auto f = rec.frame(Stream::driver, i);
    for (std::size_t at = 0; at < f.events.size();) {
      const auto e = hx::record::next_event(f.events, at);
      hx::record::Get g(e.request);
      if (e.kind == Kind::read_into || e.kind == Kind::read_bytes) {
        const std::uint32_t addr = g.u32();
        if (addr >= lo && addr < hi) return true;
      } else if (e.kind == Kind::transfer) {
        g.take(8 * std::size_t{g.u32()});
        for (std::uint32_t r = g.u32(); r > 0; --r) {
          const std::uint32_t addr = g.u32();
          g.u32();
          if (addr >= lo && addr < hi) return true;
        }
      }
    }
  }
  return false;
}

class DriverReplay : public DriverTest {
 protected:
  static constexpr int kSleeps = 700;
  // Where the script turns the view slower, while the right stick turns it.
  static constexpr int kSlower = 300;

  // Records the scripted session; the program folder is put back as it was before.
  hx::record::Recording record_session() {
    const nlohmann::json overrides = {{"cam_collision", true},
                                      {"sprint_button", "pad:0x0040"},
                                      {"aim_button", "pad:0x0200"},
                                      {"turn_to_camera", "moving"}};
    settings(overrides);
    // In the storeroom, a little in front of its back wall: the boom behind her reaches it.
    sim().change_room(hx::sim::f1::kWalledRoom);
    sim().place(10.0f, 200.0f, 10.0f, 0.0f);
    input.left = input.right = {};
    input.held.clear();
    before_ = files_in(dir());
    hx::record::Recorder rec;
    hx::record::RecordingMemory memory(link().memory(), rec);
    hx::record::RecordingClock recorded_clock(clock(), rec);
    hx::record::RecordingInput recorded_input(input, rec);
    std::stop_source stop;
    // The script counts this session's sleeps from 1.
    const int base = clock().sleeps();
    clock().script = [&](int total) {
      const int n = total - base;
      if (n == kSlower) {
        auto slower = overrides;
        slower["stick_speed"] = 60.0;
        settings(slower);
      }
      play(n, stop);
    };
    {
      hx::maps::f1::File1Map map(map_link(&memory, &recorded_clock));
      recorded_out_ = run_on(map, recorded_input, recorded_clock, rec, stop.get_token());
    }
    auto recording = finish_session(rec, "file1");
    // The settings put back through the store as well: a file time too coarse to tell the two
    // files apart would leave it answering the changed ones.
    settings(overrides);
    return recording;
  }

  // Replays a recording on a fresh map: no device, no emulator memory, the clock the
  // recording's, the settings what the recording noted (the folder's file as before the run
  // where it noted none).
  std::string replay_session(hx::record::Replay& replay) {
    hx::record::ReplayMemory memory(replay);
    hx::record::ReplayClock replay_clock(replay);
    hx::record::ReplayInput replay_input(replay);
    hx::maps::f1::File1Map map(map_link(&memory, &replay_clock));
    const std::string out = run_on(map, replay_input, replay_clock, replay, {});
    // The last frame's calls all made: a driver that stopped short of them diverged too.
    if (!replay.divergence()) replay.begin_frame();
    restore(dir(), before_);
    return out;
  }

  // The scripted user: walking, sprinting, turning the view, aiming, then the stop.
  void play(int n, std::stop_source& stop) {
    if (n == 20) input.left = {0.2, 1.0};
    if (n == 150) input.held.insert("pad:0x0040");
    if (n == 260) input.right = {0.4, -0.2};
    if (n == 330) input.held.insert("pad:0x0200");
    if (n == 480) input.held.clear();
    if (n == 560) input.left = {-1.0, 0.0};
    if (n == kSleeps) stop.request_stop();
  }

  // The recorded session ended: the script and the user's state cleared for the next one, the
  // recording taken through a report file as a player would send it, and the program folder
  // put back as it was.
  hx::record::Recording finish_session(const hx::record::Recorder& rec, const char* release) {
    clock().script = {};
    input = drivertest::ScriptInput();
    EXPECT_NE(recorded_out_.find("stopped; camera handed back to the engine."), std::string::npos)
        << recorded_out_;
    hx::record::Report report;
    report.release = release;
    report.recording = rec.snapshot();
    const auto path = dir() / "session.hxreport";
    hx::record::write_report(path, report);
    auto read = hx::record::read_report(path, {release});
    restore(dir(), before_);
    return std::move(read.recording);
  }

  std::string run_on(hx::maps::Release& map, hx::input::Input& in, hx::Clock& run_clock,
                     hx::record::Timeline& timeline, std::stop_token stop) {
    std::ostringstream out;
    hx::driver::RunOptions options(store(), telemetry(), link());
    options.stop = std::move(stop);
    options.out = &out;
    options.clock = &run_clock;
    options.timeline = &timeline;
    options.batch_frames = batched_;
    options.crosshair_port = crosshair().port();
    hx::driver::run(map, &in, options);
    return out.str();
  }

  std::map<std::filesystem::path, std::string> before_;
  std::string recorded_out_;
  bool batched_ = true;
};

// File 2, whose pad copier runs beside the driver. While recording, the copier's rounds run on a
// thread of their own by the real clock, so how many rounds fall in which frame, and which
// transform each one composes, differ from one session to the next. The replay runs the
// recorded rounds at the frames they fell in.
class File2DriverReplay : public DriverReplay {
 protected:
  const char* release() const override { return "file2"; }

  // Rounds only when the script asks, each on a thread of its own while the driver sleeps
  // between two frames, the way a live copier's rounds fall: a session whose rounds the test
  // can count on, whatever the machine's load.
  class SteppedPacer final : public hx::RoundPacer {
   public:
    void start(hx::RoundWork& work, hx::RoundTiming) override { work_ = &work; }
    void stop() override { work_ = nullptr; }
    void input_set(const hx::RoundInput&) override {}
    void run_round() {
      if (work_ == nullptr) return;
      std::jthread round([this] { work_->run_round(work_->round_input()); });
    }

   private:
    hx::RoundWork* work_ = nullptr;
  };

  // `stepped`: rounds at every third sleep of the script instead of on the live pacer's thread.
  hx::record::Recording record_f2_session(bool stepped = false) {
    settings({{"cam_collision", false},
              {"sprint_button", "pad:0x0040"},
              {"aim_button", "pad:0x0200"},
              {"turn_to_camera", "moving"}});
    input = drivertest::ScriptInput();
    before_ = files_in(dir());
    hx::record::Recorder rec;
    hx::record::RecordingMemory memory(link().memory(), rec);
    hx::record::RecordingClock recorded_clock(clock(), rec);
    hx::record::RecordingInput recorded_input(input, rec);
    hx::ThreadPacer live;
    SteppedPacer steps;
    hx::record::RecordingPacer rounds(stepped ? static_cast<hx::RoundPacer&>(steps) : live, rec);
    std::stop_source stop;
    // The script counts this session's sleeps: the clock goes on from the session before.
    const int base = clock().sleeps();
    clock().script = [&](int total) {
      play(total - base, stop);
      if ((total - base) % 3 == 0) steps.run_round();
    };
    {
      auto l = map_link(&memory, &recorded_clock);
      l.pacer = &rounds;
      hx::maps::f2::File2Map map(l);
      recorded_out_ = run_on(map, recorded_input, recorded_clock, rec, stop.get_token());
    }
    return finish_session(rec, "file2");
  }

  std::string replay_f2_session(hx::record::Replay& replay) {
    hx::record::ReplayMemory memory(replay);
    hx::record::ReplayClock replay_clock(replay);
    hx::record::ReplayInput replay_input(replay);
    hx::record::ReplayPacer rounds(replay);
    std::string out;
    {
      auto l = map_link(&memory, &replay_clock);
      l.pacer = &rounds;
      hx::maps::f2::File2Map map(l);
      out = run_on(map, replay_input, replay_clock, replay, {});
    }
    // The last frame's calls, the copier's included, all made.
    replay.begin_frame();
    restore(dir(), before_);
    return out;
  }
};

// A round's events: its input, then the pad block read and the shadow written.
struct Round {
  std::uint64_t frame = 0;
  hx::RoundInput input{};
  std::size_t read_reply = 0;  // where the block read's reply starts in the side stream's bytes
  bool whole = false;          // the read and the write fell in the round's own side frame
};
std::vector<Round> rounds_in(const hx::record::Recording& rec) {
  using hx::record::Kind;
  std::vector<Round> out;
  const auto all = rec.bytes(Stream::side);
  for (std::size_t i = 0; i < rec.frame_count(Stream::side); ++i) {
    const auto f = rec.frame(Stream::side, i);
    int since_round = -1;
    for (std::size_t at = 0; at < f.events.size();) {
      const auto e = hx::record::next_event(f.events, at);
      if (e.kind == Kind::round) {
        Round r;
        r.frame = f.number;
        std::copy(e.reply.begin(), e.reply.end(), r.input.begin());
        out.push_back(r);
        since_round = 0;
        continue;
      }
      if (since_round < 0) continue;
      ++since_round;
      if (since_round == 1 && e.kind == Kind::read_into && e.status == hx::record::Status::ok) {
        out.back().read_reply = static_cast<std::size_t>(e.reply.data() - all.data());
      }
      if (since_round == 2 && e.kind == Kind::write_bytes && out.back().read_reply != 0) {
        out.back().whole = true;
      }
    }
  }
  return out;
}

TEST_F(File2DriverReplay, SessionsWithThePadCopierReplayFrameForFrame) {
  // Several sessions: each schedules the copier's thread its own way.
  for (int session = 0; session < 5; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    const auto recording = record_f2_session();
    // A frame for nearly every sleep (the attach's camera check sleeps inside frame 0).
    ASSERT_GT(recording.frame_count(Stream::driver), static_cast<std::size_t>(kSleeps) * 9 / 10);
    const auto rounds = rounds_in(recording);
    ASSERT_FALSE(rounds.empty());
    // The sprint bind keeps the dash button suppressed: rounds composed a transform, not idle.
    EXPECT_TRUE(std::any_of(rounds.begin(), rounds.end(),
                            [](const Round& r) { return r.input != hx::RoundInput{}; }));
    const std::uint64_t messages_before = memory_messages(ram());
    hx::record::Replay replay(recording);
    const std::string replayed_out = replay_f2_session(replay);
    const auto d = replay.divergence();
    EXPECT_FALSE(d) << d->text();
    EXPECT_EQ(replay.frames_replayed(), recording.frame_count(Stream::driver));
    EXPECT_EQ(replayed_out, recorded_out_);
    EXPECT_EQ(memory_messages(ram()), messages_before);
  }
}

TEST_F(File2DriverReplay, APadBlockChangedInOneRoundDivergesInTheSideStreamAtItsFrame) {
  const auto recording = record_f2_session(/*stepped=*/true);
  const auto rounds = rounds_in(recording);
  // A round in the middle of the session whose read and write share its frame.
  const auto it = std::find_if(rounds.begin() + static_cast<std::ptrdiff_t>(rounds.size() / 2),
                               rounds.end(), [](const Round& r) { return r.whole; });
  ASSERT_NE(it, rounds.end());
  // The block's first byte is neither a button word nor a stick: the shadow carries it as read.
  const auto side = recording.bytes(Stream::side);
  std::vector<std::uint8_t> edited_side(side.begin(), side.end());
  edited_side[it->read_reply] ^= 0x5a;
  hx::record::Recording edited;
  edited.add_frames(Stream::driver, recording.bytes(Stream::driver));
  edited.add_frames(Stream::side, edited_side);
  hx::record::Replay replay(edited);
  replay_f2_session(replay);
  const auto d = replay.divergence();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stream, Stream::side) << d->text();
  EXPECT_EQ(d->frame, it->frame) << d->text();
  EXPECT_NE(d->expected, d->got);
  EXPECT_NE(d->text().find("side stream, frame " + std::to_string(it->frame)), std::string::npos);
  EXPECT_EQ(replay.frames_replayed(), it->frame);
}

TEST_F(DriverReplay, AScriptedSessionReplaysFrameForFrame) {
  // Batched, the walls are read inside the frame's request; one call at a time, on their own.
  for (const bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched frames" : "one call at a time");
    batched_ = batched;
    const auto recording = record_session();
    // The attach's sleeps make no frames of their own; every scripted step falls in a frame.
    ASSERT_GT(recording.frame_count(Stream::driver), 560u);
    // The room's walls were read, through the recording.
    const auto tables = hx::sim::f1::kWallTables;
    EXPECT_TRUE(reads_in(recording, tables.front(), tables.back() + 0x4000));
    const std::uint64_t messages_before = memory_messages(ram());
    hx::record::Replay replay(recording);
    const std::string replayed_out = replay_session(replay);
    const auto d = replay.divergence();
    EXPECT_FALSE(d) << d->text();
    EXPECT_EQ(replay.frames_replayed(), recording.frame_count(Stream::driver));
    EXPECT_EQ(replayed_out, recorded_out_);
    EXPECT_EQ(memory_messages(ram()), messages_before);
  }
}

TEST_F(DriverReplay, TheSettingsGoneFromTheRecordingDivergeWhereTheyChanged) {
  const auto recording = record_session();
  // Noted at the attach and where the turn speed changed, nowhere else.
  const auto noted = settings_note_frames(recording);
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(noted[0], 0u);
  EXPECT_GT(noted[1], 0u);
  hx::record::Recording edited;
  edited.add_frames(Stream::driver, hx::test::drop_notes(recording, NoteTag::settings));
  hx::record::Replay replay(edited);
  replay_session(replay);
  // The folder's settings are the ones the run began with: the same until the change.
  const auto d = replay.divergence();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame, noted[1]) << d->text();
}

TEST_F(DriverReplay, HerPositionChangedInOneReplyDivergesAtThatFrame) {
  const auto recording = record_session();
  // In a frame of the walk, the batched read that carries her position: its x made far larger.
  constexpr std::uint64_t kFrame = 400;
  const std::uint32_t pos_x = hx::sim::f1::char_base(0) + hx::sim::f1::kPosOff;
  const auto bytes = hx::test::flip_batched_read(recording, kFrame, pos_x);
  ASSERT_FALSE(bytes.empty()) << "no batched read of her position in frame " << kFrame;
  hx::record::Recording edited;
  edited.add_frames(Stream::driver, bytes);
  hx::record::Replay replay(edited);
  replay_session(replay);
  const auto d = replay.divergence();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame, kFrame) << d->text();
  EXPECT_NE(d->expected, d->got);
  EXPECT_EQ(replay.frames_replayed(), kFrame);
}

}  // namespace
