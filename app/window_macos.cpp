#include "window.h"

namespace hx::app {

// A WKWebView window needs Objective-C++; until that lands, a Chromium-family browser in app
// mode (or the default browser) shows the page.
NativeWindowResult run_native_window(const WindowSpec&, const std::function<void()>&) {
  return {NativeWindowResult::Kind::Unavailable, {}};
}

}  // namespace hx::app
