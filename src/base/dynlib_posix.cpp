#include <dlfcn.h>
#include <sys/stat.h>

#include "base/dynlib.h"

namespace hx::dynlib {

// RTLD_NODELETE: a system library may leave threads, handlers or allocations behind once its
// last handle closes (SDL2's joystick and dbus threads); its code stays mapped for them.
Library::Library(const std::string& name_or_path)
    : handle_(dlopen(name_or_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace hx::dynlib
