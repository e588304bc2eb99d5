// hx_record_sessions: records the session reports that the test suite replays. For each
// release, a minute of game time against the simulated console in this process: the camera
// driver on a virtual clock that its sleeps move on and each of its PINE round trips costs a
// little of (the game's frames run as that clock reaches them), the player's hands scripted on
// that clock (a walk, sprint, a turn, aim, a reload) and a cut change and a level load made by
// the game mid-session. The recorder wraps the memory, the clock and the input as the camera
// tools do, and the report is put together as theirs is. The session's clock is virtual and its
// round trips are drawn from a fixed seed: whatever differs between two recordings by one build
// came from the driver's own use of the wall clock.
//   hx_record_sessions OUT_DIR [RELEASE...]   (releases: file1 file2; both when none is named)
// Writes OUT_DIR/<release>_session.hxreport; exit 1 when a session could not be recorded.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/flight.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "net/socket.h"
#include "paced_game.h"
#include "pine/link.h"
#include "record/recorder.h"
#include "record/report.h"
#include "release_map.h"
#include "scratch_dir.h"
#include "script_input.h"
#include "settings/store.h"
#include "sim/console.h"
#include "sim/sim.h"

using namespace std::chrono_literals;

namespace {

constexpr double kSessionS = 60.0;  // of game time
// Each driver round trip costs 0.2 ms of game time and up to as much again, drawn from the seed.
constexpr double kRoundTripS = 0.0002;
constexpr std::uint32_t kSeed = 7;
// The binds the script presses, as the settings name them.
constexpr std::string_view kSprint = "pad:0x0040";
constexpr std::string_view kAim = "pad:0x0200";
constexpr std::string_view kReload = "pad:0x1000";

// The player's hands: the devices the driver reads, and the same stick on the console's pad, as
// one controller feeds both the driver and the emulator.
class Hands {
 public:
  Hands(drivertest::ScriptInput& input, hx::sim::Simulator& sim) : input_(input), sim_(sim) {}
  void walk(double x, double y) {
    input_.left = {x, y};
    sim_.set_sticks(axis(x), axis(-y));
  }
  void look(double x, double y) { input_.right = {x, y}; }
  void hold(std::string_view bind) { input_.held.insert(std::string(bind)); }
  void let_go(std::string_view bind) { input_.held.erase(std::string(bind)); }
  hx::sim::Simulator& game() { return sim_; }

 private:
  // A pad axis byte: 0x7f at rest, 0x00 and 0xff at the two ends.
  static std::uint8_t axis(double v) { return static_cast<std::uint8_t>(0x7f + v * 0x7f + 0.5); }
  drivertest::ScriptInput& input_;
  hx::sim::Simulator& sim_;
};

// What happens at a moment of the session, in seconds from its start.
struct Step {
  double t;
  std::function<void(Hands&)> act;
};

// The attach check is over within the first second; every step after that.
std::vector<Step> session_script() {
  return {
      {2.0, [](Hands& h) { h.walk(0.0, 1.0); }},
      {6.0, [](Hands& h) { h.hold(kSprint); }},
      {12.0, [](Hands& h) { h.let_go(kSprint); }},
      {13.0, [](Hands& h) { h.look(0.6, 0.0); }},
      {16.0, [](Hands& h) { h.look(0.0, 0.0); }},
      {17.0, [](Hands& h) { h.walk(0.0, 0.0); }},
      {18.0, [](Hands& h) { h.hold(kAim); }},
      {19.0, [](Hands& h) { h.look(-0.3, 0.2); }},
      {21.0, [](Hands& h) { h.look(0.0, 0.0); }},
      {23.0, [](Hands& h) { h.let_go(kAim); }},
      {25.0, [](Hands& h) { h.hold(kReload); }},
      {25.3, [](Hands& h) { h.let_go(kReload); }},
      {29.0, [](Hands& h) { h.game().setup_cut(); }},
      {30.0, [](Hands& h) { h.walk(-0.7, 0.7); }},
      {31.0, [](Hands& h) { h.look(-0.5, 0.0); }},
      {34.0, [](Hands& h) { h.look(0.0, 0.0); }},
      {36.0, [](Hands& h) { h.walk(0.0, 0.0); }},
      {38.0, [](Hands& h) { h.game().load_level(); }},
      {42.0, [](Hands& h) { h.walk(0.0, 1.0); }},
      {43.0, [](Hands& h) { h.hold(kSprint); }},
      {47.0, [](Hands& h) { h.let_go(kSprint); }},
      {48.0, [](Hands& h) { h.walk(0.0, 0.0); }},
      {49.0, [](Hands& h) { h.hold(kAim); }},
      {50.0, [](Hands& h) { h.look(0.4, -0.1); }},
      {53.0, [](Hands& h) { h.look(0.0, 0.0); }},
      {55.0, [](Hands& h) { h.let_go(kAim); }},
      {56.0, [](Hands& h) { h.hold(kReload); }},
      {56.3, [](Hands& h) { h.let_go(kReload); }},
  };
}

// One release's session, as its report; what the driver printed goes to `log`.
hx::record::Report record_session(const std::string& release, std::ostream& log) {
  // A data folder of the session's own: its path reaches neither the recording nor the log.
  const hx::test::ScratchDir folder("hx-record-sessions-");
  hx::sim::Server server(hx::sim::Options::tcp(0),
                         std::make_shared<hx::sim::Console>(hx::sim::release_info(release)));
  hx::sim::Simulator sim(server.shared_console(), release);
  hx::sim::FramePacing pacing;
  pacing.hz = 59.94;
  pacing.seed = kSeed;
  sim.set_pacing(pacing);

  hx::pine::Link link;
  link.pine().set_transport(hx::pine::Transport::Tcp);
  link.pine().set_host("127.0.0.1");
  link.pine().set_slot(server.port());
  link.pine().set_timeout(5s);

  hx::settings::Store settings;
  settings.set_base_dir(folder.path());
  settings.select_game(release);
  hx::settings::write_settings_text(settings, nlohmann::json{{"cam_collision", true},
                                                             {"sprint_button", kSprint},
                                                             {"aim_button", kAim},
                                                             {"reload_button", kReload},
                                                             {"turn_to_camera", "moving"},
                                                             {"debug_log", true}}
                                                  .dump());

  pacedtest::PacedClock game_clock(sim, server, kRoundTripS, kRoundTripS, kSeed);
  drivertest::ScriptInput devices;
  Hands hands(devices, sim);
  const double start = game_clock.seconds();
  const std::vector<Step> script = session_script();
  std::size_t next = 0;
  std::stop_source stop;
  game_clock.script = [&](int) {
    const double t = game_clock.seconds() - start;
    for (; next < script.size() && script[next].t <= t; ++next) script[next].act(hands);
    if (t >= kSessionS) stop.request_stop();
  };

  // As the camera tools wrap them.
  hx::driver::Flight flight{release};
  const auto telemetry = std::make_unique<hx::driver::Telemetry>();
  hx::driver::RunOptions options(settings, *telemetry, link);
  options.stop = stop.get_token();
  options.out = &log;
  hx::driver::RecordedRun recorded(flight, link.memory(), game_clock, &devices, options);
  // An overlay that never reads: the datagrams go out as to the real one.
  auto overlay = hx::net::Datagram::bind("127.0.0.1", 0);
  options.crosshair_port = overlay.port();

  flight.keep_originals(settings.base_dir());
  {
    const auto map =
        simtest::release_map(release, {link, [&settings] { return settings.base_dir(); },
                                       &recorded.memory(), &recorded.clock(), &recorded.pacer()});
    hx::driver::RecordedRelease game(*map, flight);
    hx::driver::run(game, recorded.input(), options);
  }
  link.pine().close();
  if (next < script.size()) {
    throw std::runtime_error("the session ended before its script did, at " +
                             std::to_string(game_clock.seconds() - start) + " s");
  }
  hx::record::Report report = flight.report(settings, telemetry->log);
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hx_record_sessions OUT_DIR [file1|file2]...\n");
    return 2;
  }
  const std::filesystem::path out_dir(argv[1]);
  std::vector<std::string> releases(argv + 2, argv + argc);
  if (releases.empty()) releases = {"file1", "file2"};
  for (const auto& r : releases) {
    if (r != "file1" && r != "file2") {
      std::fprintf(stderr, "usage: hx_record_sessions OUT_DIR [file1|file2]...\nno release %s\n",
                   r.c_str());
      return 2;
    }
  }
  int failed = 0;
  for (const auto& release : releases) {
    std::ostringstream log;
    try {
      const auto report = record_session(release, log);
      const auto path =
          out_dir / (release + "_session" + std::string(hx::record::REPORT_EXTENSION));
      std::filesystem::create_directories(out_dir);
      hx::record::write_report(path, report);
      std::printf("%s: %zu driver frames, %zu side frames, %llu bytes, written to %s\n",
                  release.c_str(), report.recording.frame_count(hx::record::Stream::driver),
                  report.recording.frame_count(hx::record::Stream::side),
                  static_cast<unsigned long long>(std::filesystem::file_size(path)),
                  path.string().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[!] %s: %s\n%s", release.c_str(), e.what(), log.str().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
