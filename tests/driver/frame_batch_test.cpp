// Batched driver frames against the simulator on both releases: a scripted session writes the
// same camera, heading and pad words frame for frame as one call at a time does; a steady frame
// costs at most three requests; a batch that fails drops the frame the way a failed call does.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "maps/file2/map.h"
#include "request_commands.h"
#include "sim/f2.h"

namespace {

namespace f1 = hx::sim::f1;
namespace f2 = hx::sim::f2;
using drivertest::ScriptInput;
using drivertest::StepClock;
using simtest::commands_of;
using simtest::writes_at;

// Sleeps of the attach check that the camera holds still (0.6 s in 0.04 s polls).
constexpr int kAttachPolls = 15;
constexpr int kSession = 600;
// File 2's pad shadow, which the pad copier (not the frame) writes.
constexpr std::uint32_t kF2PadShadow = 0x001ee880;

// One console with its own simulator, clock, PINE link, program folder, settings and
// crosshair socket.
class Session {
 public:
  Session(const std::string& release, const std::filesystem::path& dir)
      : server_(hx::sim::Options::tcp(0),
                std::make_shared<hx::sim::Console>(hx::sim::release_info(release))),
        sim_(server_.shared_console(), release),
        clock_(sim_),
        xh_(hx::net::Datagram::bind("127.0.0.1", 0)),
        dir_(dir) {
    link_.pine().set_transport(hx::pine::Transport::Tcp);
    link_.pine().set_slot(server_.port());
    std::filesystem::create_directories(dir);
    store_.set_base_dir(dir);
  }
  ~Session() { link_.pine().close(); }

  hx::sim::Server& server() { return server_; }
  hx::sim::Simulator& sim() { return sim_; }
  StepClock& clock() { return clock_; }
  hx::settings::Store& store() { return store_; }
  hx::pine::Link& link() { return link_; }
  hx::maps::MapLink map_link() {
    return {link_, [this] { return dir_; }, nullptr, &clock_};
  }
  std::unique_ptr<hx::maps::Release> map_for(const std::string& release) {
    if (release == "file1") return std::make_unique<hx::maps::f1::File1Map>(map_link());
    return std::make_unique<hx::maps::f2::File2Map>(map_link());
  }

  // Runs the driver on `map` for `frames` sleeps after the attach check, calling `script`
  // after every sleep with the number of sleeps so far; returns the console output.
  std::string run(hx::maps::Release& map, ScriptInput& input, bool batched, int frames,
                  const std::function<void(int)>& script) {
    std::stop_source stop;
    clock_.script = [&](int n) {
      script(n);
      if (n >= kAttachPolls + frames) stop.request_stop();
    };
    std::ostringstream out;
    hx::driver::Telemetry telemetry;
    hx::driver::RunOptions options(store_, telemetry, link_);
    options.stop = stop.get_token();
    options.clock = &clock_;
    options.out = &out;
    options.crosshair_port = xh_.port();
    options.batch_frames = batched;
    EXPECT_TRUE(link_.hook());
    hx::driver::run(map, &input, options);
    return out.str();
  }

 private:
  hx::sim::Server server_;
  hx::sim::Simulator sim_;
  StepClock clock_;
  hx::net::Datagram xh_;
  std::filesystem::path dir_;
  hx::pine::Link link_;
  hx::settings::Store store_;
};

// The words the frame writes for the player to see and feel: the camera, her heading and the
// injected pad words (File 1: the press, keep and silence words its cave reads; File 2: the
// virtual hold and the transform its pad copier composes).
std::vector<std::uint8_t> frame_words(Session& s, const std::string& release,
                                      hx::maps::Release& map) {
  auto& ram = s.server().console();
  std::vector<std::uint8_t> out;
  const auto add = [&](std::uint32_t addr, std::size_t size) {
    const auto b = ram.read(addr, size);
    out.insert(out.end(), b.begin(), b.end());
  };
  if (release == "file1") {
    add(f1::kCamSrc, 24);
    add(f1::char_base(0) + f1::kHeadingOff, 2);
    add(f1::kScratchFrom, 12);
  } else {
    add(f2::kCamSrc, 64);
    add(f2::kCamEye, 24);
    add(f2::kHeading, 2);
    add(f2::kScratchFrom, 4);
    const auto t = static_cast<hx::maps::f2::File2Map&>(map).input_transform();
    for (int v : {int{t.press}, int{t.suppress}, t.lx ? *t.lx : -1, t.ly ? *t.ly : -1}) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return out;
}

class FrameBatchTest : public f1test::SimTest {
 protected:
  static void settings_for(Session& s, const std::string& release) {
    // File 2's pad copier runs on the wall clock; with no physical input and no sprint bind
    // its transform stays idle and the game's pad is the same whenever the copier runs.
    hx::settings::write_settings_text(
        s.store(), nlohmann::json({{"cam_collision", true},
                                   {"turn_to_camera", "moving"},
                                   {"far_clip", 9000.0},
                                   {"debug_log", true},
                                   {"sprint_button", release == "file1" ? "pad:0x0040" : ""}})
                       .dump());
  }

  // The scripted session: look around, walk, sprint and aim (File 1, whose game reads the
  // injected words in its own frames), stop, look back.
  static void play(int n, const std::string& release, ScriptInput& input, hx::sim::Simulator& sim) {
    const int a = kAttachPolls;
    const bool f1_game = release == "file1";
    if (n == a + 10) input.right = {0.6, 0.2};
    if (n == a + 20) {
      input.left = {0.3, 1.0};
      if (f1_game) sim.set_sticks(0x90, 0x00);
    }
    if (f1_game && n == a + 150) input.held.insert("pad:0x0040");
    if (f1_game && n == a + 160) input.held.erase("pad:0x0040");
    if (n == a + 250) input.right = {-0.5, -0.3};
    if (f1_game && n == a + 300) input.held.insert("pad:0x0200");
    if (f1_game && n == a + 380) input.held.erase("pad:0x0200");
    if (n == a + 420) {
      input.left = {0.0, 0.0};
      if (f1_game) sim.set_sticks(0x7f, 0x7f);
    }
    if (n == a + 500) input.right = {0.0, -0.8};
  }

  std::vector<std::vector<std::uint8_t>> record(const std::string& release, bool batched) {
    Session s(release, dir() / (release + (batched ? "_batched" : "_single")));
    settings_for(s, release);
    auto map = s.map_for(release);
    ScriptInput input;
    std::vector<std::vector<std::uint8_t>> frames;
    const auto out = s.run(*map, input, batched, kSession, [&](int n) {
      play(n, release, input, s.sim());
      if (n > kAttachPolls) frames.push_back(frame_words(s, release, *map));
    });
    EXPECT_EQ(out.find("HICCUP"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped; camera handed back to the engine."), std::string::npos) << out;
    return frames;
  }
};

TEST_F(FrameBatchTest, BatchedFramesWriteWhatOneCallAtATimeWrites) {
  for (const std::string release : {"file1", "file2"}) {
    SCOPED_TRACE(release);
    const auto single = record(release, false);
    const auto batched = record(release, true);
    ASSERT_EQ(single.size(), static_cast<std::size_t>(kSession));
    ASSERT_EQ(batched.size(), single.size());
    // The session moves the camera and turns her, so equal words are not idle words.
    EXPECT_NE(single.front(), single.back());
    std::size_t first_difference = single.size();
    for (std::size_t i = 0; i < single.size(); ++i) {
      if (batched[i] != single[i]) {
        first_difference = i;
        break;
      }
    }
    EXPECT_EQ(first_difference, single.size()) << "frames differ from frame " << first_difference;
  }
}

TEST_F(FrameBatchTest, ASteadyFrameTakesAtMostThreeRequestsOnEachRelease) {
  struct Case {
    std::string release;
    bool batched;
  };
  for (const auto& c :
       std::vector<Case>{{"file1", true}, {"file2", true}, {"file1", false}, {"file2", false}}) {
    SCOPED_TRACE(c.release + (c.batched ? " batched" : " one call at a time"));
    Session s(c.release, dir() / (c.release + (c.batched ? "_batched" : "_single")));
    settings_for(s, c.release);
    const std::uint32_t camera = c.release == "file1" ? f1::kCamSrc : f2::kCamSrc;
    std::atomic<int> requests{0}, camera_writes{0};
    s.server().set_message_hook([&](const hx::sim::MessageEvent& m) {
      const auto cmds = commands_of(m.request);
      // The pad copier's own round trips run on their thread beside the frames.
      if (!cmds.empty() && (cmds[0].addr == f2::kPadBlock || cmds[0].addr == kF2PadShadow) &&
          c.release == "file2") {
        return;
      }
      ++requests;
      for (const auto& cmd : cmds) {
        if (cmd.op >= hx::sim::kWrite8 && cmd.addr == camera) ++camera_writes;
      }
    });
    auto map = s.map_for(c.release);
    ScriptInput input;
    constexpr int kSteadyFrom = kAttachPolls + 100, kFrames = 500;
    int steady_frames = 0, steady_requests = 0, over_three = 0, steady_camera_writes = 0;
    double t0 = 0, t1 = 0;
    s.run(*map, input, c.batched, kFrames, [&](int n) {
      play(n, c.release, input, s.sim());
      const int frame_requests = requests.exchange(0);
      const int frame_camera = camera_writes.exchange(0);
      if (n == kSteadyFrom) t0 = hx::seconds(s.clock().now());
      if (n > kSteadyFrom) {
        ++steady_frames;
        steady_requests += frame_requests;
        if (frame_requests > 3) ++over_three;
        steady_camera_writes += frame_camera;
        t1 = hx::seconds(s.clock().now());
      }
    });
    s.server().set_message_hook({});
    const double per_frame = static_cast<double>(steady_requests) / steady_frames;
    if (c.batched) {
      EXPECT_LE(per_frame, 3.0);
      // Only the upkeep that comes due every half second or second (File 2's room object
      // union reads the current cut's tables) takes more.
      EXPECT_LE(over_three, steady_frames / 100) << over_three << " frames over three requests";
    } else {
      EXPECT_GT(per_frame, 3.0) << "one call at a time costs more; the count sees every request";
    }
    EXPECT_GE(steady_camera_writes / (t1 - t0), 240.0) << "camera writes per second of the clock";
  }
}

// The game's frame counter is among a frame's reads on both releases: asked for inside a frame
// it comes from the frame's first request, outside one it takes a read of its own, and a failed
// read is no count.
TEST_F(FrameBatchTest, TheFrameCounterComesWithTheFramesFirstRequest) {
  for (const auto& [release, counter] :
       {std::pair{"file1", f1::kFrames}, std::pair{"file2", f2::kFrames}}) {
    SCOPED_TRACE(release);
    Session s(release, dir() / (std::string(release) + "_counter"));
    ASSERT_TRUE(s.link().hook());
    auto map = s.map_for(release);
    hx::maps::FrameBatch& frames = *map->roles().frames;
    s.server().console().write_u32(counter, 0xfffffffeu);
    std::atomic<int> requests{0};
    s.server().set_message_hook([&](const hx::sim::MessageEvent&) { ++requests; });
    ASSERT_TRUE(frames.begin_frame({}));
    EXPECT_EQ(requests.exchange(0), 1);
    s.sim().step(3);  // the game counts on, after the frame's read
    EXPECT_EQ(frames.frame_counter(), 0xfffffffeu) << "as the frame's read found it";
    EXPECT_EQ(requests.exchange(0), 0);
    frames.end_frame();
    EXPECT_EQ(frames.frame_counter(), 1u) << "read on its own, wrapped round";
    EXPECT_EQ(requests.exchange(0), 1);
    s.server().set_message_hook({});
    s.link().pine().close();
    s.server().set_fault(hx::sim::Fault::refuse);
    EXPECT_EQ(frames.frame_counter(), std::nullopt);
    s.server().clear_faults();
  }
}

// A batch that fails is handled as the call it stands for fails: an error answer or a link cut
// at the frame's first request (the read batch, or the level check's read), or a link cut on the
// request that carries the camera write (the write batch, or the camera write itself), leaves
// the same failed frames, idle frames and recovery as one call at a time, and the camera is
// written again afterwards.
TEST_F(FrameBatchTest, AFailedBatchIsHandledAsTheFailedCallItStandsFor) {
  struct Case {
    const char* what;
    bool camera_write;  // else the frame's first request
    bool cut_link;      // else an error answer
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto& c : std::vector<Case>{{"error answer at the frame's start", false, false},
                                         {"link cut at the frame's start", false, true},
                                         {"link cut on the camera write", true, true}}) {
    SCOPED_TRACE(c.what);
    struct Outcome {
      int hit = 0, hiccups = 0, idles = 0;
      bool writes_went_on = false;
    };
    std::vector<Outcome> outcomes;
    for (const bool batched : {false, true}) {
      Session s("file1", dir() / (batched ? "failure_batched" : "failure_single"));
      settings_for(s, "file1");
      std::atomic<bool> armed{false};
      std::atomic<int> hit{0};
      s.server().set_message_hook([&](const hx::sim::MessageEvent& m) {
        if (!armed) return;
        if (c.camera_write && !writes_at(m.request, f1::kCamSrc)) return;
        if (!armed.exchange(false)) return;
        ++hit;
        throw std::runtime_error("link cut");
      });
      hx::maps::f1::File1Map map(s.map_link());
      ScriptInput input;
      std::uint64_t seq_before = 0, seq_after = 0;
      const auto out = s.run(map, input, batched, 300, [&](int n) {
        play(n, "file1", input, s.sim());
        if (n == kAttachPolls + 100) {
          if (c.cut_link) {
            armed = true;
          } else {
            s.server().set_fault(hx::sim::Fault::error_result, 1);
            ++hit;
          }
        }
        if (n == kAttachPolls + 110) seq_before = s.server().console().write_log().back().seq;
        if (n == kAttachPolls + 250) seq_after = s.server().console().write_log().back().seq;
      });
      s.server().set_message_hook({});
      EXPECT_NE(out.find("stopped; camera handed back to the engine."), std::string::npos) << out;
      outcomes.push_back({hit.load(), count(out, "[dbg] HICCUP: "), count(out, "NO LEVEL"),
                          seq_after > seq_before});
    }
    for (const auto& o : outcomes) {
      EXPECT_EQ(o.hit, 1);
      EXPECT_TRUE(o.writes_went_on);
    }
    EXPECT_EQ(outcomes[1].hiccups, outcomes[0].hiccups);
    EXPECT_EQ(outcomes[1].idles, outcomes[0].idles);
    // A cut link shows: the frame that lost it is dropped or idles once.
    if (c.cut_link) {
      EXPECT_EQ(outcomes[0].hiccups + outcomes[0].idles, 1);
    }
  }
}

}  // namespace
