#include "window.h"

#if defined(HX_HAVE_WEBKITGTK)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform.h"
#endif

namespace hx::app {

#if defined(HX_HAVE_WEBKITGTK)
namespace {

struct LoopState {
  GtkWidget* window = nullptr;
  bool timer_done = false;
};

gboolean close_on_interrupt(gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  if (!platform::interrupted()) return G_SOURCE_CONTINUE;
  state->timer_done = true;
  gtk_widget_destroy(state->window);
  return G_SOURCE_REMOVE;
}

void quit_loop(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

NativeWindowResult run_native_window(const WindowSpec& spec, const std::function<void()>& on_open) {
  // No display (a console session, a test run): silently not available.
  if (!gtk_init_check(nullptr, nullptr)) return {NativeWindowResult::Kind::Unavailable, {}};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return {NativeWindowResult::Kind::Failed, "cannot create a window"};
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!spec.icon.empty()) {
    GError* error = nullptr;
    // A missing icon only costs the taskbar picture.
    if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), spec.icon.c_str(), &error)) {
      g_clear_error(&error);
    }
  }

  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return {NativeWindowResult::Kind::Failed, "cannot create a web view"};
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());

  g_signal_connect(window, "destroy", G_CALLBACK(quit_loop), nullptr);
  LoopState state{window, false};
  const guint timer = g_timeout_add(100, close_on_interrupt, &state);
  gtk_widget_show_all(window);
  on_open();
  gtk_main();
  if (!state.timer_done) g_source_remove(timer);
  // Let the toolkit finish the destruction it queued before the process moves on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return {NativeWindowResult::Kind::Closed, {}};
}

#else

// Built without WebKitGTK: the app-mode browser takes over.
NativeWindowResult run_native_window(const WindowSpec&, const std::function<void()>&) {
  return {NativeWindowResult::Kind::Unavailable, {}};
}

#endif

}  // namespace hx::app
