// AppIndicatorTray: the TrayHost on a StatusNotifier tray through
// libayatana-appindicator3 (with its own fallback to an X11 tray icon where no
// StatusNotifier host runs).
//
// Owns the indicator and its GtkMenu. The indicator has no tooltip of its
// own: its title (which hosts show as the tooltip) carries the tooltip text.
// It has no click either: the host opens the menu on a click; the "open" item
// is also the secondary-activation (middle click) target. No icon comes with
// the program shows its own icon "io.zavo.app" from the folder it is given.
//
// Whether a tray shows the icon: on the session bus, the StatusNotifier
// watcher is followed (it may come and go) and asked whether a host is
// registered; without a watcher, AppIndicator falls back to an X11 tray icon,
// which shows where an X11 tray (the owner of "_NET_SYSTEM_TRAY_S{screen}")
// runs. When the session bus goes, the icon goes with it and does not come
// back on a later bus: AppIndicator holds GIO's shared session connection,
// which stays closed for the rest of the process.
//
// Main thread only, after gtk_init; the menu handler runs there.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "apps/desktop/host/tray/tray.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace zavo::desktop {

class AppIndicatorTray : public TrayHost {
 public:
  // `icon_folder`: an icon theme folder holding the program's icon
  // "io.zavo.app" (app_icon.hpp); empty: the themed "media-record".
  explicit AppIndicatorTray(std::string icon_folder = {}) : icon_folder_(std::move(icon_folder)) {}
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  Result<void> build(const std::vector<TrayItemSpec>& items, std::string_view tooltip,
                     std::function<void(std::string_view id)> on_menu) override;
  Result<void> set_item_text(std::string_view id, std::string_view text) override;
  Result<void> set_item_enabled(std::string_view id, bool enabled) override;
  Result<void> set_tooltip(std::string_view text) override;

  // For tests: the item's text and enabled state, and a choice as the user makes it.
  std::optional<std::pair<std::string, bool>> item(std::string_view id) const;
  std::string title() const;
  void activate(std::string_view id);
  bool shown() const override;

 private:
  GtkWidget* find(std::string_view id) const;
  void watch_tray();
  void ask_watcher();
  static void on_watcher(GDBusConnection*, const char*, const char*, void*);
  static void on_no_watcher(GDBusConnection*, const char*, void*);
  static void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant*, void*);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::function<void(std::string_view)> on_menu_;
  std::string title_;
  std::string icon_folder_;
  unsigned name_watch_ = 0;
  unsigned signal_watch_ = 0;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  bool watcher_ = false;       // a StatusNotifier watcher owns its name
  bool host_ = false;          // and says that a host is registered
};

}  // namespace zavo::desktop
