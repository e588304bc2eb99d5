// The desktop on macOS through CoreGraphics and CoreFoundation, both loaded at run time from
// their framework paths, so this file needs no Apple header: the few types and entry points it
// uses are declared here. Key and button state from the combined event-source state, mouse
// deltas from CGGetLastMouseDelta when the event source counted a new mouse event (the call
// answers the last event's delta again until the next one), the front window from the on-screen
// window list, and capture by decoupling the pointer from the mouse and hiding it.
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "input/devices.h"

namespace hx::input {
namespace {

using CFTypeRef = const void*;
using CFIndex = long;
using CGError = std::int32_t;

constexpr std::int32_t COMBINED_SESSION_STATE = 0;
constexpr std::uint32_t ON_SCREEN_WITHOUT_DESKTOP = 0x11;
constexpr std::uint32_t UTF8_ENCODING = 0x08000100;
constexpr int CF_NUMBER_SINT64 = 4;
constexpr long ANONYMOUS_PID = 38183;
// Mouse moved, and dragged with the left, right or another button held.
constexpr std::array<std::uint32_t, 4> MOUSE_MOTION_EVENTS = {5, 6, 7, 27};

struct Api {
  bool (*EventSourceKeyState)(std::int32_t, std::uint16_t) = nullptr;
  bool (*EventSourceButtonState)(std::int32_t, std::uint32_t) = nullptr;
  CFTypeRef (*WindowListCopyWindowInfo)(std::uint32_t, std::uint32_t) = nullptr;
  void (*GetLastMouseDelta)(std::int32_t*, std::int32_t*) = nullptr;
  std::uint32_t (*EventSourceCounterForEventType)(std::int32_t, std::uint32_t) = nullptr;
  CGError (*DisplayHideCursor)(std::uint32_t) = nullptr;
  CGError (*DisplayShowCursor)(std::uint32_t) = nullptr;
  CGError (*AssociateMouseAndMouseCursorPosition)(std::uint32_t) = nullptr;
  CFIndex (*ArrayGetCount)(CFTypeRef) = nullptr;
  CFTypeRef (*ArrayGetValueAtIndex)(CFTypeRef, CFIndex) = nullptr;
  CFTypeRef (*DictionaryGetValue)(CFTypeRef, CFTypeRef) = nullptr;
  CFTypeRef (*StringCreateWithCString)(CFTypeRef, const char*, std::uint32_t) = nullptr;
  std::uint8_t (*StringGetCString)(CFTypeRef, char*, CFIndex, std::uint32_t) = nullptr;
  std::uint8_t (*NumberGetValue)(CFTypeRef, int, void*) = nullptr;
  void (*Release)(CFTypeRef) = nullptr;
};

template <typename Fn>
bool bind(void* lib, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  return fn != nullptr;
}

struct LibraryCloser {
  void operator()(void* lib) const {
    if (lib) dlclose(lib);
  }
};
using LibraryPtr = std::unique_ptr<void, LibraryCloser>;

// Releases a CoreFoundation object when it goes out of scope.
class CfOwned {
 public:
  CfOwned(const Api& api, CFTypeRef ref) : api_(api), ref_(ref) {}
  ~CfOwned() {
    if (ref_) api_.Release(ref_);
  }
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;
  CFTypeRef get() const { return ref_; }

 private:
  const Api& api_;
  CFTypeRef ref_;
};

class MacDesktop final : public Desktop {
 public:
  MacDesktop(LibraryPtr cg, LibraryPtr cf, const Api& api)
      : cg_(std::move(cg)), cf_(std::move(cf)), api_(api), motion_events_(motion_events()) {}
  ~MacDesktop() override { release_pointer(); }

  bool key_down(int vk) override {
    if (const MouseButtonRow* mb = mouse_button_row(vk)) {
      return api_.EventSourceButtonState(COMBINED_SESSION_STATE, mb->mac_button);
    }
    const KeyRow* row = key_row(vk);
    return row && api_.EventSourceKeyState(COMBINED_SESSION_STATE, row->mac);
  }

  bool emulator_in_front() override { return front_emulator_pid() != 0; }

  // The last movement, once: only when a mouse event came since the previous drain.
  RawCounts drain() override {
    const std::uint32_t events = motion_events();
    if (events == motion_events_) return {};
    motion_events_ = events;
    std::int32_t dx = 0, dy = 0;
    api_.GetLastMouseDelta(&dx, &dy);
    return RawCounts{dx, dy, 0};
  }

  bool capture_pointer() override {
    if (!emulator_in_front()) return false;
    api_.AssociateMouseAndMouseCursorPosition(0);
    api_.DisplayHideCursor(0);
    clipped_ = hidden_ = true;
    return true;
  }

  void release_pointer() override {
    if (clipped_) {
      api_.AssociateMouseAndMouseCursorPosition(1);
      clipped_ = false;
    }
    if (hidden_) {
      api_.DisplayShowCursor(0);
      hidden_ = false;
    }
  }

  bool restore_cursor() override {
    clipped_ = hidden_ = false;
    const bool associated = api_.AssociateMouseAndMouseCursorPosition(1) == 0;
    const bool shown = api_.DisplayShowCursor(0) == 0;
    return associated && shown;
  }

 private:
  // Mouse motion events since the session began (the count wraps, which only compares).
  std::uint32_t motion_events() {
    std::uint32_t sum = 0;
    for (std::uint32_t type : MOUSE_MOTION_EVENTS) {
      sum += api_.EventSourceCounterForEventType(COMBINED_SESSION_STATE, type);
    }
    return sum;
  }

  std::string text_of(CFTypeRef dict, const char* key) {
    CfOwned name(api_, api_.StringCreateWithCString(nullptr, key, UTF8_ENCODING));
    if (!name.get()) return {};
    CFTypeRef value = api_.DictionaryGetValue(dict, name.get());
    std::array<char, 256> buf{};
    if (!value || !api_.StringGetCString(value, buf.data(), buf.size(), UTF8_ENCODING)) return {};
    return std::string(buf.data());
  }

  std::optional<long> number_of(CFTypeRef dict, const char* key) {
    CfOwned name(api_, api_.StringCreateWithCString(nullptr, key, UTF8_ENCODING));
    if (!name.get()) return std::nullopt;
    CFTypeRef value = api_.DictionaryGetValue(dict, name.get());
    std::int64_t n = 0;
    if (!value || !api_.NumberGetValue(value, CF_NUMBER_SINT64, &n)) return std::nullopt;
    return static_cast<long>(n);
  }

  // The process id of the emulator when its window is the front one (38183 when the id reads
  // 0), else 0. Only the first window of layer 0 is looked at.
  long front_emulator_pid() {
    CfOwned list(api_, api_.WindowListCopyWindowInfo(ON_SCREEN_WITHOUT_DESKTOP, 0));
    if (!list.get()) return 0;
    const CFIndex count = api_.ArrayGetCount(list.get());
    for (CFIndex i = 0; i < count; ++i) {
      CFTypeRef window = api_.ArrayGetValueAtIndex(list.get(), i);
      if (!window || number_of(window, "kCGWindowLayer").value_or(-1) != 0) continue;
      if (!is_pcsx2_image(text_of(window, "kCGWindowOwnerName")) &&
          !is_pcsx2_title(text_of(window, "kCGWindowName"))) {
        return 0;
      }
      const long pid = number_of(window, "kCGWindowOwnerPID").value_or(0);
      return pid != 0 ? pid : ANONYMOUS_PID;
    }
    return 0;
  }

  LibraryPtr cg_;
  LibraryPtr cf_;
  Api api_;
  std::uint32_t motion_events_ = 0;
  bool clipped_ = false;
  bool hidden_ = false;
};

bool bind_all(void* cg, void* cf, Api& a) {
  return bind(cg, a.EventSourceKeyState, "CGEventSourceKeyState") &&
         bind(cg, a.EventSourceButtonState, "CGEventSourceButtonState") &&
         bind(cg, a.WindowListCopyWindowInfo, "CGWindowListCopyWindowInfo") &&
         bind(cg, a.GetLastMouseDelta, "CGGetLastMouseDelta") &&
         bind(cg, a.EventSourceCounterForEventType, "CGEventSourceCounterForEventType") &&
         bind(cg, a.DisplayHideCursor, "CGDisplayHideCursor") &&
         bind(cg, a.DisplayShowCursor, "CGDisplayShowCursor") &&
         bind(cg, a.AssociateMouseAndMouseCursorPosition,
              "CGAssociateMouseAndMouseCursorPosition") &&
         bind(cf, a.ArrayGetCount, "CFArrayGetCount") &&
         bind(cf, a.ArrayGetValueAtIndex, "CFArrayGetValueAtIndex") &&
         bind(cf, a.DictionaryGetValue, "CFDictionaryGetValue") &&
         bind(cf, a.StringCreateWithCString, "CFStringCreateWithCString") &&
         bind(cf, a.StringGetCString, "CFStringGetCString") &&
         bind(cf, a.NumberGetValue, "CFNumberGetValue") && bind(cf, a.Release, "CFRelease");
}

}  // namespace

std::unique_ptr<Desktop> make_macos_desktop(const std::string& coregraphics_path,
                                            const std::string& corefoundation_path) {
  LibraryPtr cg(dlopen(coregraphics_path.c_str(), RTLD_NOW | RTLD_LOCAL));
  LibraryPtr cf(dlopen(corefoundation_path.c_str(), RTLD_NOW | RTLD_LOCAL));
  Api api;
  if (!cg || !cf || !bind_all(cg.get(), cf.get(), api)) return std::make_unique<NeutralDesktop>();
  return std::make_unique<MacDesktop>(std::move(cg), std::move(cf), api);
}

#ifdef __APPLE__
std::unique_ptr<Desktop> make_platform_desktop() {
  return make_macos_desktop("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
                            "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
}

std::unique_ptr<PadSource> make_platform_pads() {
  return make_sdl_pads({"/Library/Frameworks/SDL2.framework/SDL2",
                        "/opt/homebrew/lib/libSDL2.dylib", "/usr/local/lib/libSDL2.dylib",
                        "libSDL2.dylib"});
}
#endif

}  // namespace hx::input
