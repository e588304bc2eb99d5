// A native window showing the page, owned by this process (WebKitGTK on Linux). Where the
// platform has none, or it cannot open (no display), run_native_window() reports Unavailable
// and the launcher falls back to an app-mode browser.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace hx::app {

struct WindowSpec {
  std::string title;
  std::string url;
  int width = 480;
  int height = 680;
  int min_width = 420;
  int min_height = 520;
  std::filesystem::path icon;  // a PNG; empty or missing = the toolkit's default
};

struct NativeWindowResult {
  enum class Kind {
    Unavailable,  // no web view on this machine; nothing was shown
    Closed,       // the window was shown and is closed now
    Failed,       // opening or running it failed; `error` says why
    DisplayLost,  // the window's display went away (the session ended): the window is gone
  };
  Kind kind = Kind::Unavailable;
  std::string error;
};

// Shows the window and runs its event loop on the calling thread until the user closes it, its
// display goes away or an interrupt arrives (platform::interrupted()). `on_open` runs once the
// window is up.
NativeWindowResult run_native_window(const WindowSpec& spec, const std::function<void()>& on_open);

}  // namespace hx::app
