#include "camera_tool.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/datadir.h"
#include "driver/flight.h"
#include "driver/run.h"
#include "driver/stop_signals.h"
#include "driver/telemetry.h"
#include "driver/waking_clock.h"
#include "input/devices.h"
#include "maps/common.h"
#include "pine/link.h"
#include "record/report.h"
#include "settings/store.h"

namespace hx::cli {

namespace {

// Writes the report and says where it went; a report that cannot be written is told, and the
// run's own outcome stands.
void save_report(const std::filesystem::path& path, const hx::driver::Flight& flight,
                 const hx::settings::Store& settings, const hx::driver::Telemetry& telemetry) {
  try {
    flight.write(path, settings, telemetry.log);
    std::fprintf(stderr, "report written to %s\n", hx::datadir::utf8(path).c_str());
  } catch (const hx::record::ReportError& e) {
    std::fprintf(stderr, "[!] %s\n", e.what());
  }
}

}  // namespace

int run_camera_tool(const CameraTool& tool, int argc, char** argv) {
  bool force_debug = false;
  std::optional<std::filesystem::path> report_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (tool.takes_debug && arg == "--debug") {
      force_debug = true;
    } else if (arg == "--report" && i + 1 < argc) {
      report_path = std::filesystem::path(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s%s [--report FILE]\nunknown option: %s\n",
                   std::string(tool.name).c_str(), tool.takes_debug ? " [--debug]" : "", argv[i]);
      return 2;
    }
  }
  hx::settings::Store settings;
  // The engine's original words must be storable before the first one is changed.
  if (const std::string problem = settings.data_folder_problem(); !problem.empty()) {
    std::fprintf(stderr, "[!] the data folder %s cannot be written (%s); nothing was changed.\n",
                 hx::datadir::utf8(settings.base_dir()).c_str(), problem.c_str());
    return 1;
  }
  auto link = hx::pine::Link::from_environment();
  const auto telemetry = std::make_unique<hx::driver::Telemetry>();
  hx::input::SystemDevices devices;
  hx::driver::RunOptions options(settings, *telemetry, link);
  options.force_debug = force_debug;
  // Ctrl-C, SIGTERM, a console close and the display's loss stop the run through its token. A
  // console close waits for handed_back(): Windows ends the process once it returns.
  std::optional<hx::driver::StopSignals> stop_signals;
  try {
    stop_signals.emplace();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[!] cannot watch for Ctrl-C (%s); nothing was changed.\n", e.what());
    return 1;
  }
  options.stop = stop_signals->token();
  // The flight recorder is always on: a run that fails leaves a report of its own, and
  // --report keeps one of every run. Its memory is reserved here, before the run.
  hx::driver::Flight flight{std::string(tool.game)};
  hx::driver::WakingClock steady(options.stop);
  hx::driver::RecordedRun recorded(flight, link.memory(), steady, devices.input(), options);
  try {
    settings.select_game(tool.game);
    flight.keep_originals(settings.base_dir());
    const std::unique_ptr<hx::maps::Release> map =
        tool.make_map({link, [&settings] { return settings.base_dir(); }, &recorded.memory(),
                       &recorded.clock(), &recorded.pacer()});
    hx::driver::RecordedRelease game(*map, flight);
    hx::driver::run(game, recorded.input(), options);
    stop_signals->handed_back();
  } catch (const std::exception& e) {
    stop_signals->handed_back();  // the run hands back before its error comes out
    std::fprintf(stderr, "[!] %s\n", e.what());
    save_report(report_path ? *report_path
                            : settings.base_dir() / (std::string(tool.name) + "_failed" +
                                                     std::string(hx::record::REPORT_EXTENSION)),
                flight, settings, *telemetry);
    return 1;
  }
  if (report_path) save_report(*report_path, flight, settings, *telemetry);
  return 0;
}

}  // namespace hx::cli
