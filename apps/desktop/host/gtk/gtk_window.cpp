// The window "main": building it with its page, its events for the owner's
// handler and the page, and the shell's window operations.
#include <gtk/gtk.h>

#include <algorithm>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"

namespace zavo::shell {

namespace {

using Impl = GtkShell::Impl;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->raise(WindowEvent::CloseRequested)) return TRUE;  // kept open
  impl->post_destroy();
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->sent_resize = false;
  impl->raise(WindowEvent::Destroyed);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->raise(WindowEvent::Moved);
  impl->raise(WindowEvent::Resized);
  impl->report_size();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) {
    impl->raise(WindowEvent::Resized);
    impl->report_size();
  }
  if (e->changed_mask & GDK_WINDOW_STATE_FOCUSED)
    impl->raise(e->new_window_state & GDK_WINDOW_STATE_FOCUSED ? WindowEvent::Focused : WindowEvent::Unfocused);
  return FALSE;
}

}  // namespace

bool GtkShell::Impl::raise(WindowEvent e) { return event_handler ? event_handler(e) : false; }

void GtkShell::Impl::post_destroy() {
  // Destroyed after the event that asked for it has been handled.
  queue->post([this] {
    if (window) gtk_widget_destroy(window);
  });
}

void GtkShell::Impl::report_size() {
  if (!window || !view) return;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const int scale = gtk_widget_get_scale_factor(window);
  const Size size{w * scale, h * scale};
  const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window));
  if (sent_resize && size == last_size && maximized == last_maximized) return;
  sent_resize = true;
  last_size = size;
  last_maximized = maximized;
  nlohmann::json payload = {{"maximized", maximized}, {"width", size.width}, {"height", size.height}};
  (void)self->emit("shell://window-resized", payload);
}

Result<void> GtkShell::Impl::build_window() {
  const WindowConfig& w = entry();
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window), w.focus);

  build_view(w);
  if (w.drag_drop_enabled) connect_drag_drop();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_url().c_str());
  return {};
}

bool GtkShell::window_exists() const { return impl_->window != nullptr; }

Result<void> GtkShell::create_window() {
  if (impl_->window) return fail(CoreError::invalid("The window \"main\" exists already."));
  return impl_->build_window();
}

#define ZAVO_NEED_WINDOW() \
  if (!impl_->window) return fail(no_window())

Result<void> GtkShell::destroy_window() {
  ZAVO_NEED_WINDOW();
  gtk_widget_destroy(impl_->window);
  return {};
}
Result<void> GtkShell::show_window() {
  ZAVO_NEED_WINDOW();
  gtk_widget_show(impl_->window);
  return {};
}
Result<void> GtkShell::hide_window() {
  ZAVO_NEED_WINDOW();
  gtk_widget_hide(impl_->window);
  return {};
}
Result<void> GtkShell::focus_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_present(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::minimize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_iconify(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::unminimize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::maximize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_maximize(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::unmaximize_window() {
  ZAVO_NEED_WINDOW();
  gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::toggle_maximize_window() {
  ZAVO_NEED_WINDOW();
  if (gtk_window_is_maximized(GTK_WINDOW(impl_->window)))
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  else
    gtk_window_maximize(GTK_WINDOW(impl_->window));
  return {};
}
Result<void> GtkShell::center_window() {
  ZAVO_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail(CoreError::invalid("No display is known."));
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  gtk_window_move(GTK_WINDOW(impl_->window), area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
  return {};
}
Result<void> GtkShell::close_window() {
  ZAVO_NEED_WINDOW();
  if (!impl_->raise(WindowEvent::CloseRequested)) impl_->post_destroy();
  return {};
}
Result<void> GtkShell::start_dragging() {
  ZAVO_NEED_WINDOW();
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail(CoreError::invalid("No pointer is known."));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, gtk_get_current_event_time());
  return {};
}
Result<WindowState> GtkShell::window_state() const {
  ZAVO_NEED_WINDOW();
  WindowState s;
  s.visible = gtk_widget_get_visible(impl_->window);
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.maximized = gtk_window_is_maximized(GTK_WINDOW(impl_->window));
  s.focused = gtk_window_is_active(GTK_WINDOW(impl_->window));
  return s;
}
Result<Point> GtkShell::window_position() const {
  ZAVO_NEED_WINDOW();
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  return Point{x * scale, y * scale};
}
Result<Size> GtkShell::window_size() const {
  ZAVO_NEED_WINDOW();
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  return Size{w * scale, h * scale};
}
Result<void> GtkShell::set_window_position(Point p) {
  ZAVO_NEED_WINDOW();
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  gtk_window_move(GTK_WINDOW(impl_->window), p.x / scale, p.y / scale);
  return {};
}
Result<void> GtkShell::set_window_size(Size s) {
  ZAVO_NEED_WINDOW();
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, s.width / scale), std::max(1, s.height / scale));
  return {};
}
Result<void> GtkShell::set_window_min_size(Size logical) {
  ZAVO_NEED_WINDOW();
  GdkGeometry hints{};
  hints.min_width = logical.width;
  hints.min_height = logical.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  return {};
}
std::vector<MonitorInfo> GtkShell::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const int scale = gdk_monitor_get_scale_factor(m);
    out.push_back(MonitorInfo{{r.x * scale, r.y * scale}, {r.width * scale, r.height * scale}, double(scale)});
  }
  return out;
}
void GtkShell::set_window_event_handler(std::function<bool(WindowEvent)> handler) {
  impl_->event_handler = std::move(handler);
}

}  // namespace zavo::shell
