// POSIX file helpers (Linux, macOS).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/fs.h"

namespace hx::fs {

std::filesystem::path executable_dir() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // Non-zero means the path does not fit in buf; that case, like a failed canonical(), ends at the
  // current directory below.
  if (_NSGetExecutablePath(buf, &size) == 0) {
    std::error_code ec;
    auto p = std::filesystem::canonical(buf, ec);
    if (!ec) return p.parent_path();
  }
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.parent_path();
#endif
  return std::filesystem::current_path();
}

void atomic_write(const std::filesystem::path& path, std::string_view text) {
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp);
  auto fail = [&](const char* what) {
    // Saved first, since close() and unlink() may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + tmp);
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write() may take only part of the text: with 10 bytes left and 4 accepted, p moves on by 4
    // and the loop runs again with 6. An empty text skips the loop and leaves an empty file.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Has to come before the rename, otherwise the new name could reach the disk ahead of its
  // contents.
  if (::fsync(fd) != 0) fail("cannot flush");
  // fail() is not used from here on because it would close the descriptor a second time, and that
  // number might by then belong to a file another thread opened.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + path.string());
  }
  sync_folder(path.parent_path());
}

void sync_folder(const std::filesystem::path& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + name);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Taken before close() can change errno, and set to 0 on success because errno may still hold an
  // older failure.
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  // Some file systems (network mounts, a few FUSE ones) have no flush for a folder.
  if (err != 0 && err != EINVAL && err != ENOTSUP) {
    throw std::system_error(err, std::generic_category(), "cannot flush " + name);
  }
}

}  // namespace hx::fs
