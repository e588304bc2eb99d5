// A shared library loaded at run time by path or bare name, and its exported functions looked
// up by name. Platform code is in hx_dynlib_posix.cpp and hx_dynlib_win32.cpp.
#pragma once

#include <string>

namespace hx::dynlib {

class Library {
 public:
  Library() = default;
  // Loads `name_or_path`; an invalid library when it does not load.
  explicit Library(const std::string& name_or_path);
  ~Library();
  Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool valid() const { return handle_ != nullptr; }
  // The address of an exported symbol, nullptr when missing.
  void* symbol(const char* name) const;
  // The same, cast to a function pointer type; false when missing.
  template <typename Fn>
  bool bind(Fn& fn, const char* name) const {
    fn = reinterpret_cast<Fn>(symbol(name));
    return fn != nullptr;
  }

 private:
  void* handle_ = nullptr;
};

// Whether an absolute path names an existing file (candidate lists try such paths only then).
bool file_exists(const std::string& path);

}  // namespace hx::dynlib
