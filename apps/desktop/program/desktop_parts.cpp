/*
 * Ties the tray, the hotkeys and the user actions to the application handle through callbacks, so
 * that these parts reach the log, the page and the main loop without knowing `App`. `build_tray`
 * has to come first: it makes `work.actions` and `app.tray`, which `register_hotkeys` and
 * `start_launch_task` then use. Menu choices and key presses go to the same action runner. The
 * callbacks that need `app` hold it by reference, so it must outlive the parts until
 * `release_desktop_parts` has taken them down.
 */
#include "apps/desktop/program/desktop_parts.hpp"

#include <cstdlib>

#include <gdk/gdk.h>

#include "apps/desktop/page/page_events.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/program/run_loop.hpp"
#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/host/hotkeys/portal_hotkeys.hpp"
#include "apps/desktop/host/hotkeys/session_lock.hpp"
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"
#include "apps/desktop/host/tray/app_indicator_tray.hpp"
#include "apps/desktop/host/tray/tray.hpp"
#include "core/base/log.hpp"
#include "core/platform/system.hpp"

namespace zavo::app {

namespace {

constexpr std::string_view kLib = "zavo_lib";

// A value outside the three named levels leaves the switch and is logged as Info.
log::Level level_of(desktop::LogLevel l) {
  switch (l) {
    case desktop::LogLevel::Error: return log::Level::Error;
    case desktop::LogLevel::Warn: return log::Level::Warn;
    case desktop::LogLevel::Info: return log::Level::Info;
  }
  return log::Level::Info;
}

}  // namespace

desktop::Outlets desktop_outlets(App& app) {
  desktop::Outlets o;
  o.log = [](desktop::LogLevel level, std::string_view target, std::string_view text) {
    log::write(level_of(level), target, text);
  };
  o.notify = [&app](std::string_view title, std::string_view body) { notify(app, title, body); };
  // The result of the send is dropped, so the caller never learns that a warning did not reach the
  // page.
  o.warn_page = [&app](std::string_view message) {
    (void)page::send_program_warning(app.shell, message);
  };
  o.show_main_window = [&app] { show_main_window(app); };
  o.send_review_buffer = [&app] { send_ui_action(app); };
  o.post = [&app](std::function<void()> job) { app.shell.post(std::move(job)); };
  return o;
}

Result<void> build_tray(App& app, WorkParts& work) {
  if (!work.verbs) return fail(CoreError::invalid("The tray's actions need the engine, which setup makes first."));
  // The last step posts the exit request instead of making it inside the action that asked for it;
  // `code` is copied because the job runs after this call has returned.
  desktop::QuitSteps quit{
      [&app] {
        // Without a state there is no flag to set, and quitting goes on to the next step.
        if (app.state) app.state->quitting = true;
      },
      [&app] {
        if (app.state) app.state->capturing = false;
      },
      [&app](int code) { app.shell.post([&app, code] { request_exit(app, code); }); },
  };
  work.actions = std::make_shared<desktop::ActionRunner>(work.verbs, desktop_outlets(app), std::move(quit));
  std::shared_ptr<desktop::TrayHost> host =
      app.tray_host ? app.tray_host() : std::make_shared<desktop::AppIndicatorTray>(app.icon_folder.string());
  auto tray = std::make_shared<desktop::Tray>(std::move(host), work.actions, desktop_outlets(app));
  // A failed build returns here, before `app.tray` is set; `work.actions` is already made by then
  // and is left for `release_desktop_parts`.
  TRY(tray->build());
  app.tray = std::move(tray);
  return {};
}

void refresh_launch_at_login(App& app) {
  auto dir = desktop::autostart_dir_from_environment();
  // With no autostart folder `app.launch_at_login` stays empty, so its users have to check it.
  if (!dir) return;
  app.launch_at_login = std::make_shared<desktop::LaunchAtLogin>(*dir, desktop::running_executable());
  if (auto message = app.launch_at_login->refresh()) log::info(kLib, "{}", *message);
}

void register_hotkeys(App& app, const WorkParts& work, const Hotkeys& hotkeys) {
  // The server GDK uses, on a connection of the facility's own.
  GdkDisplay* gdk = gdk_display_get_default();
  const char* env = std::getenv("DISPLAY");
  // DISPLAY counts only when GDK has no default display. With neither, the name is empty, as a
  // string must not be built from a null pointer.
  const std::string display = gdk ? gdk_display_get_name(gdk) : (env ? env : "");
  auto open_facility = [&app, display](desktop::HotkeyHandler on_press) -> std::shared_ptr<desktop::HotkeyFacility> {
    if (app.hotkey_facility) return app.hotkey_facility(std::move(on_press));
    // On Wayland, X11 grabs reach Zavo only while an XWayland window has
    // focus: the desktop's shortcuts portal, where it has one, binds them
    // for every window, and then no key is grabbed or listened to here.
    if (platform::wayland_session() && desktop::has_global_shortcuts_portal()) {
      // `on_press` is not moved here, because the X11 attempt below still needs it when the portal
      // fails to open.
      auto portal = desktop::PortalHotkeys::open(on_press, desktop_outlets(app).log);
      if (portal) {
        log::info(kLib, "The hotkeys are bound through the desktop's shortcuts portal");
        return std::move(*portal);
      }
      log::warn(kLib, "The desktop's shortcuts portal cannot be used: {}", portal.error());
    }
    auto opened = desktop::X11Hotkeys::open(display, std::move(on_press));
    if (opened) return std::move(*opened);
    // A failed X11 open still yields a facility, one that carries the error, so start-up goes on
    // without hotkeys.
    return std::make_shared<desktop::UnavailableHotkeys>(opened.error());
  };
  // The session's lock state, for the real keys only (a test's facility
  // presses no keys of this desktop).
  desktop::LockCheck locked;
  if (!app.hotkey_facility) {
    auto lock = desktop::SessionLock::watch(display, desktop_outlets(app).log);
    locked = [lock] { return lock->locked_by(); };
  }
  // Held weakly so that the bindings do not keep the tray alive; once it is gone, label changes
  // are dropped.
  std::weak_ptr<desktop::Tray> tray = app.tray;
  auto labels = [tray](const Hotkeys& h, const std::vector<int>& slots, const desktop::TriggerTexts& triggers) {
    if (auto t = tray.lock()) t->set_hotkey_labels(h, slots, triggers);
  };
  auto idle = [&app](const desktop::IdleBindings& bindings) {
    (void)page::send_hotkeys_not_in_force(app.shell, bindings);
  };
  auto bindings = desktop::HotkeyBindings::open(open_facility, work.actions, labels, desktop_outlets(app),
                                                  std::move(locked), idle);
  // Stored before registering, so `app` owns the bindings even when some hotkeys fail. If only
  // Alt+Shift+F9 is taken, the loop below reports that one problem and the other three hotkeys
  // stay registered.
  app.hotkeys = bindings;
  for (const auto& problem : bindings->register_hotkeys(hotkeys)) {
    log::warn(kLib, "{}", problem);
    (void)page::send_program_warning(app.shell, problem);
  }
}

void start_launch_task(const WorkParts& work, bool start_capture_on_launch) {
  if (work.actions) work.actions->start_launch_task(start_capture_on_launch);
}

// The threads are joined first, since a running action may still use what the next lines drop. The
// check on `work.actions` lets this run after a setup that failed early, or a second time.
void release_desktop_parts(App& app, WorkParts& work) {
  if (work.actions) work.actions->join_all();
  app.hotkeys.reset();
  app.tray.reset();
  work.actions.reset();
}

}  // namespace zavo::app
