/*
 * Shows the tray icon and its GTK menu, and keeps track of whether a tray is there to display
 * them. build() makes the menu items, the indicator and the watch on the session bus in that
 * order; the setters then find items by id. Bus callbacks keep `watcher_` and `host_` up to date,
 * and shown() answers from these two without waiting on the bus. The callbacks get a plain pointer
 * to the tray, so the destructor has to cancel and unsubscribe them.
 */
#include "apps/desktop/host/tray/app_indicator_tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace zavo::desktop {

namespace {

// The data of one item's "activate" handler. It holds its own copy of the id, because the specs
// given to build() need not outlive that call.
struct Choice {
  AppIndicatorTray* tray;
  std::string id;
};

CoreError no_item(std::string_view id) { return CoreError::invalid("The tray has no item " + std::string(id) + "."); }

}  // namespace

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Whether an X11 tray (a system tray manager) runs on the default screen.
bool x11_tray_runs() {
  GdkDisplay* display = gdk_display_get_default();
  // On another backend, such as Wayland, there is no X display to ask, so the answer is no before
  // any Xlib call.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0". No owner is reported
  // as 0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

AppIndicatorTray::~AppIndicatorTray() {
  // A pending Get call still runs its callback after this, but with a cancelled error, which is
  // how it knows not to touch the tray.
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  // Unsubscribing needs the connection, so it comes before the reference is dropped. An id of 0
  // means nothing was registered.
  if (signal_watch_ && bus_) g_dbus_connection_signal_unsubscribe(bus_, signal_watch_);
  if (bus_) g_object_unref(bus_);
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  if (indicator_) g_object_unref(indicator_);
  if (menu_) gtk_widget_destroy(menu_);
}

Result<void> AppIndicatorTray::build(const std::vector<TrayItemSpec>& items, std::string_view tooltip,
                                     std::function<void(std::string_view id)> on_menu) {
  // A second build would overwrite the menu and watches of the first.
  if (indicator_) return fail(CoreError::invalid("The tray icon exists already."));
  on_menu_ = std::move(on_menu);
  menu_ = gtk_menu_new();
  if (!menu_) return fail(CoreError::invalid("Could not make the tray menu."));
  // A new widget has a floating reference; sinking it makes this object an owner of the menu.
  g_object_ref_sink(menu_);
  for (const auto& entry : items) {
    // An empty id stands for a separator. It gets no handler and no entry in `items_`, so the
    // setters cannot reach it.
    GtkWidget* w = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!w) return fail(CoreError::invalid("Could not make a tray menu item."));
    gtk_widget_set_sensitive(w, entry.enabled);
    if (!entry.id.empty()) {
      // Owned by the signal connection: the destroy notify below deletes it when the handler is
      // disconnected, for example with its widget.
      auto* choice = new Choice{this, entry.id};
      g_signal_connect_data(
          w, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<Choice*>(data);
            c->tray->activate(c->id);
          }),
          choice, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
      items_.emplace(entry.id, w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
  }
  indicator_ = icon_folder_.empty()
                   ? app_indicator_new("io.zavo.app", "media-record", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                   : app_indicator_new_with_path("io.zavo.app", "io.zavo.app", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_folder_.c_str());
  if (!indicator_) return fail(CoreError::invalid("Could not make the tray icon."));
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Without an "open" item no middle-click target is set.
  if (GtkWidget* open = find("open")) app_indicator_set_secondary_activate_target(indicator_, open);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  watch_tray();
  // Comes last because set_tooltip() fails while there is no indicator.
  return set_tooltip(tooltip);
}

void AppIndicatorTray::watch_tray() {
  // Made before the watch, as ask_watcher() passes it to each call. GLib reports through the main
  // loop, so until it runs shown() relies on the X11 check.
  cancel_ = g_cancellable_new();
  name_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &AppIndicatorTray::on_watcher, &AppIndicatorTray::on_no_watcher, this, nullptr);
}

void AppIndicatorTray::on_watcher(GDBusConnection* connection, const char*, const char*, void* data) {
  auto* self = static_cast<AppIndicatorTray*>(data);
  self->watcher_ = true;
  // The watcher may appear many times, but the connection is kept and the signals are subscribed
  // to just once. The host question is asked again each time.
  if (!self->bus_) {
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(connection));
    // Hosts come and go while the watcher stays.
    self->signal_watch_ = g_dbus_connection_signal_subscribe(
        connection, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &AppIndicatorTray::on_watcher_signal, self, nullptr);
  }
  self->ask_watcher();
}

void AppIndicatorTray::on_no_watcher(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<AppIndicatorTray*>(data);
  self->watcher_ = false;
  // Cleared too, so that a later watcher does not start with the old one's answer.
  self->host_ = false;
}

void AppIndicatorTray::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                         GVariant*, void* data) {
  // The signal's content is ignored; whichever it is, the property is read afresh.
  static_cast<AppIndicatorTray*>(data)->ask_watcher();
}

void AppIndicatorTray::ask_watcher() {
  if (!bus_) return;
  // Asynchronous, so the main loop is not held up; an answer that takes over 5000 ms counts as an
  // error.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          // After a cancel `data` points to a destroyed tray, so it is used only for other errors,
          // which count as no host.
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (!cancelled) static_cast<AppIndicatorTray*>(data)->host_ = false;
          return;  // cancelled: the tray is gone
        }
        GVariant* value = nullptr;
        // The property arrives as a variant inside the reply tuple. "v" hands out a new reference,
        // so both are released below.
        g_variant_get(reply, "(v)", &value);
        static_cast<AppIndicatorTray*>(data)->host_ =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
      },
      this);
}

bool AppIndicatorTray::shown() const {
  // A watcher's answer wins: with a watcher but no host this is false, even if an X11 tray runs.
  if (watcher_) return host_;
  return x11_tray_runs();
}

GtkWidget* AppIndicatorTray::find(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

Result<void> AppIndicatorTray::set_item_text(std::string_view id, std::string_view text) {
  GtkWidget* w = find(id);
  if (!w) return fail(no_item(id));
  // The copy supplies the closing NUL that GTK needs and a string_view may lack.
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), std::string(text).c_str());
  return {};
}

Result<void> AppIndicatorTray::set_item_enabled(std::string_view id, bool enabled) {
  GtkWidget* w = find(id);
  if (!w) return fail(no_item(id));
  gtk_widget_set_sensitive(w, enabled);
  return {};
}

Result<void> AppIndicatorTray::set_tooltip(std::string_view text) {
  if (!indicator_) return fail(CoreError::invalid("The tray icon does not exist."));
  title_ = std::string(text);
  // Once the session bus has gone, the indicator's connection stays closed
  // for good and each new title would only print a warning.
  if (bus_ && g_dbus_connection_is_closed(bus_)) return {};
  app_indicator_set_title(indicator_, title_.c_str());
  return {};
}

std::optional<std::pair<std::string, bool>> AppIndicatorTray::item(std::string_view id) const {
  GtkWidget* w = find(id);
  if (!w) return std::nullopt;
  return std::pair<std::string, bool>{gtk_menu_item_get_label(GTK_MENU_ITEM(w)), gtk_widget_get_sensitive(w) != 0};
}

std::string AppIndicatorTray::title() const {
  // Read back from the indicator, not from `title_`, which also takes texts set after the bus has
  // closed.
  if (!indicator_) return {};
  const gchar* t = app_indicator_get_title(indicator_);
  return t ? t : "";
}

void AppIndicatorTray::activate(std::string_view id) {
  if (on_menu_) on_menu_(id);
}

}  // namespace zavo::desktop
