#include "window.h"

namespace hx::app {

// The system web view (WebView2) needs its SDK, which this tool chain does not carry; Edge in
// app mode gives the same chromeless window.
NativeWindowResult run_native_window(const WindowSpec&, const std::function<void()>&) {
  return {NativeWindowResult::Kind::Unavailable, {}};
}

}  // namespace hx::app
