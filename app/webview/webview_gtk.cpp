// The native page window on Linux: WebKitGTK, built as a module of its own so that the
// launcher, the backend and the overlay never load the toolkit unless this window is shown.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "webview_module.h"

namespace {

struct LoopState {
  GtkWidget* window = nullptr;
  int (*interrupted)(void) = nullptr;
  bool timer_done = false;
};

gboolean close_on_interrupt(gpointer data) {
  auto* state = static_cast<LoopState*>(data);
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
  if (!gtk_init_check(nullptr, nullptr)) return HX_WEBVIEW_UNAVAILABLE;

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
  gtk_main();
  if (!state.timer_done) g_source_remove(timer);
  // Let the toolkit finish the destruction it queued before the process moves on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return HX_WEBVIEW_CLOSED;
}
