// The data folder's questions to a POSIX system (Linux, macOS).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/datadir.h"
#include "base/platform.h"

namespace hx::datadir {
namespace {

class PosixHost final : public Host {
 public:
  System system() const override {
#if defined(__APPLE__)
    return System::macos;
#else
    return System::xdg;
#endif
  }

  std::optional<std::filesystem::path> env_path(const char* name) const override {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::filesystem::path(v);
  }

  std::optional<std::filesystem::path> home() const override {
    return hx::app::platform::home_dir();
  }

  std::optional<std::filesystem::path> roaming_app_data() const override { return std::nullopt; }

  std::string probe_writable(const std::filesystem::path& dir) const override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + utf8(dir) + ": " + ec.message();
    const std::string probe = (dir / (".corvane-probe-" + std::to_string(::getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write in " + utf8(dir) + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
  }
};

}  // namespace

const Host& system_host() {
  static const PosixHost host;
  return host;
}

}  // namespace hx::datadir
