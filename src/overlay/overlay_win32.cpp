// The overlay window on Windows: a layered, click-through, never-activated, topmost tool window
// whose background colour is keyed out, so only the reticle's pixels show. The emulator is found
// by its process image name (pcsx2*.exe), window titles being the fallback; its render surface
// is its largest child window.
#include "overlay/overlay.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace hx::overlay {
namespace {

// Implements the overlay window and the emulator search with plain Win32 calls. The constructor
// creates a hidden window and keys out one colour; set_reticle stores the pixel runs and set_fill
// invalidates the window, so the actual drawing happens later, when pump dispatches WM_PAINT to
// window_proc and on to paint. The search side shares one field, target_: find_target sets it,
// target_alive clears it once the window is gone or hidden, and the other target queries read it.
// Nothing here locks, so creation, pumping and calls belong on one thread.
constexpr LONG_PTR OVERLAY_EX_STYLES =
    WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW;
constexpr const wchar_t* CLASS_NAME = L"hx-crosshair-overlay-class";

COLORREF colorref(Rgb c) { return RGB(c.r, c.g, c.b); }

// Converts in two passes: the first call only measures, the second fills. Passing the explicit
// length keeps a terminator out of the result.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Returns an empty string when the process cannot be opened or queried, which leaves the title as
// the only thing to match on.
std::string image_name_of(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring path(1024, L'\0');
  // In: the buffer's capacity. Out: the characters written without the terminator, which the
  // resize below relies on.
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
  CloseHandle(process);
  if (!ok) return {};
  path.resize(size);
  const auto slash = path.find_last_of(L"\\/");
  return narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

std::string title_of(HWND hwnd) {
  std::wstring title(512, L'\0');
  const int n = GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()));
  title.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return narrow(title);
}

// Negative extents are clamped before multiplying; otherwise a rectangle of -10 by -10 would count
// as an area of 100.
long area_of(const RECT& r) {
  return long(std::max<LONG>(r.right - r.left, 0)) * long(std::max<LONG>(r.bottom - r.top, 0));
}

class Win32OverlayWindow final : public OverlayWindow {
 public:
  Win32OverlayWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    key_brush_ = CreateSolidBrush(colorref(TRANSPARENT_KEY));
    outline_brush_ = CreateSolidBrush(colorref(OUTLINE_COLOR));
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Win32OverlayWindow::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = CLASS_NAME;
    wc.hbrBackground = key_brush_;
    RegisterClassW(&wc);
    // Without WS_VISIBLE the window starts hidden. The last argument hands `this` to window_proc
    // through WM_NCCREATE.
    hwnd_ = CreateWindowExW(OVERLAY_EX_STYLES | WS_EX_TOPMOST, CLASS_NAME, L"hx-crosshair-overlay",
                            WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, this);
    if (hwnd_ == nullptr) throw std::runtime_error("cannot create the overlay window");
    // A layered window stays invisible until its attributes are set. OUTLINE_COLOR must differ
    // from the key, or the outline would vanish too.
    SetLayeredWindowAttributes(hwnd_, colorref(TRANSPARENT_KEY), 0, LWA_COLORKEY);
  }

  ~Win32OverlayWindow() override {
    // The window goes first: messages sent during its destruction still reach window_proc, which
    // uses this object.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    for (HBRUSH b : {key_brush_, outline_brush_, fill_brush_}) {
      if (b != nullptr) DeleteObject(b);
    }
  }
  // A copy would free the same handles twice, and the window's user data points at this one
  // object.
  Win32OverlayWindow(const Win32OverlayWindow&) = delete;
  Win32OverlayWindow& operator=(const Win32OverlayWindow&) = delete;

  void set_reticle(const Reticle& reticle, Rgb fill) override {
    // The runs are copied, so the caller's reticle need not outlive the call.
    runs_ = reticle.runs;
    SetWindowPos(hwnd_, nullptr, 0, 0, reticle.side, reticle.side,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    set_fill(fill);
  }

  void set_fill(Rgb fill) override {
    // No device context keeps the old brush selected, since paint only lends it to FillRect, so it
    // can be deleted here.
    if (fill_brush_ != nullptr) DeleteObject(fill_brush_);
    fill_brush_ = CreateSolidBrush(colorref(fill));
    InvalidateRect(hwnd_, nullptr, TRUE);
  }

  void move_to(int x, int y) override {
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void show() override {
    ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    // Some shells drop extended styles when a window is shown: set them again.
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE,
                      GetWindowLongPtrW(hwnd_, GWL_EXSTYLE) | OVERLAY_EX_STYLES);
    // Topmost placement comes from SetWindowPos, not from writing the extended style, so it is
    // renewed on each show.
    SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }

  void hide() override { ShowWindow(hwnd_, SW_HIDE); }

  bool pump() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return false;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return true;
  }

  bool find_target(const std::vector<std::string>& title_hints, bool verbose) override {
    struct Search {
      std::vector<std::string> hints;
      HWND self = nullptr;
      MatchStrength strength = MatchStrength::NoMatch;
      long area = 0;
      HWND best = nullptr;
      std::string image, title;
    } search;
    search.hints = normalised_hints(title_hints);
    search.self = hwnd_;
    // EnumWindows runs the callback before it returns, so a pointer to the local `search` stays
    // valid. Returning TRUE continues the enumeration.
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto& s = *reinterpret_cast<Search*>(param);
          RECT r;
          if (hwnd == s.self || !IsWindowVisible(hwnd) || !GetWindowRect(hwnd, &r)) return TRUE;
          const long area = area_of(r);
          // A cheap test ahead of opening the process. A 100 by 100 window (10000) passes; 99 by
          // 101 (9999) does not.
          if (area < MIN_WINDOW_AREA) return TRUE;
          const std::string image = image_name_of(hwnd);
          const std::string title = title_of(hwnd);
          const MatchStrength m = match_window(image, title, s.hints);
          if (m == MatchStrength::NoMatch) return TRUE;
          // Compared left to right: strength, then area, then handle. A strong match of 10000
          // pixels beats a weak one of 2073600, and the handle makes ties independent of
          // enumeration order.
          const auto key = std::make_tuple(m, area, reinterpret_cast<std::uintptr_t>(hwnd));
          if (key > std::make_tuple(s.strength, s.area, reinterpret_cast<std::uintptr_t>(s.best))) {
            s.strength = m;
            s.area = area;
            s.best = hwnd;
            s.image = image;
            s.title = title;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    // Overwritten even when nothing matched, so a failed search drops the previous target.
    target_ = search.best;
    if (target_ != nullptr && verbose) {
      std::printf("[overlay] tracking hwnd=0x%llx exe=%s title=%s\n",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(target_)),
                  search.image.c_str(), quoted_title(search.title).c_str());
      std::fflush(stdout);
    }
    return target_ != nullptr;
  }

  bool target_alive() override {
    if (target_ != nullptr && IsWindow(target_) && IsWindowVisible(target_)) return true;
    target_ = nullptr;
    return false;
  }

  // Having no target counts as minimised.
  bool target_minimised() override { return target_ == nullptr || IsIconic(target_); }

  std::optional<Rect> target_render_rect() override {
    if (target_ == nullptr) return std::nullopt;
    struct Largest {
      long area = 0;
      RECT rect{};
    } largest;
    // Visits descendants at every depth, not just direct children. On equal areas the first one
    // found stays.
    EnumChildWindows(
        target_,
        [](HWND child, LPARAM param) -> BOOL {
          auto& l = *reinterpret_cast<Largest*>(param);
          RECT r;
          if (!IsWindowVisible(child) || !GetWindowRect(child, &r)) return TRUE;
          if (area_of(r) > l.area) {
            l.area = area_of(r);
            l.rect = r;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&largest));
    RECT r = largest.rect;
    // With no visible child of positive area, use the client area, and failing that the whole
    // window including its frame.
    if (largest.area <= 0) {
      RECT client;
      POINT origin{0, 0};
      if (GetClientRect(target_, &client) && client.right > 0 && client.bottom > 0 &&
          ClientToScreen(target_, &origin)) {
        // A client rectangle starts at 0,0, so right and bottom are its size. A 1280 by 720 client
        // at 100,50 gives 100,50,1380,770.
        r = {origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
      } else if (!GetWindowRect(target_, &r)) {
        return std::nullopt;
      }
    }
    return Rect{r.left, r.top, r.right, r.bottom};
  }

  // These metrics describe the primary monitor only, whose top-left corner is the origin.
  Rect screen() override {
    return {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE, hence the check under WM_PAINT.
    auto* self = reinterpret_cast<Win32OverlayWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_PAINT:
        if (self != nullptr) {
          self->paint(hwnd);
          return 0;
        }
        break;
      case WM_NCHITTEST:
        return HTTRANSPARENT;
      case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void paint(HWND hwnd) {
    PAINTSTRUCT ps;
    // BeginPaint also validates the dirty region; without it WM_PAINT would keep coming back.
    HDC dc = BeginPaint(hwnd, &ps);
    RECT all;
    GetClientRect(hwnd, &all);
    FillRect(dc, &all, key_brush_);
    for (const Run& run : runs_) {
      // Right and bottom are exclusive: x=2, y=1, length=3 gives 2,1,5,2, which covers pixels 2 to
      // 4 of row 1.
      RECT r{run.x, run.y, run.x + run.length, run.y + 1};
      FillRect(dc, &r, run.kind == Pixel::Fill ? fill_brush_ : outline_brush_);
    }
    EndPaint(hwnd, &ps);
  }

  HWND hwnd_ = nullptr;
  // Belongs to another process; it is only queried here, never destroyed.
  HWND target_ = nullptr;
  // fill_brush_ stays null until the first set_fill; runs_ is empty until set_reticle, which calls
  // set_fill, so paint does not need it earlier.
  HBRUSH key_brush_ = nullptr, outline_brush_ = nullptr, fill_brush_ = nullptr;
  std::vector<Run> runs_;
};

}  // namespace

std::unique_ptr<OverlayWindow> open_overlay_window() {
  return std::make_unique<Win32OverlayWindow>();
}

// Call this before any window is created, because awareness has to be settled by then.
void make_dpi_aware() {
  // Per-monitor v2 where the system has it (Windows 10 1703 and later), else system-wide.
  using SetContext = BOOL(WINAPI*)(HANDLE);
  // The function is looked up at run time, so the program still starts on systems whose user32
  // lacks it.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  auto set_context = user32 != nullptr
                         ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                               GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                         : nullptr;
  if (set_context != nullptr && set_context(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) {
    return;
  }
  // Reached both when the function is absent and when the call is refused.
  SetProcessDPIAware();
}

}  // namespace hx::overlay
