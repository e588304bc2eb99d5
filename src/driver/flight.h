// What every program that runs the camera driver does with the flight recorder, and what
// hx_replay needs to read a report back: a run's recorder with the decorators it records
// through, the release seen through the recording (its hook and serial requests go around the
// map's memory, so they are recorded as link requests of their own), the report assembled from
// the recording, the settings file, the driver's log, the version and the originals files, and
// those originals written back for a replay.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/rounds.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "input/input.h"
#include "maps/release.h"
#include "pine/client.h"
#include "record/recorder.h"
#include "record/replay.h"
#include "record/report.h"
#include "settings/store.h"

namespace hx::driver {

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

// One run's flight recorder, kept past the run so its report can still be written. Its memory
// is reserved when it is made, before the run. The recording and the run's facts may be read
// from any thread while the run records.
class Flight {
 public:
  explicit Flight(std::string release);
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  record::Recorder& recorder() { return recorder_; }
  // The game's serial as the run was told it; the report carries it. Any thread.
  void set_serial(std::string serial);
  // Keeps the originals files in `dir` as they are now: they decide the start warning and the
  // restores, so a report carries them as they were before the map read them. Called before
  // the run, and before the flight is shared with another thread.
  void keep_originals(const std::filesystem::path& dir);
  // The report of the run as it stands: the recording (the open frame included; empty before
  // the run's first frame boundary), the settings file, the console lines `log` still holds, the
  // version and the originals kept.
  record::Report report(const settings::Store& settings, const LogRing& log) const;
  // The same written to `path` in one step; ReportError(io) when it cannot be.
  void write(const std::filesystem::path& path, const settings::Store& settings,
             const LogRing& log) const;

 private:
  record::Recorder recorder_;
  std::string release_;
  std::vector<record::Attachment> originals_;
  mutable std::mutex serial_mu_;
  std::string serial_;  // guarded by serial_mu_
};

// A run's link memory, clock and input seen through a flight's recorder: `options` is set to
// run on the recording clock and to make its frame boundaries on the recorder, and the map is
// to be built over memory(), clock() and pacer(). Work the map runs beside the driver (File 2's pad
// copier) keeps a thread of its own, with each round's input recorded so that a replay runs the
// same rounds from the same inputs. All of it must outlive the run.
class RecordedRun {
 public:
  RecordedRun(Flight& flight, hx::Memory& memory, hx::Clock& clock, input::Input* input,
              RunOptions& options);
  RecordedRun(const RecordedRun&) = delete;
  RecordedRun& operator=(const RecordedRun&) = delete;

  hx::Memory& memory() { return memory_; }
  // The run's clock as it records; the map waits on it too.
  hx::Clock& clock() { return clock_; }
  hx::RoundPacer& pacer() { return pacer_; }
  // Null when the run reads no device.
  input::Input* input() { return input_ ? &*input_ : nullptr; }

 private:
  record::RecordingMemory memory_;
  record::RecordingClock clock_;
  std::optional<record::RecordingInput> input_;
  hx::ThreadPacer rounds_;
  record::RecordingPacer pacer_;
};

// A release whose hook and serial requests are recorded in a flight, which keeps the serial for
// its report.
class RecordedRelease final : public maps::Release {
 public:
  RecordedRelease(maps::Release& inner, Flight& flight) : inner_(inner), flight_(flight) {}
  const maps::ReleaseFacts& facts() const override { return inner_.facts(); }
  bool hook() override {
    return flight_.recorder().link(record::LinkOp::hook, [&] { return inner_.hook(); });
  }
  std::string game_id() override {
    std::string serial =
        flight_.recorder().link(record::LinkOp::game_id, [&] { return inner_.game_id(); });
    flight_.set_serial(serial);
    return serial;
  }
  maps::Roles roles() override { return inner_.roles(); }

 private:
  maps::Release& inner_;
  Flight& flight_;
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
// The file's bytes; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

}  // namespace hx::driver
