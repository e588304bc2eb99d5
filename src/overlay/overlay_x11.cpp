// The overlay window on X11: an override-redirect window (no window manager decorates, moves
// or focuses it) shaped to the reticle's pixels with XShape, with an empty input shape so every
// click falls through to the emulator below. The emulator is found by the process behind
// _NET_WM_PID (its /proc/PID/exe), titles being the fallback. The emulator's windows are
// watched for structure changes (moves, resizes, maps, new or destroyed children): its render
// area is asked of the server again only after one, so a tick while aiming costs no round trip.
#include "overlay/overlay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace hx::overlay {
namespace {

// Windows of other clients come and go at any moment; a request about one that vanished
// must not end the overlay (Xlib's default handler exits the process).
// Errors arrive late: only those of requests made since the last begin_requests() count.
bool g_x_error = false;
unsigned long g_first_serial = 0;
int remember_x_error(Display*, XErrorEvent* e) {
  if (e->serial >= g_first_serial) g_x_error = true;
  return 0;
}
void begin_requests(Display* d) {
  g_x_error = false;
  g_first_serial = NextRequest(d);
}

std::string image_name_of_pid(long pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  // A replaced executable reads as "... (deleted)"; the name is still the name.
  if (const auto d = path.rfind(" (deleted)"); d != std::string::npos && d + 10 == path.size()) {
    path.resize(d);
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class X11OverlayWindow final : public OverlayWindow {
 public:
  X11OverlayWindow() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("cannot open the X display");
    XSetErrorHandler(remember_x_error);
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(display_, &event_base, &error_base)) {
      XCloseDisplay(display_);
      throw std::runtime_error("the X server has no SHAPE extension");
    }
    root_ = DefaultRootWindow(display_);
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(display_, screen);
    window_ = XCreateWindow(display_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XStoreName(display_, window_, WINDOW_TITLE);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display_, window_, &hints);
    // Clicks pass through: no pixel of the window takes input.
    XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XSelectInput(display_, window_, ExposureMask);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    outline_pixel_ = pixel_of(OUTLINE_COLOR);
  }

  ~X11OverlayWindow() override {
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  X11OverlayWindow(const X11OverlayWindow&) = delete;
  X11OverlayWindow& operator=(const X11OverlayWindow&) = delete;

  void set_reticle(const Reticle& reticle, Rgb fill) override {
    outline_rects_.clear();
    fill_rects_.clear();
    for (const Run& run : reticle.runs) {
      XRectangle r{static_cast<short>(run.x), static_cast<short>(run.y),
                   static_cast<unsigned short>(run.length), 1};
      (run.kind == Pixel::Fill ? fill_rects_ : outline_rects_).push_back(r);
    }
    std::vector<XRectangle> visible = outline_rects_;
    visible.insert(visible.end(), fill_rects_.begin(), fill_rects_.end());
    XResizeWindow(display_, window_, static_cast<unsigned>(reticle.side),
                  static_cast<unsigned>(reticle.side));
    XShapeCombineRectangles(display_, window_, ShapeBounding, 0, 0, visible.data(),
                            static_cast<int>(visible.size()), ShapeSet, Unsorted);
    fill_pixel_ = pixel_of(fill);
    paint();
  }

  void set_fill(Rgb fill) override {
    fill_pixel_ = pixel_of(fill);
    paint();
  }

  void move_to(int x, int y) override {
    XMoveWindow(display_, window_, x, y);
    XFlush(display_);
  }

  void show() override {
    XMapRaised(display_, window_);
    paint();
  }

  void hide() override {
    mapped_ = false;
    XUnmapWindow(display_, window_);
    XFlush(display_);
  }

  bool pump() override {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.xany.window != window_) {
        // Something about the emulator's windows changed.
        target_stale_ = rect_stale_ = true;
      } else if (e.type == Expose && e.xexpose.count == 0) {
        paint();
      }
    }
    // Stay above windows that were raised since (override-redirect windows are not kept on
    // top by anyone else); once a second is soon enough.
    const auto now = std::chrono::steady_clock::now();
    if (mapped_ && now - last_raise_ >= std::chrono::seconds(1)) {
      XRaiseWindow(display_, window_);
      XFlush(display_);
      last_raise_ = now;
    }
    return true;
  }

  bool find_target(const std::vector<std::string>& title_hints, bool verbose) override {
    const std::vector<std::string> hints = normalised_hints(title_hints);
    struct Best {
      MatchStrength strength = MatchStrength::NoMatch;
      long area = 0;
      Window top = 0, client = 0;
      std::string image, title;
    } best;
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root_, &root_ret, &parent, &children, &count)) return false;
    for (unsigned i = 0; i < count; ++i) {
      const Window top = children[i];
      if (top == window_) continue;
      XWindowAttributes a;
      if (!attributes(top, a) || a.map_state != IsViewable) continue;
      const long area = long(std::max(a.width, 0)) * long(std::max(a.height, 0));
      if (area < MIN_WINDOW_AREA) continue;
      const Window client = client_of(top);
      const std::string image = image_of(client);
      const std::string title = title_of(client);
      const MatchStrength m = match_window(image, title, hints);
      if (m == MatchStrength::NoMatch) continue;
      if (std::tie(m, area, top) > std::tie(best.strength, best.area, best.top)) {
        best = {m, area, top, client, image, title};
      }
    }
    if (children != nullptr) XFree(children);
    if (best.strength == MatchStrength::NoMatch) return false;
    target_ = best.top;
    client_ = best.client;
    render_ = 0;
    target_viewable_ = true;  // only viewable windows match
    target_stale_ = false;
    rect_stale_ = true;
    watch(target_);
    watch(client_);
    if (verbose) {
      std::printf("[overlay] tracking hwnd=0x%lx exe=%s title=%s\n", best.top, best.image.c_str(),
                  quoted_title(best.title).c_str());
      std::fflush(stdout);
    }
    return true;
  }

  // Asked right before target_minimised() in the same tick: one request answers both, and
  // only after the window's structure changed.
  bool target_alive() override {
    if (target_ == 0) return false;
    if (!target_stale_) return true;
    XWindowAttributes a;
    if (attributes(target_, a)) {
      target_viewable_ = a.map_state == IsViewable;
      target_stale_ = false;
      return true;
    }
    target_ = client_ = render_ = 0;
    target_viewable_ = false;
    return false;
  }

  bool target_minimised() override { return target_ == 0 || !target_viewable_; }

  std::optional<Rect> target_render_rect() override {
    if (client_ == 0) return std::nullopt;
    if (!rect_stale_ && render_rect_) return render_rect_;
    // The render surface may be another child now: look it up again (this also watches every
    // window below the emulator's, so the next change is heard of).
    render_ = render_surface(client_);
    render_rect_ = screen_rect(render_);
    if (!render_rect_) {
      render_ = 0;
      render_rect_ = screen_rect(client_);
    }
    rect_stale_ = false;
    return render_rect_;
  }

  Rect screen() override {
    const int s = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s)};
  }

 private:
  bool attributes(Window w, XWindowAttributes& a) {
    begin_requests(display_);
    const Status ok = XGetWindowAttributes(display_, w, &a);
    return ok != 0 && !g_x_error;
  }

  unsigned long pixel_of(Rgb c) {
    XColor xc{};
    xc.red = static_cast<unsigned short>(c.r * 257);
    xc.green = static_cast<unsigned short>(c.g * 257);
    xc.blue = static_cast<unsigned short>(c.b * 257);
    xc.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &xc)) {
      return WhitePixel(display_, DefaultScreen(display_));
    }
    return xc.pixel;
  }

  void paint() {
    if (!outline_rects_.empty()) {
      XSetForeground(display_, gc_, outline_pixel_);
      XFillRectangles(display_, window_, gc_, outline_rects_.data(),
                      static_cast<int>(outline_rects_.size()));
    }
    if (!fill_rects_.empty()) {
      XSetForeground(display_, gc_, fill_pixel_);
      XFillRectangles(display_, window_, gc_, fill_rects_.data(),
                      static_cast<int>(fill_rects_.size()));
    }
    XWindowAttributes a;
    mapped_ = attributes(window_, a) && a.map_state == IsViewable;
    XFlush(display_);
  }

  std::optional<long> pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    begin_requests(display_);
    const int r = XGetWindowProperty(display_, w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type,
                                     &format, &items, &after, &data);
    std::optional<long> pid;
    if (r == Success && !g_x_error && data != nullptr && format == 32 && items == 1) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  // A window manager's frame holds the application's window one level down.
  Window client_of(Window top) {
    if (pid_of(top)) return top;
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = top;
    if (XQueryTree(display_, top, &root_ret, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        if (pid_of(children[i])) {
          found = children[i];
          break;
        }
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  }

  std::string image_of(Window client) {
    const std::optional<long> pid = pid_of(client);
    return pid ? image_name_of_pid(*pid) : std::string();
  }

  std::string title_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    begin_requests(display_);
    if (XGetWindowProperty(display_, w, net_wm_name_, 0, 1024, False, utf8_, &type, &format, &items,
                           &after, &data) == Success &&
        !g_x_error && data != nullptr && format == 8) {
      title.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    if (!title.empty()) return title;
    char* name = nullptr;
    begin_requests(display_);
    if (XFetchName(display_, w, &name) && !g_x_error && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
    return title;
  }

  std::optional<Rect> screen_rect(Window w) {
    XWindowAttributes a;
    if (w == 0 || !attributes(w, a) || a.width <= 0 || a.height <= 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    begin_requests(display_);
    if (!XTranslateCoordinates(display_, w, root_, 0, 0, &x, &y, &child) || g_x_error) {
      return std::nullopt;
    }
    return Rect{x, y, x + a.width, y + a.height};
  }

  // Structure changes of `w` and of its children reach pump() as events from now on.
  void watch(Window w) { XSelectInput(display_, w, StructureNotifyMask | SubstructureNotifyMask); }

  // The largest viewable descendant (the first of equals), which leaves out menu and tool bars.
  Window render_surface(Window top) {
    Window best = 0;
    long best_area = 0;
    visit_descendants(top, [&](Window w) {
      watch(w);
      XWindowAttributes a;
      if (!attributes(w, a) || a.map_state != IsViewable) return;
      const long area = long(a.width) * long(a.height);
      if (area > best_area) {
        best = w;
        best_area = area;
      }
    });
    return best;
  }

  template <typename F>
  void visit_descendants(Window w, F&& f) {
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    begin_requests(display_);
    if (!XQueryTree(display_, w, &root_ret, &parent, &children, &count) || g_x_error) return;
    std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    for (Window c : list) {
      f(c);
      visit_descendants(c, f);
    }
  }

  Display* display_ = nullptr;
  Window root_ = 0;
  Window window_ = 0;
  GC gc_{};
  Atom net_wm_pid_ = 0, net_wm_name_ = 0, utf8_ = 0;
  unsigned long outline_pixel_ = 0, fill_pixel_ = 0;
  std::vector<XRectangle> outline_rects_, fill_rects_;
  bool mapped_ = false;
  Window target_ = 0, client_ = 0, render_ = 0;
  std::chrono::steady_clock::time_point last_raise_{};
  bool target_viewable_ = false;
  // Set by any event about the emulator's windows: whether it is still there and shown, and
  // where its render area is, are asked of the server again.
  bool target_stale_ = true, rect_stale_ = true;
  std::optional<Rect> render_rect_;
};

}  // namespace

std::unique_ptr<OverlayWindow> open_overlay_window() {
  return std::make_unique<X11OverlayWindow>();
}

// X11 coordinates are physical pixels already.
void make_dpi_aware() {}

}  // namespace hx::overlay
