#include "apps/desktop/program/desktop_parts.hpp"

#include <cstdlib>

#include <gdk/gdk.h>

#include <nlohmann/json.hpp>

#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/program/run_loop.hpp"
#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/host/hotkeys/x11_hotkeys.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"
#include "apps/desktop/host/tray/app_indicator_tray.hpp"
#include "apps/desktop/host/tray/tray.hpp"
#include "core/base/log.hpp"
#include "core/engine/engine.hpp"

namespace zavo::app {

namespace {

constexpr std::string_view kLib = "zavo_lib";

log::Level level_of(desktop::LogLevel l) {
  switch (l) {
    case desktop::LogLevel::Error: return log::Level::Error;
    case desktop::LogLevel::Warn: return log::Level::Warn;
    case desktop::LogLevel::Info: return log::Level::Info;
  }
  return log::Level::Info;
}

// Before setup has made the engine, every action says so.
struct MissingEngine : desktop::ActionEngine {
  static CoreError missing() { return CoreError::unsupported("The recording engine is not part of this build yet."); }
  Status status() override { return {}; }
  Result<void> start_capture() override { return fail(missing()); }
  Result<void> stop_capture() override { return fail(CoreError::not_capturing()); }
  Result<void> save_clip() override { return fail(CoreError::not_capturing()); }
  Result<void> start_recording() override { return fail(missing()); }
  Result<void> stop_recording() override { return fail(CoreError::invalid("Not recording.")); }
  ToolsSummary tools() override { return {}; }
};

// The actions over the engine: the stop keeps no snapshot, the save takes the
// settings' clip length and every captured display.
struct EngineActions : desktop::ActionEngine {
  explicit EngineActions(std::shared_ptr<Engine> e) : engine(std::move(e)) {}
  Status status() override {
    const EngineStatus s = engine->status();
    return {s.capturing, s.recording};
  }
  Result<void> start_capture() override {
    TRY(engine->start_capture());
    return {};
  }
  Result<void> stop_capture() override {
    TRY(engine->stop_capture());
    return {};
  }
  Result<void> save_clip() override {
    TRY(engine->save_clip(std::nullopt));
    return {};
  }
  Result<void> start_recording() override {
    TRY(engine->start_recording());
    return {};
  }
  Result<void> stop_recording() override {
    TRY(engine->stop_recording());
    return {};
  }
  ToolsSummary tools() override {
    Tools found = engine->tools();
    return {std::move(found.ffmpeg), std::move(found.version), found.encoders.size()};
  }

  std::shared_ptr<Engine> engine;
};

}  // namespace

std::shared_ptr<desktop::ActionEngine> engine_actions(std::shared_ptr<Engine> engine) {
  return std::make_shared<EngineActions>(std::move(engine));
}

desktop::Outlets desktop_outlets(App& app) {
  desktop::Outlets o;
  o.log = [](desktop::LogLevel level, std::string_view target, std::string_view text) {
    log::write(level_of(level), target, text);
  };
  o.notify = [&app](std::string_view title, std::string_view body) { notify(app, title, body); };
  o.warn_page = [&app](std::string_view message) {
    (void)app.shell.emit("clips://event", nlohmann::json{{"type", "warning"}, {"message", std::string(message)}});
  };
  o.show_main_window = [&app] { show_main_window(app); };
  o.send_review_buffer = [&app] { send_ui_action(app); };
  o.post = [&app](std::function<void()> job) { app.shell.post(std::move(job)); };
  return o;
}

Result<void> build_tray(App& app) {
  std::shared_ptr<desktop::ActionEngine> engine = app.action_engine;
  if (!engine) engine = std::make_shared<MissingEngine>();
  desktop::QuitHooks quit{
      [&app] {
        if (app.state) app.state->quitting = true;
      },
      [&app] {
        if (app.state) app.state->capturing = false;
      },
      [&app](int code) { app.shell.post([&app, code] { request_exit(app, code); }); },
  };
  app.actions = std::make_shared<desktop::ActionRunner>(engine, desktop_outlets(app), std::move(quit));
  std::shared_ptr<desktop::TrayHost> host =
      app.tray_host ? app.tray_host() : std::make_shared<desktop::AppIndicatorTray>(app.icon_folder.string());
  auto tray = std::make_shared<desktop::Tray>(std::move(host), app.actions, desktop_outlets(app));
  TRY(tray->build());
  app.tray = std::move(tray);
  return {};
}

void refresh_launch_at_login(App& app) {
  auto dir = desktop::autostart_dir_from_environment();
  if (!dir) return;
  app.launch_at_login = std::make_shared<desktop::LaunchAtLogin>(*dir, desktop::running_executable());
  if (auto message = app.launch_at_login->refresh()) log::info(kLib, "{}", *message);
}

void register_hotkeys(App& app, const Hotkeys& hotkeys) {
  // Presses arrive on the facility's thread and are handled on the main thread.
  auto slot = std::make_shared<std::weak_ptr<desktop::HotkeyBindings>>();
  shell::Shell& shell = app.shell;
  desktop::HotkeyHandler on_press = [slot, &shell](std::uint32_t id, desktop::KeyState s) {
    shell.post([slot, id, s] {
      if (auto b = slot->lock()) b->on_hotkey(id, s);
    });
  };
  std::shared_ptr<desktop::HotkeyFacility> facility;
  if (app.hotkey_facility) {
    facility = app.hotkey_facility(std::move(on_press));
  } else {
    // The server GDK uses, on a connection of the facility's own.
    GdkDisplay* gdk = gdk_display_get_default();
    const char* env = std::getenv("DISPLAY");
    const std::string display = gdk ? gdk_display_get_name(gdk) : (env ? env : "");
    auto opened = desktop::X11Hotkeys::open(display, std::move(on_press));
    if (opened)
      facility = std::move(*opened);
    else
      facility = std::make_shared<desktop::UnavailableHotkeys>(opened.error());
  }
  std::weak_ptr<desktop::Tray> tray = app.tray;
  auto bindings = std::make_shared<desktop::HotkeyBindings>(desktop::HotkeyBindings::Parts{
      facility, app.actions,
      [tray](const Hotkeys& h, const std::vector<int>& slots) {
        if (auto t = tray.lock()) t->set_hotkey_labels(h, slots);
      },
      desktop_outlets(app)});
  *slot = bindings;
  app.hotkeys = bindings;
  for (const auto& problem : bindings->register_hotkeys(hotkeys)) {
    log::warn(kLib, "{}", problem);
    (void)app.shell.emit("clips://event", nlohmann::json{{"type", "warning"}, {"message", problem}});
  }
}

void start_launch_task(App& app, bool start_capture_on_launch) {
  if (app.actions) app.actions->start_launch_task(start_capture_on_launch);
}

Result<void> change_app_settings(App& app, const AppSettings& received) {
  TRY(check_ui_preferences(received));
  (void)TRY(desktop::check_bindings(received.hotkeys));
  if (!app.state) return fail(CoreError::invalid("The program is still starting."));
  AppState& state = *app.state;
  std::lock_guard lock(state.app_settings_mutex);

  bool switched_login = false;
  bool former_login = false;
  if (app.launch_at_login) {
    former_login = app.launch_at_login->enabled();
    if (former_login != received.launch_at_login) {
      TRY(app.launch_at_login->set(received.launch_at_login));
      switched_login = true;
    }
  }
  auto put_login_back = [&] {
    if (switched_login) (void)app.launch_at_login->set(former_login);
  };

  const Hotkeys& stored = state.app_settings.hotkeys;
  const bool hotkeys_changed = desktop::binding_texts(stored) != desktop::binding_texts(received.hotkeys);
  desktop::BindingMap before;
  if (hotkeys_changed && app.hotkeys) {
    before = app.hotkeys->snapshot();
    if (auto replaced = app.hotkeys->replace_hotkeys(received.hotkeys); !replaced) {
      put_login_back();
      return fail(replaced.error());
    }
  }

  if (auto saved = save_app_settings(received, state.settings_path); !saved) {
    put_login_back();
    if (hotkeys_changed && app.hotkeys) app.hotkeys->restore(before, stored);
    return fail(saved.error());
  }
  state.app_settings = received;
  return {};
}

void release_desktop_parts(App& app) {
  if (app.actions) app.actions->join_all();
  app.hotkeys.reset();
  app.tray.reset();
  app.actions.reset();
}

}  // namespace zavo::app
