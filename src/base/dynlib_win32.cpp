/*
 * Wraps a Windows module handle whose single owner frees it on destruction or when another library
 * is moved in; a failed load leaves it null, and lookups then give nullptr.
 */
#include <windows.h>

#include "base/dynlib.h"

namespace hx::dynlib {

Library::Library(const std::string& name_or_path)
    : handle_(reinterpret_cast<void*>(LoadLibraryA(name_or_path.c_str()))) {}

Library::~Library() {
  if (handle_) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // The module held so far is released first, or its reference would leak.
    if (handle_) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void* Library::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

bool file_exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace hx::dynlib
