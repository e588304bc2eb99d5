// Supervision of the driver thread and the overlay child against the console simulator: what
// "/api/driver" answers, when the overlay starts and how it is ended, the game-switch guard,
// the shutdown latch and the restart grace. The overlay is stood in for by a small shell
// script that records its arguments (the overlay itself has tests of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "driver/driver.h"
#include "f1_sim_fixture.h"
#include "maps/file1/map.h"
#include "net/socket.h"
#include "server_api.h"
#include "server_driver.h"

namespace {

// Polls until `done` holds; false when it never did within a generous failure bound.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

using hx::app::Json;
using hx::app::Supervisor;
using hx::app::SupervisorConfig;

// File 1's camera handler sites that the driver patches out while it runs.
constexpr std::uint32_t kCameraSites[] = {0x0058eaec, 0x0058eafc, 0x0058eb0c, 0x005a91e0};

class Supervision : public f1test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    hx::settings::select_game("file1");
    // The engine's instructions at the sites (any non-zero words tell patched from vanilla).
    std::uint32_t word = 0x27bdffe0;
    for (std::uint32_t a : kCameraSites) ram().write_u32(a, word++);
    overlay_ = dir() / "overlay.sh";
    write_overlay_script("");
    listener_ = hx::net::Datagram::bind("127.0.0.1", 0);
  }
  void TearDown() override {
    supervisor_.reset();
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
  void stubborn_body(const std::string&) {
    auto& map = hx::maps::f1::instance();
    if (!map.hook()) throw std::runtime_error(hx::driver::PINE_NOT_CONNECTED);
    map.freeze_camera(true);
    frozen_.store(true);
    while (!hx::driver::STOP_REQUESTED.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    while (hold_handback_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    map.freeze_camera(false);
  }

  // The real camera driver; with `stubborn`, a driver whose hand-back waits for the test.
  Supervisor& start_supervisor(bool stubborn = false) {
    SupervisorConfig c = hx::app::camera_supervisor_config(listener_.port());
    if (stubborn) c.body = [this](const std::string& game) { stubborn_body(game); };
    c.overlay_exe = overlay_;
    supervisor_ = std::make_unique<Supervisor>(std::move(c));
    return *supervisor_;
  }

  Json post(const Json& body) { return supervisor_->api_driver(body).body; }

  // How many "QUIT" datagrams arrive within `seconds` (the driver's own aim datagrams go to
  // the same port and are skipped).
  int quits_within(double seconds) {
    int quits = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (auto d = listener_.receive(0.05); d && *d == "QUIT") ++quits;
    }
    return quits;
  }

  std::vector<std::uint32_t> code() {
    std::vector<std::uint32_t> words;
    for (std::uint32_t a : kCameraSites) words.push_back(u32(a));
    return words;
  }

  std::string overlay_args() { return read_text(dir() / "overlay.args"); }

  std::filesystem::path overlay_;
  hx::net::Datagram listener_;
  std::unique_ptr<Supervisor> supervisor_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> hold_handback_{false};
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
  SupervisorConfig c = hx::app::camera_supervisor_config(listener_.port());
  c.body = [&name](const std::string&) {
    name.set_value(hx::app::platform::current_thread_name());
  };
  c.overlay_exe = overlay_;
  supervisor_ = std::make_unique<Supervisor>(std::move(c));
  supervisor_->start_driver();
  EXPECT_EQ(name.get_future().get(), hx::app::DRIVER_THREAD_NAME);
}

TEST_F(Supervision, StartWithTheEmulatorDownReportsItAndStartsNoOverlay) {
  server().stop();
  hx::pine::client().close();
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
  hx::settings::write_settings({{"crosshair_size", 5.9}, {"crosshair_color", "#00ff00"}});
  const std::vector<std::uint32_t> vanilla = code();
  start_supervisor();
  const Json started = post({{"action", "start"}});
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["driver_running"], true);
  EXPECT_EQ(started["driver_error"], nullptr);
  EXPECT_EQ(started["crosshair_running"], true);
  EXPECT_EQ(started["crosshair_error"], nullptr);
  EXPECT_NE(code(), vanilla) << "the camera code is patched while the driver runs";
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
  hx::settings::set_base_dir(dir() / "blocker" / "data");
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

  hx::settings::set_base_dir(dir());
  const Json again = post({{"action", "start"}});
  EXPECT_EQ(again["driver_running"], true) << again.dump();
  EXPECT_EQ(again["driver_error"], nullptr);
  EXPECT_NE(code(), vanilla);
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
  hx::settings::write_settings({{"crosshair", false}});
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
  hx::app::set_driver_supervisor(&s);
  post({{"action", "start"}});
  const hx::app::Reply r = hx::app::api_game({{"game", "file2"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "stop the driver before switching game");
  EXPECT_EQ(hx::settings::current_game(), "file1");
  post({{"action", "stop"}});
  EXPECT_EQ(hx::app::api_game({{"game", "file2"}}).status, 200);
  hx::app::set_driver_supervisor(nullptr);
  hx::settings::select_game("file1");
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
  EXPECT_TRUE(s.shutdown(8.0));
  EXPECT_EQ(code(), vanilla);
  const Json r = post({{"action", "start"}});
  EXPECT_EQ(r["driver_running"], false);
  EXPECT_EQ(r["driver_error"], "the launcher is shutting down");
}

TEST_F(Supervision, AStopThatTimesOutStaysRunningAndTheNextStartWaitsOrRefuses) {
  Supervisor& s = start_supervisor(true);
  post({{"action", "start"}});
  ASSERT_TRUE(eventually([&] { return frozen_.load(); }));
  hold_handback_.store(true);
  EXPECT_FALSE(s.stop_driver(0.05));
  EXPECT_EQ(s.payload()["driver_running"], true) << "still handing back";
  // Still ending after the grace: refused, and the old thread stays the recorded one.
  const Json refused = post({{"action", "start"}});
  EXPECT_EQ(refused["driver_running"], true);
  s.start_driver();
  EXPECT_EQ(s.payload()["driver_error"],
            "the previous driver is still stopping - try again in a moment");
  // Released during the grace: the start goes ahead.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hold_handback_.store(false);
  });
  s.start_driver();
  release.join();
  const Json p = s.payload();
  EXPECT_EQ(p["driver_running"], true);
  EXPECT_EQ(p["driver_error"], nullptr);
  EXPECT_TRUE(s.stop_driver());
}

}  // namespace
