// "/api/report" against the simulated File 1 game: a report saved from the page while the
// camera runs, and one of the run after it stopped, land in the data folder under a new name and
// replay identical in hx_replay with no emulator; with nothing recorded yet, or a data folder
// that cannot be written, the route answers why and writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "child_process.h"
#include "eventually.h"
#include "f1_sim_fixture.h"
#include "net/socket.h"
#include "record/report.h"
#include "server.h"
#include "server_driver.h"
#include "sim/console.h"
#include "sim/f1.h"

namespace {

using hx::app::Json;

class ReportRoute : public f1test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    std::ofstream(dir() / "hx_settings.json") << R"({"cam_collision": true, "crosshair": false})";
    store().select_game("file1");
    overlay_ = hx::net::Datagram::bind("127.0.0.1", 0);
    releases_ = std::make_unique<hx::app::ReleaseMaps>(link(), store());
    backend_ = std::make_unique<hx::app::Backend>(store(), *telemetry_, devices_);
    backend_->set_release_maps(releases_.get());
    supervisor_ = std::make_unique<hx::app::Supervisor>(
        hx::app::camera_supervisor_config(store(), *telemetry_, devices_, *releases_,
                                          overlay_.port()),
        store(), *telemetry_);
    backend_->set_driver_supervisor(supervisor_.get());
    std::filesystem::create_directories(dir() / "web");
    server_ = std::make_unique<hx::app::ModServer>(*backend_, "127.0.0.1", 0, dir() / "web");
    loop_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    server_->stop();
    loop_.join();
    server_->close();
    backend_->set_driver_supervisor(nullptr);
    supervisor_.reset();
    SimTest::TearDown();
  }

  hx::test::HttpReply post_report(const std::string& extra_headers = "") {
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    return hx::test::send_raw(server_->port(),
                              "POST /api/report HTTP/1.1\r\nHost: " + host +
                                  "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 2\r\n" +
                                  extra_headers + "\r\n{}");
  }

  // The camera driven a while: the sim's camera source written frame after frame.
  void drive() {
    supervisor_->start_driver();
    ASSERT_TRUE(
        eventually([&] { return words_written_at(hx::sim::f1::kCamSrc).size() >= 60; }, 20.0));
  }

  std::set<std::filesystem::path> reports_in_folder() {
    std::set<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (e.path().extension() == hx::record::REPORT_EXTENSION) out.insert(e.path());
    }
    return out;
  }

  // The saved report's path, checked to be a new report in the data folder.
  std::filesystem::path saved(const hx::test::HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["ok"], true) << r.body;
    const std::filesystem::path path = std::filesystem::u8path(body["path"].get<std::string>());
    EXPECT_EQ(path.parent_path(), dir()) << path;
    EXPECT_EQ(path.extension(), hx::record::REPORT_EXTENSION) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return path;
  }

  hx::test::ChildResult replay(const std::filesystem::path& report) {
    return hx::test::run_child(hx::test::tool_path("hx_replay"), {report.string()},
                               hx::test::Capture::Both);
  }

  hx::net::Datagram overlay_;
  std::unique_ptr<hx::driver::Telemetry> telemetry_ = std::make_unique<hx::driver::Telemetry>();
  hx::input::SystemDevices devices_;
  std::unique_ptr<hx::app::ReleaseMaps> releases_;
  std::unique_ptr<hx::app::Backend> backend_;
  std::unique_ptr<hx::app::Supervisor> supervisor_;
  std::unique_ptr<hx::app::ModServer> server_;
  std::thread loop_;
};

TEST_F(ReportRoute, ReportsOfTheRunningAndTheStoppedRunReplayIdentical) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  drive();
  const std::filesystem::path running = saved(post_report());
  ASSERT_TRUE(supervisor_->stop_driver());
  const std::filesystem::path stopped = saved(post_report());
  EXPECT_NE(running, stopped) << "a second save keeps the first";

  const hx::record::Report report = hx::record::read_report(stopped);
  EXPECT_EQ(report.release, "file1");
  EXPECT_EQ(report.serial, hx::sim::release_info("file1").serial);
  ASSERT_NE(report.attachment("settings.json"), nullptr);
  EXPECT_NE(report.attachment("settings.json")->bytes.find("cam_collision"), std::string::npos);
  ASSERT_NE(report.attachment("driver.log"), nullptr);
  EXPECT_NE(report.attachment("driver.log")->bytes.find("camera handed back"), std::string::npos)
      << report.attachment("driver.log")->bytes;
  for (const auto& path : {running, stopped}) {
    const auto r = replay(path);
    EXPECT_EQ(r.exit_code, 0) << path << "\n" << r.output;
    EXPECT_NE(r.output.find("identical"), std::string::npos) << path << "\n" << r.output;
    EXPECT_NE(r.output.find("game serial " + report.serial), std::string::npos) << r.output;
  }
}

TEST_F(ReportRoute, NothingRecordedYetIsToldAndWritesNothing) {
  const auto r = post_report();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_NE(r.json()["error"].get<std::string>().find("nothing has been recorded yet"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(reports_in_folder().empty());
}

// The route is a write: a page of another origin may not make the backend write a file.
TEST_F(ReportRoute, AnotherOriginIsRefused) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  drive();
  const auto r = post_report("Origin: http://elsewhere.example\r\n");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_TRUE(reports_in_folder().empty());
  ASSERT_TRUE(supervisor_->stop_driver());
}

// A data folder through a regular file (which even root cannot write): the error says so, and
// the run's recording is kept, so the save goes through once the folder can be written.
TEST_F(ReportRoute, AFolderThatCannotBeWrittenIsToldAndTheRecordingIsKept) {
  hx::sim::Simulator sim(server().shared_console(), "file1");
  drive();
  ASSERT_TRUE(supervisor_->stop_driver());
  std::ofstream(dir() / "blocker") << "";
  store().set_base_dir(dir() / "blocker" / "data");
  const auto r = post_report();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_NE(r.json()["error"].get<std::string>().find("the report could not be saved"),
            std::string::npos)
      << r.body;
  store().set_base_dir(dir());
  const std::filesystem::path path = saved(post_report());
  EXPECT_EQ(replay(path).exit_code, 0);
}

// A run that ends with an error leaves a report of itself under one name, says where in the
// driver's log, and the report replays the failure as it happened.
TEST_F(ReportRoute, ARunThatFailsLeavesItsReportAndTheLogSaysWhere) {
  server().stop();
  link().pine().close();
  supervisor_->start_driver();
  ASSERT_TRUE(eventually([&] { return supervisor_->payload()["driver_error"].is_string(); }));
  const std::filesystem::path path =
      dir() / (std::string(hx::app::FAILED_RUN_REPORT) + std::string(hx::record::REPORT_EXTENSION));
  ASSERT_EQ(reports_in_folder(), std::set<std::filesystem::path>{path});
  bool told = false;
  for (std::uint64_t seq = telemetry_->log.first_seq(); seq < telemetry_->log.next_seq(); ++seq) {
    const auto line = telemetry_->log.at(seq);
    told = told || (line && line->view().find("a report of the failed run was written to " +
                                              path.string()) != std::string_view::npos);
  }
  EXPECT_TRUE(told) << "the log names the report";
  EXPECT_EQ(hx::record::read_report(path).release, "file1");
  const auto r = replay(path);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("the run ended with: " +
                          supervisor_->payload()["driver_error"].get<std::string>()),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("identical"), std::string::npos) << r.output;
}

}  // namespace
