// Windows file helpers.
#include <windows.h>

#include <system_error>
#include <vector>

#include "base/fs.h"

namespace hx::fs {

std::filesystem::path executable_dir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::filesystem::current_path();
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

void atomic_write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot write " + tmp.string());
  }
  auto fail = [&](const char* what) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            std::string(what) + " " + tmp.string());
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr)) fail("cannot write");
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h)) fail("cannot flush");
  CloseHandle(h);
  // A plain rename onto an existing file fails on Windows; this form replaces it.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "cannot replace " + path.string());
  }
}

void sync_folder(const std::filesystem::path& folder) {
  // Windows has no flush for a folder's entries: MOVEFILE_WRITE_THROUGH above makes the
  // rename itself durable. What is left is the same error as elsewhere for a missing folder.
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(L".") : folder;
  const DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    const DWORD err = attrs == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "cannot open " + name.string());
  }
}

}  // namespace hx::fs
