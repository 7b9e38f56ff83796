// Tray: the program's tray icon and menu. Owns `TrayState` (under one lock:
// the four hotkey labels and the capturing and recording flags last shown),
// builds the menu through a `TrayHost`, keeps its texts, enabled states and
// tooltip in step with the engine's status and the registered hotkeys, and
// turns menu choices into a shown window, a user action or the UI action
// "reviewBuffer".
//
// Menu, in order: "capture", "save-clip", "review-buffer", "recording", a
// separator, "open" ("Open Zavo"), "quit". The icon has no click of its own
// on a StatusNotifier tray (AppIndicator): clicking it opens this menu, where
// "Open Zavo" shows the window; hosts that offer a secondary activation
// (middle click) run "Open Zavo" with it.
//
// Threads: `build` and `handle_menu` on the main thread; `refresh` (the event
// pump) and `set_hotkey_labels` (setup or the dispatcher) on any thread: the
// state lock is held only to update the state and build the texts, and the
// host calls are then posted to the main thread (`Outlets::post`; without
// one they are made on the calling thread). Before `build` both do nothing.
// Host failures are dropped: the menu keeps its previous state.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/host/shell/outlets.hpp"
#include "apps/desktop/host/shell/actions.hpp"
#include "core/base/error.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo::desktop {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kIdleTooltip = "Zavo \u2014 idle";
// The one-time notice when the window first goes to the tray, worded for
// what the tray does: its icon opens the menu, which holds "Open Zavo" and "Quit".
inline constexpr std::string_view kTrayHintTitle = "Zavo is still running";
inline constexpr std::string_view kTrayHintBody =
    "Zavo is in the tray. Click its icon and choose Open Zavo to open it, or Quit to quit.";

struct TrayItemSpec {
  std::string id;  // empty: a separator
  std::string text;
  bool enabled = true;
};

// The initial menu, in order.
std::vector<TrayItemSpec> tray_menu_spec();

// The platform's tray facility (main thread only).
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Makes the icon with the tooltip and the menu; `on_menu` gets the id of a
  // chosen item on the main thread.
  virtual Result<void> build(const std::vector<TrayItemSpec>& items, std::string_view tooltip,
                             std::function<void(std::string_view id)> on_menu) = 0;
  virtual Result<void> set_item_text(std::string_view id, std::string_view text) = 0;
  virtual Result<void> set_item_enabled(std::string_view id, bool enabled) = 0;
  virtual Result<void> set_tooltip(std::string_view text) = 0;
  // Whether a tray shows the icon now: false where no tray runs (stock GNOME
  // without its tray extension, a bare X session), so the icon cannot bring
  // the window back. A tray that comes later counts from then on.
  virtual bool shown() const = 0;
};

// What the tray reads of an `EngineStatus`.
struct TrayStatus {
  bool capturing = false;
  bool recording = false;
  double buffered_seconds = 0;
  double recording_seconds = 0;
  bool starting = false;  // a start waits for the desktop (its dialog may be up)
};

// The locked part of TrayState.
struct TrayFlags {
  std::array<std::optional<std::string>, 4> labels;  // by hotkey slot
  bool capturing = false;
  bool recording = false;
  bool starting = false;
};

// The short menu label of a slot's binding; none when the text is empty or
// the slot is not registered.
std::optional<std::string> accelerator_label(const Hotkeys& hotkeys, const std::vector<int>& registered, int slot);
// The texts of "capture", "save-clip", "review-buffer", "recording"; while
// capture starts, "capture" offers to stop it.
std::array<std::string, 4> tray_texts(const TrayFlags& flags);
// "Zavo — recording {} s", "Zavo — buffering ({} s)", "Zavo — starting
// capture" or "Zavo — idle".
std::string tray_tooltip(const TrayStatus& status);

class Tray {
 public:
  Tray(std::shared_ptr<TrayHost> host, std::shared_ptr<UserActions> actions, Outlets outlets);

  // Builds the icon and its menu (setup, once); its failure fails setup.
  Result<void> build();
  void refresh(const TrayStatus& status);
  // `triggers`: the desktop's own words for a slot's trigger (its shortcuts
  // portal), shown in place of the accelerator's label where present.
  void set_hotkey_labels(const Hotkeys& hotkeys, const std::vector<int>& registered,
                         const std::array<std::optional<std::string>, 4>& triggers = {});
  void handle_menu(std::string_view id);
  // Whether a tray shows the icon (main thread); false before `build`.
  bool shown() const;

  TrayFlags flags() const;

 private:
  void apply(std::function<void(TrayHost&)> change);
  static void set_texts(TrayHost& host, const std::array<std::string, 4>& texts);

  std::shared_ptr<TrayHost> host_;
  std::shared_ptr<UserActions> actions_;
  Outlets outlets_;
  mutable std::mutex mutex_;
  TrayFlags flags_;
  bool built_ = false;
};

}  // namespace zavo::desktop
