// The boundary between the launcher and the optional web-view module (a shared library beside
// the executable that carries the toolkit). Plain C types only: the module is loaded at run
// time, and a machine without the toolkit simply has no loadable module.
#pragma once

#include <cstddef>

extern "C" {

struct HxWebViewSpec {
  const char* title;
  const char* url;
  int width, height, min_width, min_height;
  const char* icon;  // a PNG path, or "" for the toolkit's default
};

enum HxWebViewResult {
  HX_WEBVIEW_UNAVAILABLE = 0,
  HX_WEBVIEW_CLOSED = 1,
  HX_WEBVIEW_FAILED = 2,
  HX_WEBVIEW_DISPLAY_LOST = 3,  // the display went away; the window is gone with it
};

// Shows the window and runs its event loop until it is closed, its display goes away or
// `interrupted` answers non-zero. `on_open` runs once the window is up. On HX_WEBVIEW_FAILED the
// reason is written to `error` (at most error_size bytes, terminated).
typedef int (*HxWebViewRunFn)(const HxWebViewSpec* spec, void (*on_open)(void*), void* context,
                              int (*interrupted)(void), char* error, std::size_t error_size);

inline constexpr const char* HX_WEB_VIEW_ENTRY = "hx_webview_run";
}
