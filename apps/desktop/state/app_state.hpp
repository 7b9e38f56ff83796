// AppState: the one record every native part of the desktop program reaches
// through the application handle, with `PendingUi` and `Geometry`.
//
// Built by setup once per process and kept until the process ends. Each
// lockable part has its own mutex and no code holds two of them at once; the
// flags and the UiJob counter are atomics read and written without a lock.
// Most holders take a lock only to copy or replace a value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "apps/desktop/host/hotkeys/hotkey_facility.hpp"
#include "apps/desktop/host/shell/context.hpp"
#include "apps/desktop/host/shell/shell.hpp"
#include "core/base/time.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/platform/credential_store.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo {
class Engine;        // the recording engine (core/engine), held once it is built
struct LibraryItem;  // a clip or recording of the library (core/library)
}
namespace zavo::desktop {
class HotkeyBindings;  // the global hotkeys (`Bindings`)
class LaunchAtLogin;   // the autostart entry
class Tray;            // the tray icon and menu (`TrayState`)
class TrayHost;        // the platform's tray facility
}  // namespace zavo::desktop

namespace zavo::app {

// The placement of the main window in physical pixels of the virtual desktop:
// the outer frame's top-left corner and the inner (client) size. When
// `maximized`, the four numbers keep the last placement it had before.
struct Geometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool operator==(const Geometry&) const = default;
};

// The UI action ("reviewBuffer") waiting for the page, and whether the current
// window's page has asked for its kept action.
struct PendingUi {
  std::optional<std::string> action;
  bool page_ready = false;
};

// How often the window's page is loaded again after its web process ended:
// at most `kLimit` times within `kWindow`. An end past that is given up on
// (the page then waits for the user to open the window), so a page that ends
// again at every load does not run in a loop. Times come from the caller's
// clock.
class PageReloads {
 public:
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Notes an end of the page at `now`: true when the page is loaded again,
  // false when it was loaded again `kLimit` times within `kWindow` before.
  bool on_end(MonotonicTime now);
  // Whether the last end was given up on and no load has been asked since.
  bool given_up() const { return given_up_; }
  // The user asks for the window: the page is loaded and counting starts afresh.
  void reset();

 private:
  std::deque<MonotonicTime> reloads_;  // the loads within the last `kWindow`
  bool given_up_ = false;
};

struct AppState {
  std::filesystem::path settings_path;  // "app-settings.json" in the data folder
  std::filesystem::path exports_dir;    // "exports" in the local folder
  std::filesystem::path geometry_path;  // "window-state.json" in the data folder

  std::mutex geometry_mutex;
  std::optional<Geometry> geometry;  // none: no placement known

  std::mutex geometry_saved_mutex;  // also serialises the placement writes
  std::optional<MonotonicTime> geometry_saved_at;

  std::atomic<std::uint32_t> ui_jobs{0};

  std::mutex pending_ui_mutex;
  PendingUi pending_ui;

  std::shared_ptr<Engine> engine;  // the engine built by setup

  std::mutex app_settings_mutex;
  AppSettings app_settings;

  std::mutex ffmpeg_install_mutex;
  std::shared_ptr<std::atomic<bool>> ffmpeg_install;  // the running install's cancel flag

  std::atomic<bool> capturing{false};
  std::atomic<bool> recording{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> tray_hint_shown{false};
};

// The application handle: what the desktop code reaches everything through.
// The shell and the clock outlive it; `state` is empty until setup has
// registered it. Main thread, except where a function says otherwise.
struct App {
  shell::Shell& shell;
  std::optional<shell::WindowConfig> main_window;  // the entry "main" of the application context
  const Clock& clock;
  std::vector<std::string> args;  // the command line after the program path

  std::shared_ptr<AppState> state;

  // The desktop parts registered by setup (apps/desktop/program/desktop_parts.hpp).
  std::shared_ptr<desktop::Tray> tray;
  std::shared_ptr<desktop::HotkeyBindings> hotkeys;
  std::shared_ptr<desktop::LaunchAtLogin> launch_at_login;
  // The platform facilities the tray and the hotkeys use; empty: the real
  // ones (AppIndicator, X11 key grabs). Tests put fakes here. The facility is
  // given the handler of presses (called on the facility's own thread).
  std::function<std::shared_ptr<desktop::TrayHost>()> tray_host;
  std::function<std::shared_ptr<desktop::HotkeyFacility>(desktop::HotkeyHandler)> hotkey_facility;
  // The icon theme folder holding the program's icon (empty: none).
  std::filesystem::path icon_folder;
  // What the pump calls for every saved clip (`clipSaved`), after the page
  // was told: the automatic upload of new clips, set by the registration of
  // the upload command before setup (empty: none). Pump thread.
  std::function<void(const LibraryItem&)> upload_new_clip;
  // The desktop keyring of upload secrets and the device key; none: no
  // secrets (setup migrates nothing).
  std::shared_ptr<platform::CredentialStore> credentials;
  // The loads of the window's page after its web process ended (main thread).
  PageReloads page_reloads;
  // Asked by the final exit: the page's long work (exports, imports, trims,
  // uploads, review media) ends at its next stop point with Cancelled and
  // removes what it had begun to write. Saves of clips and recordings never
  // look at it: they finish. Any thread.
  std::stop_source stop_work;
  // How long an FFmpeg run of a save (a clip, a Vuvido snapshot, a
  // recording's finish) may make no progress before it is ended, so that the
  // quit, which waits for saves, ends too; read by setup. Tests shorten it.
  std::chrono::milliseconds save_silence_limit = kFfmpegSilenceLimit;
};

// Shows one desktop notification; a failure is dropped. Any thread.
void notify(App& app, std::string_view title, std::string_view body);

}  // namespace zavo::app
