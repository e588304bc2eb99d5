// hx_replay: a report replayed with no emulator and no devices. The driver runs on the report's
// release against its recording: the link answers from it, the clock and the input come from
// it, and every request the driver makes is checked against the one recorded.
//   hx_replay FILE [--until N] [--log]
// Prints the frames replayed and "identical", or the first frame where the driver diverged with
// the request expected and the one made. Exit 0 when identical, 1 on a divergence, 2 for a
// report it cannot replay or an option it does not take.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/datadir.h"
#include "driver/flight.h"
#include "driver/run.h"
#include "driver/telemetry.h"
#include "maps/common.h"
#include "maps/file1/map.h"
#include "maps/file2/map.h"
#include "pine/link.h"
#include "record/replay.h"
#include "record/report.h"
#include "settings/store.h"

namespace {

int usage(const char* problem) {
  std::fprintf(stderr, "usage: hx_replay FILE [--until N] [--log]\n%s\n", problem);
  return 2;
}

// A scratch data folder for the replayed run's settings and originals, gone when the replay is.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("hx_replay_" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The replay's frame boundaries, ended after frame `until` when one is given.
class Until final : public hx::record::Timeline {
 public:
  Until(hx::record::Replay& replay, std::optional<std::uint64_t> until)
      : replay_(replay), until_(until) {}
  bool begin_frame(bool key) override {
    if (!replay_.divergence() && until_ && replay_.frames_replayed() >= *until_) {
      limited_ = true;
      return false;
    }
    return replay_.begin_frame(key);
  }
  // The limit was reached with no divergence before it: what the hand-back asks after it is
  // not the recording's, and is not compared.
  bool limited() const { return limited_; }
  bool stop_seen(bool asked) override { return replay_.stop_seen(asked); }
  std::optional<std::string_view> recorded_settings() override {
    return replay_.recorded_settings();
  }
  void settings_changed(std::string_view text) override { replay_.settings_changed(text); }

 private:
  hx::record::Replay& replay_;
  std::optional<std::uint64_t> until_;
  bool limited_ = false;
};

std::unique_ptr<hx::maps::Release> make_map(const std::string& release,
                                            const hx::maps::MapLink& link) {
  if (release == "file1") return std::make_unique<hx::maps::f1::File1Map>(link);
  if (release == "file2") return std::make_unique<hx::maps::f2::File2Map>(link);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> file;
  std::optional<std::uint64_t> until;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--log") {
      log = true;
    } else if (arg == "--until" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      if (ec != std::errc{} || end != n.data() + n.size()) return usage("--until takes a frame");
      until = value;
    } else if (!arg.starts_with("--") && !file) {
      file = std::filesystem::path(arg);
    } else {
      return usage(("unknown option: " + std::string(arg)).c_str());
    }
  }
  if (!file) return usage("no report named");

  hx::record::Report report;
  try {
    report = hx::record::read_report(*file);
  } catch (const hx::record::ReportError& e) {
    std::fprintf(stderr, "[!] %s: %s\n", hx::datadir::utf8(*file).c_str(), e.what());
    return 2;
  }
  std::printf("report of %s, game serial %s, recorded by version %s\n", report.release.c_str(),
              report.serial.empty() ? "(none given)" : report.serial.c_str(),
              report.program_version.c_str());
  std::optional<hx::record::Replay> replay;
  try {
    replay.emplace(report.recording, hx::record::ReplayOptions{0.0, hx::driver::error_table()});
  } catch (const hx::record::FormatError& e) {
    std::fprintf(stderr, "[!] %s: %s\n", hx::datadir::utf8(*file).c_str(), e.what());
    return 2;
  }

  ScratchFolder folder;
  hx::settings::Store settings;
  settings.set_base_dir(folder.path());
  settings.select_game(report.release);
  if (const auto* s = report.attachment(hx::driver::SETTINGS_ATTACHMENT); s && !s->bytes.empty()) {
    std::ofstream(settings.settings_path(), std::ios::binary) << s->bytes;
  }
  try {
    hx::driver::restore_originals(report, folder.path());
  } catch (const hx::record::ReportError& e) {
    std::fprintf(stderr, "[!] %s: %s\n", hx::datadir::utf8(*file).c_str(), e.what());
    return 2;
  }

  // Never connected: the replayed release answers the hook from the recording.
  hx::pine::Link link;
  hx::record::ReplayMemory memory(*replay);
  hx::record::ReplayClock clock(*replay);
  hx::record::ReplayInput input(*replay);
  // File 2's pad copier runs its recorded rounds at the frames they fell in, on this thread.
  hx::record::ReplayPacer rounds(*replay);
  const auto telemetry = std::make_unique<hx::driver::Telemetry>();
  std::ostringstream quiet;
  hx::driver::RunOptions options(settings, *telemetry, link);
  options.clock = &clock;
  options.out = log ? &std::cout : &quiet;
  Until timeline(*replay, until);
  options.timeline = &timeline;
  std::string failure;
  try {
    const auto map = make_map(
        report.release, {link, [&folder] { return folder.path(); }, &memory, &clock, &rounds});
    if (!map) {
      std::fprintf(stderr, "[!] %s: a report of an unknown release (%s)\n",
                   hx::datadir::utf8(*file).c_str(), report.release.c_str());
      return 2;
    }
    hx::driver::ReplayedRelease game(*map, *replay);
    hx::driver::run(game, &input, options);
  } catch (const std::exception& e) {
    failure = e.what();  // the recorded run's failure, replayed, or the divergence's
  }

  // The last frame's calls all made: a driver that stopped short of them has diverged too.
  if (!timeline.limited() && !replay->divergence()) replay->begin_frame();
  std::printf("frames replayed: %llu\n",
              static_cast<unsigned long long>(replay->frames_replayed()));
  if (timeline.limited()) {
    std::printf("identical up to frame %llu\n", static_cast<unsigned long long>(*until));
    return 0;
  }
  if (const auto d = replay->divergence()) {
    std::printf("diverged at %s\n", d->text().c_str());
    return 1;
  }
  if (!failure.empty()) std::printf("the run ended with: %s\n", failure.c_str());
  if (const std::string why = replay->end_reason(); !why.empty()) std::printf("%s\n", why.c_str());
  std::printf("identical\n");
  return 0;
}
