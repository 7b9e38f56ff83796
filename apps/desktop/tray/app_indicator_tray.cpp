/*
 * Builds a tray icon with a GTK menu from a list of item specs and lets callers change the items
 * afterwards by id. The build call comes first: it makes the menu, ties each labelled item's
 * signal to the one callback and records the widget in items_, where find looks it up for later
 * changes. A click travels from the signal through a heap-held Choice to activate and on to
 * on_menu_.
 */
#include "apps/desktop/tray/app_indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace zavo::desktop {

namespace {

// The signal data of one menu item. A plain C callback cannot capture, so the tray and the id
// travel in here; the tray pointer owns nothing, so the tray must outlive the connection.
struct Choice {
  AppIndicatorTray* tray;
  std::string id;
};

CoreError no_item(std::string_view id) { return CoreError::invalid("The tray has no item " + std::string(id) + "."); }

}  // namespace

AppIndicatorTray::~AppIndicatorTray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) gtk_widget_destroy(menu_);
}

Result<void> AppIndicatorTray::build(const std::vector<TrayItemSpec>& items, std::string_view tooltip,
                                     std::function<void(std::string_view id)> on_menu) {
  if (indicator_) return fail(CoreError::invalid("The tray icon exists already."));
  on_menu_ = std::move(on_menu);
  menu_ = gtk_menu_new();
  if (!menu_) return fail(CoreError::invalid("Could not make the tray menu."));
  // A new widget carries a floating reference; sinking it makes this object an owner of the menu.
  g_object_ref_sink(menu_);
  for (const auto& entry : items) {
    // An empty id makes a separator, which gets no signal and no entry in items_, so find cannot
    // return it.
    GtkWidget* w = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!w) return fail(CoreError::invalid("Could not make a tray menu item."));
    gtk_widget_set_sensitive(w, entry.enabled);
    if (!entry.id.empty()) {
      auto* choice = new Choice{this, entry.id};
      // GLib calls the last function when it drops the closure, which frees the Choice together
      // with the connection.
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
  indicator_ = app_indicator_new("io.zavo.app", "media-record", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return fail(CoreError::invalid("Could not make the tray icon."));
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A middle click on the icon then acts as the "open" item, if the menu has one.
  if (GtkWidget* open = find("open")) app_indicator_set_secondary_activate_target(indicator_, open);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Comes last because set_tooltip refuses while indicator_ is null.
  return set_tooltip(tooltip);
}

GtkWidget* AppIndicatorTray::find(std::string_view id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

Result<void> AppIndicatorTray::set_item_text(std::string_view id, std::string_view text) {
  GtkWidget* w = find(id);
  if (!w) return fail(no_item(id));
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
  app_indicator_set_title(indicator_, title_.c_str());
  return {};
}

std::optional<std::pair<std::string, bool>> AppIndicatorTray::item(std::string_view id) const {
  GtkWidget* w = find(id);
  if (!w) return std::nullopt;
  return std::pair<std::string, bool>{gtk_menu_item_get_label(GTK_MENU_ITEM(w)), gtk_widget_get_sensitive(w) != 0};
}

std::string AppIndicatorTray::title() const {
  if (!indicator_) return {};
  const gchar* t = app_indicator_get_title(indicator_);
  return t ? t : "";
}

void AppIndicatorTray::activate(std::string_view id) {
  if (on_menu_) on_menu_(id);
}

}  // namespace zavo::desktop
