// What the camera tools and hx_replay share about a report: the release seen through the
// recording (its hook and serial requests go around the map's memory, so they are recorded as
// link requests of their own), the report's attachment names, and the originals files that
// decide the start warning and the restores, carried in the report as they were before the run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "maps/release.h"
#include "pine/client.h"
#include "record/recorder.h"
#include "record/replay.h"
#include "record/report.h"

namespace hx::driver {
struct Telemetry;
}
namespace hx::settings {
class Store;
}

namespace hx::cli {

inline constexpr std::string_view SETTINGS_ATTACHMENT = "settings.json";
inline constexpr std::string_view LOG_ATTACHMENT = "driver.log";
// An originals file attaches as this prefix and its file name.
inline constexpr std::string_view ORIGINALS_PREFIX = "originals/";

// The failures a run records by name: the standard ones and the PINE client's, so a link fault
// replays as the same fault.
inline record::ErrorTable error_table() {
  auto table = record::ErrorTable::standard();
  table.add<pine::PineError>("PineError");
  return table;
}

// A release whose hook and serial requests are recorded.
class RecordedRelease final : public maps::Release {
 public:
  RecordedRelease(maps::Release& inner, record::Recorder& recorder)
      : inner_(inner), rec_(recorder) {}
  const maps::ReleaseFacts& facts() const override { return inner_.facts(); }
  bool hook() override {
    return rec_.link(record::LinkOp::hook, [&] { return inner_.hook(); });
  }
  std::string game_id() override {
    return rec_.link(record::LinkOp::game_id, [&] { return inner_.game_id(); });
  }
  maps::Roles roles() override { return inner_.roles(); }

 private:
  maps::Release& inner_;
  record::Recorder& rec_;
};

// A release whose hook and serial requests are answered from a recording.
class ReplayedRelease final : public maps::Release {
 public:
  ReplayedRelease(maps::Release& inner, record::Replay& replay) : inner_(inner), replay_(replay) {}
  const maps::ReleaseFacts& facts() const override { return inner_.facts(); }
  bool hook() override { return record::replay_link<bool>(replay_, record::LinkOp::hook); }
  std::string game_id() override {
    return record::replay_link<std::string>(replay_, record::LinkOp::game_id);
  }
  maps::Roles roles() override { return inner_.roles(); }

 private:
  maps::Release& inner_;
  record::Replay& replay_;
};

// The originals files in `dir`, attached to `report`.
void attach_originals(const std::filesystem::path& dir, record::Report& report);
// The report's originals files written into `dir`.
void restore_originals(const record::Report& report, const std::filesystem::path& dir);
// The rest of a run's report, after the release and the originals: the recording as it stands,
// the program's version, the settings file and the driver's console lines.
void finish_report(record::Report& report, const record::Recorder& recorder,
                   const settings::Store& settings, const driver::Telemetry& telemetry);
// The file's bytes; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

}  // namespace hx::cli
