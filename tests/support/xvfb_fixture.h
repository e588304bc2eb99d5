// A private X server for tests that need one (Xvfb on a display number nobody holds), with
// helpers to read the screen's pixels and find windows. DISPLAY points at it while it lives,
// so child processes started meanwhile draw there.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/platform.h"
#include "child_process.h"
#include "eventually.h"

namespace hx::test {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Color& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return os << buf;
}

class Xvfb {
 public:
  Xvfb(int width = 800, int height = 600) {
    for (int n = 140 + static_cast<int>(::getpid() % 300); n < 1000; n += 7) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      const std::string name = ":" + std::to_string(n);
      server_ = hx::platform::ChildProcess::spawn(
          "Xvfb",
          {name, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
           "-nolisten", "tcp"});
      if (eventually([&] {
            return (display_ = XOpenDisplay(name.c_str())) != nullptr || !server_.running();
          }) &&
          display_ != nullptr) {
        name_ = name;
        env_ = std::make_unique<ScopedEnv>("DISPLAY", name);
        return;
      }
      server_.kill();
      server_.wait(std::chrono::seconds(5));
    }
    throw std::runtime_error("no Xvfb display could be started");
  }
  ~Xvfb() {
    if (display_ != nullptr) XCloseDisplay(display_);
    server_.terminate();
    if (!server_.wait(std::chrono::seconds(5))) server_.kill();
    server_.wait(std::chrono::seconds(5));
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  Display* display() const { return display_; }
  // The display's name, as DISPLAY gives it (":141").
  const std::string& name() const { return name_; }

  Color pixel(int x, int y) const {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<std::uint8_t>((p >> 16) & 0xff), static_cast<std::uint8_t>((p >> 8) & 0xff),
            static_cast<std::uint8_t>(p & 0xff)};
  }

  // A top-level window by its name, or 0.
  Window find_window(const std::string& name) const {
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_ret, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && found == 0; ++i) {
        char* title = nullptr;
        if (XFetchName(display_, children[i], &title) && title != nullptr && name == title) {
          found = children[i];
        }
        if (title != nullptr) XFree(title);
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  }

 private:
  hx::platform::ChildProcess server_;
  Display* display_ = nullptr;
  std::string name_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace hx::test
