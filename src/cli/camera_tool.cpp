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
#include "base/version.h"
#include "driver/run.h"
#include "driver/stop_signals.h"
#include "driver/telemetry.h"
#include "driver/waking_clock.h"
#include "input/devices.h"
#include "maps/common.h"
#include "pine/link.h"
#include "record/recorder.h"
#include "record/report.h"
#include "recorded.h"
#include "settings/store.h"

namespace hx::cli {

namespace {

// The driver's console lines the ring still holds, one a line.
std::string log_text(const hx::driver::LogRing& log) {
  std::string out;
  for (std::uint64_t seq = log.first_seq(); seq < log.next_seq(); ++seq) {
    if (const auto line = log.at(seq)) {
      out.append(line->view());
      out.push_back('\n');
    }
  }
  return out;
}

// Writes the report and says where it went; a report that cannot be written is told, and the
// run's own outcome stands.
void save_report(const std::filesystem::path& path, hx::record::Report report,
                 const hx::record::Recorder& recorder, const hx::settings::Store& settings,
                 const hx::driver::Telemetry& telemetry) {
  report.recording = recorder.snapshot();
  report.program_version = hx::VERSION;
  report.attachments.push_back(
      {std::string(SETTINGS_ATTACHMENT), file_text(settings.settings_path())});
  report.attachments.push_back({std::string(LOG_ATTACHMENT), log_text(telemetry.log)});
  try {
    hx::record::write_report(path, report);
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
  hx::record::Recorder recorder({}, error_table());
  hx::record::RecordingMemory memory(link.memory(), recorder);
  hx::driver::WakingClock steady(options.stop);
  hx::record::RecordingClock clock(steady, recorder);
  std::optional<hx::record::RecordingInput> input;
  if (devices.input() != nullptr) input.emplace(*devices.input(), recorder);
  options.clock = &clock;
  options.timeline = &recorder;
  hx::record::Report report;
  report.release = std::string(tool.game);
  try {
    settings.select_game(tool.game);
    // The originals decide the start warning and the restores: as they were before the map
    // read them.
    attach_originals(settings.base_dir(), report);
    const std::unique_ptr<hx::maps::Release> map =
        tool.make_map({link, [&settings] { return settings.base_dir(); }, &memory, &clock});
    RecordedRelease game(*map, recorder);
    hx::driver::run(game, input ? &*input : nullptr, options);
    stop_signals->handed_back();
  } catch (const std::exception& e) {
    stop_signals->handed_back();  // the run hands back before its error comes out
    std::fprintf(stderr, "[!] %s\n", e.what());
    save_report(report_path ? *report_path
                            : settings.base_dir() / (std::string(tool.name) + "_failed" +
                                                     std::string(hx::record::REPORT_EXTENSION)),
                report, recorder, settings, *telemetry);
    return 1;
  }
  if (report_path) save_report(*report_path, report, recorder, settings, *telemetry);
  return 0;
}

}  // namespace hx::cli
