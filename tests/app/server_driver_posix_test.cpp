// Supervision of the driver thread and the overlay child against the console simulator: what
// "/api/driver" answers, when the overlay starts and how it is ended, the game-switch guard,
// the shutdown latch, the restart grace and whose stop a stop request is. The
// overlay is stood in for by a small shell script that records its arguments (the overlay
// itself has tests of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stop_token>
#include <thread>

#include "driver/driver.h"
#include "driver/telemetry.h"
#include "eventually.h"
#include "f1_sim_fixture.h"
#include "input/devices.h"
#include "maps/file1/map.h"
#include "net/socket.h"
#include "server_api.h"
#include "server_driver.h"
#include "settings/store.h"

using namespace std::chrono_literals;

namespace {

// Returns once a stop is asked through `stop`.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any asked;
  std::unique_lock lock(mu);
  asked.wait(lock, stop, [] { return false; });
}

using hx::app::Json;
using hx::app::Supervisor;
using hx::app::SupervisorConfig;
using hx::test::eventually;

// File 1's camera handler sites that the driver patches out while it runs.
constexpr std::uint32_t kCameraSites[] = {0x0058eaec, 0x0058eafc, 0x0058eb0c, 0x005a91e0};

class Supervision : public f1test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    releases_ = std::make_unique<hx::app::ReleaseMaps>(link(), settings());
    settings().select_game("file1");
    // The engine's instructions at the sites (any non-zero words tell patched from vanilla).
    std::uint32_t word = 0x27bdffe0;
    for (std::uint32_t a : kCameraSites) ram().write_u32(a, word++);
    overlay_ = dir() / "overlay.sh";
    write_overlay_script("");
    listener_ = hx::net::Datagram::bind("127.0.0.1", 0);
  }
  void TearDown() override {
    if (!begin_.try_wait()) begin_.count_down();  // a gated body that a test left waiting
    supervisor_.reset();
    releases_.reset();
    SimTest::TearDown();
  }

  // `on_term` runs when the script is asked to terminate; empty = the default (it ends).
  void write_overlay_script(const std::string& on_term) {
    std::ofstream out(overlay_);
    out << "#!/bin/sh\n";
    if (!on_term.empty()) out << "trap '" << on_term << "' TERM\n";
    out << "echo \"$$ $*\" > \"" << (dir() / "overlay.args").string() << "\"\n"
        << "while :; do sleep 0.05; done\n";
    out.close();
    std::filesystem::permissions(overlay_, std::filesystem::perms::owner_all);
  }

  // A driver thread that cannot finish its hand-back until the test lets it: hook, freeze,
  // run until asked to stop, wait, hand back.
  void stubborn_body(const std::stop_token& stop, const std::string&) {
    auto& map = releases_->file1();
    if (!map.hook()) throw std::runtime_error(hx::driver::PINE_NOT_CONNECTED);
    map.freeze_camera(true);
    frozen_.store(true);
    wait_for_stop(stop);
    while (hold_handback_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    map.freeze_camera(false);
  }

  // The run's way with its stop, without the game, begun only once the test lets it: a stop
  // asked for before it begins ends it at once with nothing changed; otherwise it freezes the
  // camera, drives until asked to stop and hands back.
  void gated_body(const std::stop_token& stop, const std::string&) {
    begin_.wait();
    if (stop.stop_requested()) return;
    auto& map = releases_->file1();
    if (!map.hook()) throw std::runtime_error(hx::driver::PINE_NOT_CONNECTED);
    map.freeze_camera(true);
    frozen_.store(true);
    wait_for_stop(stop);
    map.freeze_camera(false);
  }

  // The real camera driver, or the given body in its place.
  Supervisor& start_supervisor(hx::app::DriverBody body = nullptr,
                               std::chrono::nanoseconds restart_grace = 1500ms) {
    SupervisorConfig c = hx::app::camera_supervisor_config(settings(), *telemetry_, devices_,
                                                           *releases_, listener_.port());
    if (body) c.body = std::move(body);
    c.overlay_exe = overlay_;
    c.restart_grace = restart_grace;
    supervisor_ = std::make_unique<Supervisor>(std::move(c), settings(), *telemetry_);
    return *supervisor_;
  }
  // A driver whose hand-back waits for the test.
  Supervisor& start_stubborn_supervisor(std::chrono::nanoseconds restart_grace = 1500ms) {
    return start_supervisor(
        [this](std::stop_token stop, const std::string& game) { stubborn_body(stop, game); },
        restart_grace);
  }
  // Its runs begin once begin_ is counted down.
  Supervisor& start_gated_supervisor() {
    return start_supervisor(
        [this](std::stop_token stop, const std::string& game) { gated_body(stop, game); });
  }

  Json post(const Json& body) { return supervisor_->api_driver(body).body; }

  // How many "QUIT" datagrams arrive within `seconds` (the driver's own aim datagrams go to
  // the same port and are skipped).
  int quits_within(double seconds) {
    int quits = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (auto d = listener_.receive(50ms); d && *d == "QUIT") ++quits;
    }
    return quits;
  }

  std::vector<std::uint32_t> code() {
    std::vector<std::uint32_t> words;
    for (std::uint32_t a : kCameraSites) words.push_back(u32(a));
    return words;
  }

  std::string overlay_args() { return read_text(dir() / "overlay.args"); }

  // The store whose data folder the maps keep their originals in, as in the program.
  hx::settings::Store& settings() { return store(); }

  std::filesystem::path overlay_;
  hx::net::Datagram listener_;
  std::unique_ptr<hx::driver::Telemetry> telemetry_ = std::make_unique<hx::driver::Telemetry>();
  hx::input::SystemDevices devices_;
  std::unique_ptr<hx::app::ReleaseMaps> releases_;
  std::unique_ptr<Supervisor> supervisor_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> hold_handback_{false};
  std::latch begin_{1};
};

bool process_exists(const std::string& args_line) {
  const std::string pid = args_line.substr(0, args_line.find(' '));
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // A zombie is an ended process that nobody reaped yet.
  return !line.empty() && line.find(") Z ") == std::string::npos;
}

// The driver thread carries its name, whole.
TEST_F(Supervision, TheDriverThreadIsNamed) {
  std::promise<std::string> name;
  SupervisorConfig c = hx::app::camera_supervisor_config(settings(), *telemetry_, devices_,
                                                         *releases_, listener_.port());
  c.body = [&name](std::stop_token, const std::string&) {
    name.set_value(hx::platform::current_thread_name());
  };
  c.overlay_exe = overlay_;
  supervisor_ = std::make_unique<Supervisor>(std::move(c), settings(), *telemetry_);
  supervisor_->start_driver();
  EXPECT_EQ(name.get_future().get(), hx::app::DRIVER_THREAD_NAME);
}

TEST_F(Supervision, StartWithTheEmulatorDownReportsItAndStartsNoOverlay) {
  server().stop();
  link().pine().close();
  Supervisor& s = start_supervisor();
  const Json r = post({{"action", "start"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_TRUE(eventually([&] { return s.payload()["driver_running"] == false; }));
  const Json p = s.payload();
  EXPECT_EQ(p["driver_running"], false);
  EXPECT_EQ(p["driver_error"], hx::driver::PINE_NOT_CONNECTED);
  EXPECT_EQ(p["crosshair_running"], false);
  EXPECT_FALSE(std::filesystem::exists(dir() / "overlay.args")) << "no overlay was started";
}

TEST_F(Supervision, StartRunsDriverAndOverlayAndStopAnswersAfterTheHandBack) {
  hx::settings::write_settings_text(settings(),
                                    R"({"crosshair_size": 5.9, "crosshair_color": "#00ff00"})");
  const std::vector<std::uint32_t> vanilla = code();
  start_supervisor();
  const Json started = post({{"action", "start"}});
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["driver_running"], true);
  EXPECT_EQ(started["driver_error"], nullptr);
  EXPECT_EQ(started["crosshair_running"], true);
  EXPECT_EQ(started["crosshair_error"], nullptr);
  // The start answers once the thread is alive; its attach may still be patching on a busy
  // machine.
  EXPECT_TRUE(eventually([&] { return code() != vanilla; }))
      << "the camera code is patched while the driver runs";
  ASSERT_TRUE(eventually([&] { return !overlay_args().empty(); }));
  const std::string args = overlay_args();
  EXPECT_NE(args.find(" --crosshair --style dot --size 5 --gap 3 --thickness 2 --color #00ff00 "
                      "--dx 0 --dy 0"),
            std::string::npos)
      << args;
  EXPECT_EQ(quits_within(0.5), 1) << "an overlay left from an earlier run is asked to leave";

  const Json stopped = post({{"action", "stop"}});
  EXPECT_EQ(stopped["driver_running"], false);
  EXPECT_EQ(stopped["crosshair_running"], false);
  EXPECT_EQ(code(), vanilla) << "every patched word is back when the stop answers";
  EXPECT_FALSE(process_exists(args));
}

// A data folder that cannot be written (here a path through a regular file, which even root
// cannot write) refuses Start with a message: no engine word changes, no driver thread, no
// overlay. Once the folder can be written, Start works.
TEST_F(Supervision, StartRefusesWhileTheDataFolderCannotBeWritten) {
  const std::vector<std::uint32_t> vanilla = code();
  std::ofstream(dir() / "blocker") << "";
  settings().set_base_dir(dir() / "blocker" / "data");
  Supervisor& s = start_supervisor();
  ram().clear_write_log();
  const Json r = post({{"action", "start"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["driver_running"], false);
  ASSERT_TRUE(r["driver_error"].is_string()) << r.dump();
  const std::string error = r["driver_error"].get<std::string>();
  EXPECT_NE(
      error.find("data folder " + (dir() / "blocker" / "data").string() + " cannot be written"),
      std::string::npos)
      << error;
  EXPECT_EQ(code(), vanilla);
  EXPECT_TRUE(ram().write_log().empty()) << "nothing was written to the console's memory";
  EXPECT_FALSE(s.driver_alive());
  EXPECT_FALSE(std::filesystem::exists(dir() / "overlay.args")) << "no overlay was started";

  settings().set_base_dir(dir());
  const Json again = post({{"action", "start"}});
  EXPECT_EQ(again["driver_running"], true) << again.dump();
  EXPECT_EQ(again["driver_error"], nullptr);
  EXPECT_TRUE(eventually([&] { return code() != vanilla; }));
  post({{"action", "stop"}});
  EXPECT_EQ(code(), vanilla);
}

// An overlay that ends by itself right after its start (a colour it refuses, no display) is
// reported beside Start; the camera runs on without it.
TEST_F(Supervision, AnOverlayThatEndsRightAfterItsStartIsReported) {
  {
    std::ofstream out(overlay_);
    out << "#!/bin/sh\nexit 2\n";
  }
  start_supervisor();
  const Json started = post({{"action", "start"}});
  EXPECT_EQ(started["driver_running"], true);
  Json status;
  ASSERT_TRUE(eventually([&] {
    status = supervisor_->payload();
    return !status["crosshair_error"].is_null();
  }));
  EXPECT_EQ(status["crosshair_running"], false);
  EXPECT_NE(status["crosshair_error"].get<std::string>().find("ended right after it started "
                                                              "(exit code 2)"),
            std::string::npos)
      << status;
  EXPECT_EQ(status["driver_running"], true);
  EXPECT_EQ(post({{"action", "stop"}})["driver_running"], false);
}

TEST_F(Supervision, AnOverlayThatIgnoresTerminateIsKilled) {
  write_overlay_script("echo term >> " + (dir() / "overlay.term").string());
  start_supervisor();
  post({{"action", "start"}});
  ASSERT_TRUE(eventually([&] { return !overlay_args().empty(); }));
  const std::string args = overlay_args();
  post({{"action", "stop"}});
  EXPECT_TRUE(std::filesystem::exists(dir() / "overlay.term")) << "asked to terminate first";
  EXPECT_FALSE(process_exists(args)) << "then killed";
}

TEST_F(Supervision, CrosshairOffSendsOneQuitAndStartsNoChild) {
  hx::settings::write_settings_text(settings(), R"({"crosshair": false})");
  Supervisor& s = start_supervisor();
  const Json r = post({{"action", "start"}});
  EXPECT_EQ(r["driver_running"], true);
  EXPECT_EQ(r["crosshair_running"], false);
  EXPECT_EQ(quits_within(0.5), 1);
  EXPECT_FALSE(std::filesystem::exists(dir() / "overlay.args"));
  EXPECT_TRUE(s.stop_driver());
}

TEST_F(Supervision, GameSwitchWhileRunningIsRefused) {
  Supervisor& s = start_supervisor();
  hx::app::Backend backend(settings(), *telemetry_, devices_);
  backend.set_driver_supervisor(&s);
  post({{"action", "start"}});
  const hx::app::Reply r = hx::app::api_game(backend, {{"game", "file2"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "stop the driver before switching game");
  EXPECT_EQ(settings().current_game(), "file1");
  post({{"action", "stop"}});
  EXPECT_EQ(hx::app::api_game(backend, {{"game", "file2"}}).status, 200);
  backend.set_driver_supervisor(nullptr);
  settings().select_game("file1");
}

TEST_F(Supervision, ActionsToggleAndBadActionsAreRefused) {
  start_supervisor();
  const hx::app::Reply bad = supervisor_->api_driver({{"action", "restart"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "action must be start, stop or toggle");
  EXPECT_EQ(supervisor_->api_driver({{"action", 3}}).status, 400);
  EXPECT_EQ(post(Json::object())["driver_running"], true) << "no action toggles: start";
  EXPECT_EQ(post({{"action", "start"}})["driver_running"], true) << "start on a running driver";
  EXPECT_EQ(post({{"action", "toggle"}})["driver_running"], false);
  EXPECT_EQ(post({{"action", "stop"}})["driver_running"], false);
}

TEST_F(Supervision, ShutdownLatchesAndRefusesLaterStarts) {
  const std::vector<std::uint32_t> vanilla = code();
  Supervisor& s = start_supervisor();
  post({{"action", "start"}});
  EXPECT_TRUE(s.shutdown(8s));
  EXPECT_EQ(code(), vanilla);
  const Json r = post({{"action", "start"}});
  EXPECT_EQ(r["driver_running"], false);
  EXPECT_EQ(r["driver_error"], "the launcher is shutting down");
}

TEST_F(Supervision, AStopThatTimesOutStaysRunningAndTheNextStartRefusesAfterTheGrace) {
  Supervisor& s = start_stubborn_supervisor();
  post({{"action", "start"}});
  ASSERT_TRUE(eventually([&] { return frozen_.load(); }));
  hold_handback_.store(true);
  EXPECT_FALSE(s.stop_driver(50ms));
  EXPECT_EQ(s.payload()["driver_running"], true) << "still handing back";
  // Still ending after the grace: refused, and the old thread stays the recorded one.
  const Json refused = post({{"action", "start"}});
  EXPECT_EQ(refused["driver_running"], true);
  s.start_driver();
  EXPECT_EQ(s.payload()["driver_error"],
            "the previous driver is still stopping - try again in a moment");
  hold_handback_.store(false);
  EXPECT_TRUE(s.stop_driver());
}

// A previous driver that finishes its hand-back while a start waits for it (released only once
// the start has said that it waits, well within a grace long enough for any machine): the
// start goes ahead.
TEST_F(Supervision, AStartGoesAheadWhenThePreviousDriverEndsDuringTheGrace) {
  Supervisor& s = start_stubborn_supervisor(60s);
  post({{"action", "start"}});
  ASSERT_TRUE(eventually([&] { return frozen_.load(); }));
  hold_handback_.store(true);
  EXPECT_FALSE(s.stop_driver(50ms));
  frozen_.store(false);
  auto& log = telemetry_->log;
  const std::uint64_t from = log.next_seq();
  std::thread start([&] { s.start_driver(); });
  const bool waiting = eventually([&] {
    for (std::uint64_t seq = from; seq < log.next_seq(); ++seq) {
      const auto line = log.at(seq);
      if (line && line->view().find("waiting for the previous driver") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  hold_handback_.store(false);
  start.join();
  ASSERT_TRUE(waiting) << "the start never said that it waits for the previous driver";
  EXPECT_TRUE(frozen_.load()) << "the new driver took the camera";
  const Json p = s.payload();
  EXPECT_EQ(p["driver_running"], true);
  EXPECT_EQ(p["driver_error"], nullptr);
  EXPECT_TRUE(s.stop_driver());
}

// A stop asked of a driver thread before its body began (a lost display, the exit hook, right
// after the start) is kept by the thread's own stop source: the run ends at once with nothing
// changed.
TEST_F(Supervision, AStopAskedBeforeTheRunBeginsEndsThatRun) {
  const std::vector<std::uint32_t> vanilla = code();
  Supervisor& s = start_gated_supervisor();
  EXPECT_EQ(post({{"action", "start"}})["driver_running"], true) << "held before its body";
  EXPECT_TRUE(s.request_stop());
  begin_.count_down();
  ASSERT_TRUE(eventually([&] { return !s.driver_alive(); }));
  EXPECT_FALSE(frozen_.load()) << "the run acted on the stop before it changed anything";
  EXPECT_EQ(code(), vanilla);
  EXPECT_EQ(s.payload()["driver_error"], nullptr);
}

// A Stop, or a stop request, with no driver thread alive asks nobody: the next start drives.
TEST_F(Supervision, AStopWithNoDriverAliveLeavesTheNextStartAlone) {
  Supervisor& s = start_gated_supervisor();
  begin_.count_down();
  EXPECT_TRUE(s.stop_driver());
  EXPECT_EQ(post({{"action", "stop"}})["driver_running"], false);
  EXPECT_FALSE(s.request_stop());
  EXPECT_EQ(post({{"action", "start"}})["driver_running"], true);
  EXPECT_TRUE(eventually([&] { return frozen_.load(); })) << "the run drives";
  EXPECT_TRUE(s.stop_driver());
}

// A stop is asked of one driver thread only: once that thread has ended, the next start drives
// until it is stopped itself.
TEST_F(Supervision, AStopEndsOnlyTheThreadItWasAskedOf) {
  const std::vector<std::uint32_t> vanilla = code();
  Supervisor& s = start_stubborn_supervisor();
  post({{"action", "start"}});
  ASSERT_TRUE(eventually([&] { return frozen_.load(); }));
  EXPECT_TRUE(s.request_stop());
  ASSERT_TRUE(eventually([&] { return !s.driver_alive(); }));
  EXPECT_EQ(code(), vanilla);
  frozen_.store(false);
  EXPECT_EQ(post({{"action", "start"}})["driver_running"], true);
  EXPECT_TRUE(eventually([&] { return frozen_.load(); })) << "the next run drives";
  EXPECT_TRUE(s.driver_alive()) << "until it is asked to stop";
  EXPECT_TRUE(s.stop_driver());
  EXPECT_EQ(code(), vanilla);
}

}  // namespace
