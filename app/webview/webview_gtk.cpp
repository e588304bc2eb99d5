// The native page window on Linux: WebKitGTK, built as a module of its own so that the
// launcher, the backend and the overlay never load the toolkit unless this window is shown.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cstdio>

#include "webview_module.h"

namespace {

// Set once the toolkit's connection to its display is gone: from then on nothing may be asked
// of that display, so the window is left as it is to the process end.
std::atomic<bool> g_display_lost{false};

#ifdef GDK_WINDOWING_X11
// GDK answers the loss of its X server with _exit(), which skips every exit hook: the camera
// driver running beside this window would never give the engine its code back. On GDK's own
// connection the loss is recorded instead and the window's loop ends, so the launcher shuts
// down as when the window is closed. Xlib has one I/O error handler for the whole process and
// GDK replaces it when it opens its display: every other connection goes on to the handler
// that was there before GDK's (the desktop input's, when its connection came first; one that
// comes later chains to this handler in turn).
std::atomic<Display*> g_toolkit_display{nullptr};
std::atomic<XIOErrorHandler> g_before_toolkit{nullptr};

int on_io_error(Display* dpy) {
  if (dpy == g_toolkit_display.load()) return 0;
  const XIOErrorHandler before = g_before_toolkit.load();
  return before != nullptr ? before(dpy) : 0;
}

void quit_loop_for_lost_display() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Runs in place of Xlib's exit, on the thread whose call found the loss (the window's own
// thread, inside the toolkit). Every later call on the connection fails at once.
void on_toolkit_display_lost(Display* dpy, void*) {
  g_display_lost.store(true);
  // The connection's lock that Xlib takes for the exit that now does not come.
  XUnlockDisplay(dpy);
  if (g_main_context_is_owner(g_main_context_default())) quit_loop_for_lost_display();
}

bool open_toolkit() {
  g_before_toolkit.store(XSetIOErrorHandler(on_io_error));
  if (!gtk_init_check(nullptr, nullptr)) return false;
  XSetIOErrorHandler(on_io_error);
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    g_toolkit_display.store(xdisplay);
    XSetIOErrorExitHandler(xdisplay, on_toolkit_display_lost, nullptr);
  }
  return true;
}
#else
void quit_loop_for_lost_display() {}
bool open_toolkit() { return gtk_init_check(nullptr, nullptr); }
#endif

// The toolkit opens its display once per process; so are the handlers above installed.
bool toolkit_ready() {
  static const bool ready = open_toolkit();
  return ready;
}

struct LoopState {
  GtkWidget* window = nullptr;
  int (*interrupted)(void) = nullptr;
  bool timer_done = false;
};

gboolean close_on_interrupt(gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  if (g_display_lost.load()) {
    // Found out on a thread other than the window's, which cannot end the loop itself.
    state->timer_done = true;
    quit_loop_for_lost_display();
    return G_SOURCE_REMOVE;
  }
  if (!state->interrupted()) return G_SOURCE_CONTINUE;
  state->timer_done = true;
  gtk_widget_destroy(state->window);
  return G_SOURCE_REMOVE;
}

void quit_loop(GtkWidget*, gpointer) { gtk_main_quit(); }

int fail(char* error, std::size_t size, const char* text) {
  std::snprintf(error, size, "%s", text);
  return HX_WEBVIEW_FAILED;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int hx_webview_run(
    const HxWebViewSpec* spec, void (*on_open)(void*), void* context, int (*interrupted)(void),
    char* error, std::size_t error_size) {
  // No display (a console session, a test run): silently not available.
  if (!toolkit_ready()) return HX_WEBVIEW_UNAVAILABLE;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return fail(error, error_size, "cannot create a window");
  gtk_window_set_title(GTK_WINDOW(window), spec->title);
  gtk_window_set_default_size(GTK_WINDOW(window), spec->width, spec->height);
  GdkGeometry hints{};
  hints.min_width = spec->min_width;
  hints.min_height = spec->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (spec->icon != nullptr && *spec->icon != '\0') {
    GError* err = nullptr;
    // A missing icon only costs the taskbar picture.
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), spec->icon, &err)) g_clear_error(&err);
  }

  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return fail(error, error_size, "cannot create a web view");
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec->url);

  g_signal_connect(window, "destroy", G_CALLBACK(quit_loop), nullptr);
  LoopState state{window, interrupted, false};
  const guint timer = g_timeout_add(100, close_on_interrupt, &state);
  gtk_widget_show_all(window);
  on_open(context);
  if (!g_display_lost.load()) gtk_main();
  if (!state.timer_done) g_source_remove(timer);
  if (g_display_lost.load()) return HX_WEBVIEW_DISPLAY_LOST;
  // Let the toolkit finish the destruction it queued before the process moves on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return HX_WEBVIEW_CLOSED;
}
