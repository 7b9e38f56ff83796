// The window "main": building it with its page, its events for the owner's
// handler and the page, the resize band along its edges, and the shell's
// window operations.
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"

namespace zavo::shell {

namespace {

using Impl = GtkShell::Impl;

// Asks the owner's handler first: a true answer to CloseRequested leaves the window as it is,
// otherwise post_destroy queues the destruction. Both paths return TRUE, because FALSE would let
// GTK destroy the window at once, while this event is still being handled.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->raise(WindowEvent::CloseRequested)) return TRUE;  // kept open
  impl->post_destroy();
  return TRUE;
}

// Runs inside gtk_widget_destroy. The pointers are cleared before Destroyed is raised, so a
// handler that reacts to it already finds no window and can call create_window again. With
// sent_resize reset, the next window reports its first size even when it equals the last one sent.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->sent_resize = false;
  // The saved cursor is only released, not restored, since the view it belonged to is gone.
  impl->on_edge = false;
  g_clear_object(&impl->page_cursor);
  impl->raise(WindowEvent::Destroyed);
}

// A configure event doesn't say whether position or size changed, so the owner's handler hears
// both. The page is spared the repeats, as report_size drops a size it has already sent. FALSE
// lets GTK go on with its own handling.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->raise(WindowEvent::Moved);
  impl->raise(WindowEvent::Resized);
  impl->report_size();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // changed_mask holds only the bits that flipped, so a focus change alone doesn't raise Resized.
  if (e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) {
    impl->raise(WindowEvent::Resized);
    impl->report_size();
  }
  if (e->changed_mask & GDK_WINDOW_STATE_FOCUSED)
    impl->raise(e->new_window_state & GDK_WINDOW_STATE_FOCUSED ? WindowEvent::Focused : WindowEvent::Unfocused);
  return FALSE;
}

// The band along the window's edges that takes resize drags before the page
// sees them: kEdgeBand pixels deep, thin enough to leave the page's scroll
// bars at the window's edges most of their width; within kCorner pixels of a
// corner the band resizes both ways.
constexpr int kEdgeBand = 4;
constexpr int kCorner = 16;

// The edge that a point of a width × height window (in its coordinates)
// resizes, or none when the point lies inside the band.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
  // In a window 800 wide, left covers x below 4 and right covers x from 796 on.
  const bool left = x < kEdgeBand, right = x >= width - kEdgeBand;
  const bool top = y < kEdgeBand, bottom = y >= height - kEdgeBand;
  if (!left && !right && !top && !bottom) return std::nullopt;
  // The corner reach counts only for a point already in the band. In an 800 × 600 window, (2, 10)
  // is on the left edge and within 16 of the top, so it gives north-west; (10, 10) touches no edge
  // and was turned away above.
  const bool west = left || ((top || bottom) && x < kCorner);
  const bool east = right || ((top || bottom) && x >= width - kCorner);
  const bool north = top || ((left || right) && y < kCorner);
  const bool south = bottom || ((left || right) && y >= height - kCorner);
  if (north) return west ? GDK_WINDOW_EDGE_NORTH_WEST : east ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
  if (south) return west ? GDK_WINDOW_EDGE_SOUTH_WEST : east ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
  // Neither north nor south holds here, so the point is on the left or right edge, and not being
  // west leaves only east.
  return west ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

// The pointer's shape over an edge: made once per edge and kept.
GdkCursor* edge_cursor(GdkDisplay* display, GdkWindowEdge edge) {
  // The order must match the values of GdkWindowEdge, which run row by row from north-west (0) to
  // south-east (7), because the edge is used as the index.
  static const char* const names[] = {"nw-resize", "n-resize", "ne-resize", "w-resize",
                                      "e-resize",  "sw-resize", "s-resize", "se-resize"};
  static GdkCursor* made[8] = {};
  const int i = static_cast<int>(edge);
  if (i < 0 || i >= 8) return nullptr;
  // A name the cursor theme lacks gives null, which isn't kept as a result, so the lookup is tried
  // again next time; a null cursor makes the window use its parent's shape.
  if (!made[i]) made[i] = gdk_cursor_new_from_name(display, names[i]);
  return made[i];
}

// The edge under the pointer at (x_root, y_root); none inside the band, and
// none while the window cannot be resized (maximized, full screen).
std::optional<GdkWindowEdge> edge_under(Impl* impl, double x_root, double y_root) {
  if (!impl->window || !gtk_window_get_resizable(GTK_WINDOW(impl->window))) return std::nullopt;
  GdkWindow* top = gtk_widget_get_window(impl->window);
  if (!top || (gdk_window_get_state(top) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return std::nullopt;
  // Root coordinates minus the window's origin give window coordinates, whichever child window the
  // event came from. With the origin at (100, 50), a pointer at (102, 300) becomes (2, 250), which
  // is on the left edge.
  int ox = 0, oy = 0;
  gdk_window_get_origin(top, &ox, &oy);
  return edge_at(x_root - ox, y_root - oy, gtk_widget_get_allocated_width(impl->window),
                 gtk_widget_get_allocated_height(impl->window));
}

// Gives the page's window back the pointer shape the page chose.
void leave_edge(Impl* impl) {
  // Does nothing unless on_view_motion has put an edge shape in place, so it may be called on each
  // motion and leave event.
  if (!impl->on_edge) return;
  impl->on_edge = false;
  if (GdkWindow* w = impl->view ? gtk_widget_get_window(GTK_WIDGET(impl->view)) : nullptr)
    gdk_window_set_cursor(w, impl->page_cursor);
  // Drops the reference taken in on_view_motion and nulls the pointer, ready for the next visit to
  // the band.
  g_clear_object(&impl->page_cursor);
}

// Over the band the pointer takes the edge's shape and the page hears nothing
// of the motion; elsewhere the page has it as before.
gboolean on_view_motion(GtkWidget* view, GdkEventMotion* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const auto edge = edge_under(impl, e->x_root, e->y_root);
  GdkWindow* w = gtk_widget_get_window(view);
  if (!edge || !w) {
    leave_edge(impl);
    return FALSE;
  }
  // The page's cursor is saved only on entering the band. On later motions the window already
  // carries an edge shape, and saving that would lose the page's own.
  if (!impl->on_edge) {
    impl->on_edge = true;
    impl->page_cursor = gdk_window_get_cursor(w);
    // gdk_window_get_cursor lends its pointer, and setting the edge shape could free the cursor,
    // so a reference is held until leave_edge or on_destroy releases it.
    if (impl->page_cursor) g_object_ref(impl->page_cursor);
  }
  gdk_window_set_cursor(w, edge_cursor(gdk_window_get_display(w), *edge));
  // TRUE ends the signal here, which keeps the motion from the web view.
  return TRUE;
}

gboolean on_view_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  leave_edge(static_cast<Impl*>(data));
  return FALSE;
}

// A press of the first button in the band starts the window manager's resize by that edge.
gboolean on_view_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const auto edge = edge_under(impl, e->x_root, e->y_root);
  // Outside the band the press goes on to the page. Inside it each press is swallowed, also those
  // of other buttons and the extra double-click events, though only a plain first-button press
  // starts a resize.
  if (!edge) return FALSE;
  if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY)
    gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), *edge, static_cast<gint>(e->button),
                                 static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

}  // namespace

// Without a handler the answer is false, so a close request goes through. Only CloseRequested has
// its answer looked at here; for the other events it is ignored.
bool GtkShell::Impl::raise(WindowEvent e) { return event_handler ? event_handler(e) : false; }

void GtkShell::Impl::post_destroy() {
  // Destroyed after the event that asked for it has been handled.
  queue->post([this] {
    // Looked up when the task runs, not when it is queued: if the window was destroyed in between,
    // or two closes were queued, on_destroy has set it to null and nothing is left to do.
    if (window) gtk_widget_destroy(window);
  });
}

// Tells the page its size in device pixels, and only when the size or the maximized flag differs
// from the last report. A window of 800 × 600 at scale factor 2 is reported as 1600 × 1200.
void GtkShell::Impl::report_size() {
  if (!window || !view) return;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const int scale = gtk_widget_get_scale_factor(window);
  const Size size{w * scale, h * scale};
  const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window));
  // sent_resize guards the first report, when last_size and last_maximized don't yet describe this
  // window.
  if (sent_resize && size == last_size && maximized == last_maximized) return;
  sent_resize = true;
  last_size = size;
  last_maximized = maximized;
  nlohmann::json payload = {{"maximized", maximized}, {"width", size.width}, {"height", size.height}};
  (void)self->emit("shell://window-resized", payload);
}

// Builds the window and starts loading its page but doesn't show the window itself; that is left
// to show_window. The sizes from the configuration are GTK's logical pixels and are passed on
// unscaled.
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

  // Must come before the signals and the container below, which use the view.
  build_view(w);
  if (w.drag_drop_enabled) connect_drag_drop();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  // Before the page's own handlers: the band along the edges resizes the window.
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_view_motion), this);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_view_leave), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_press), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Shown by itself because show_window calls gtk_widget_show, which doesn't reach children;
  // without this the window would open empty.
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_url().c_str());
  return {};
}

bool GtkShell::window_exists() const { return impl_->window != nullptr; }

Result<void> GtkShell::create_window() {
  // The shell holds one window at a time. A second build would overwrite the pointer to the first,
  // so it is refused until on_destroy has cleared it.
  if (impl_->window) return fail(CoreError::invalid("The window \"main\" exists already."));
  return impl_->build_window();
}

// A macro, because it has to return from the calling method, whatever its Result type is.
#define ZAVO_NEED_WINDOW() \
  if (!impl_->window) return fail(no_window())

// Destroys at once without raising CloseRequested, so the handler can't refuse. Destroyed is
// raised by on_destroy before this returns.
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
// The widget stays alive, so window_exists remains true and show_window brings the same page back.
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
// This and the maximize calls are requests to the window manager, so window_state may show the old
// state for a while after they return.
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
  // A display may name no primary monitor; the first one then stands in.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return fail(CoreError::invalid("No display is known."));
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  // A window 800 wide in a work area 1920 wide starts 560 from its left. One larger than the area
  // would get a negative offset, so max pins it to the area's top left corner and keeps its title
  // bar in reach.
  gtk_window_move(GTK_WINDOW(impl_->window), area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
  return {};
}
// Takes the same path as the user's close button in on_delete. Success means only that the request
// was made: the handler may have kept the window, and otherwise it still exists until the queued
// task runs.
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
  // The drag needs the pointer's place in root coordinates, and no event is passed in to supply
  // it, so the device is asked.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, gtk_get_current_event_time());
  return {};
}
Result<WindowState> GtkShell::window_state() const {
  ZAVO_NEED_WINDOW();
  WindowState s;
  s.visible = gtk_widget_get_visible(impl_->window);
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  // A window that hasn't been realized has no GdkWindow yet; it counts as not minimized.
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.maximized = gtk_window_is_maximized(GTK_WINDOW(impl_->window));
  s.focused = gtk_window_is_active(GTK_WINDOW(impl_->window));
  return s;
}
// Given in device pixels, as window_size is: GTK's logical values times the scale factor.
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
  // Turns device pixels back into logical ones. The division drops the remainder, so at scale 2 an
  // x of 101 becomes 50 and reads back as 100.
  gtk_window_move(GTK_WINDOW(impl_->window), p.x / scale, p.y / scale);
  return {};
}
Result<void> GtkShell::set_window_size(Size s) {
  ZAVO_NEED_WINDOW();
  const int scale = gtk_widget_get_scale_factor(impl_->window);
  // gtk_window_resize needs sizes above zero, and a width of 1 at scale 2 would divide to 0, hence
  // the floor of 1.
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, s.width / scale), std::max(1, s.height / scale));
  return {};
}
// Takes logical pixels, unlike set_window_size, so nothing is divided by the scale. It replaces
// the minimum set in build_window.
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
    // Each monitor is scaled by its own factor, position included: one at logical x 1920 with
    // scale 2 is listed at 3840. Without a display the list is empty.
    const int scale = gdk_monitor_get_scale_factor(m);
    out.push_back(MonitorInfo{{r.x * scale, r.y * scale}, {r.width * scale, r.height * scale}, double(scale)});
  }
  return out;
}
// Replaces the earlier handler. An empty function is allowed, since raise checks for it.
void GtkShell::set_window_event_handler(std::function<bool(WindowEvent)> handler) {
  impl_->event_handler = std::move(handler);
}

}  // namespace zavo::shell
