#include "driver/flight.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/version.h"

namespace hx::driver {

namespace {

// The maps keep the engine's original words in files named so.
bool is_originals_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with("hx_code_orig") && path.extension() == ".json";
}

// The driver's console lines the ring still holds, one a line.
std::string log_text(const LogRing& log) {
  std::string out;
  for (std::uint64_t seq = log.first_seq(); seq < log.next_seq(); ++seq) {
    if (const auto line = log.at(seq)) {
      out.append(line->view());
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace

// ---- a run's flight
// ------------------------------------------------------------------------------

Flight::Flight(std::string release) : recorder_({}, error_table()), release_(std::move(release)) {}

void Flight::keep_originals(const std::filesystem::path& dir) {
  record::Report kept;
  attach_originals(dir, kept);
  originals_ = std::move(kept.attachments);
}

void Flight::set_serial(std::string serial) {
  std::lock_guard lock(serial_mu_);
  serial_ = std::move(serial);
}

record::Report Flight::report(const settings::Store& settings, const LogRing& log) const {
  record::Report report;
  report.release = release_;
  {
    std::lock_guard lock(serial_mu_);
    report.serial = serial_;
  }
  report.program_version = hx::VERSION;
  report.recording = recorder_.snapshot();
  report.attachments = originals_;
  report.attachments.push_back(
      {std::string(SETTINGS_ATTACHMENT), file_text(settings.settings_path())});
  report.attachments.push_back({std::string(LOG_ATTACHMENT), log_text(log)});
  return report;
}

void Flight::write(const std::filesystem::path& path, const settings::Store& settings,
                   const LogRing& log) const {
  record::write_report(path, report(settings, log));
}

RecordedRun::RecordedRun(Flight& flight, hx::Memory& memory, hx::Clock& clock, input::Input* input,
                         RunOptions& options)
    : memory_(memory, flight.recorder()),
      clock_(clock, flight.recorder()),
      pacer_(rounds_, flight.recorder()) {
  if (input != nullptr) input_.emplace(*input, flight.recorder());
  options.clock = &clock_;
  options.timeline = &flight.recorder();
}

// ---- originals files
// -----------------------------------------------------------------------------

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void attach_originals(const std::filesystem::path& dir, record::Report& report) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || !is_originals_file(e.path())) continue;
    report.attachments.push_back(
        {std::string(ORIGINALS_PREFIX) + e.path().filename().string(), file_text(e.path())});
  }
}

void restore_originals(const record::Report& report, const std::filesystem::path& dir) {
  for (const auto& a : report.attachments) {
    if (!a.name.starts_with(ORIGINALS_PREFIX)) continue;
    const std::filesystem::path name(a.name.substr(ORIGINALS_PREFIX.size()));
    // A report is outside input: only a plain originals file name is written.
    if (name != name.filename() || !is_originals_file(name)) {
      throw record::ReportError(record::ReportError::Reason::corrupt,
                                "the report carries an originals file named " + a.name);
    }
    std::ofstream(dir / name, std::ios::binary) << a.bytes;
  }
}

}  // namespace hx::driver
