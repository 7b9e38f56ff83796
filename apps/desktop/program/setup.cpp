#include "apps/desktop/program/setup.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/desktop/program/desktop_parts.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/state/page_folders.hpp"
#include "apps/desktop/program/migrate.hpp"
#include "apps/desktop/state/window_state.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/program/engine_setup.hpp"
#include "apps/desktop/work/events/event_pump.hpp"
#include "apps/desktop/host/tray/tray.hpp"
#include "core/engine/auto_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
#include "core/base/log.hpp"
#include "core/base/private_folder.hpp"
#include "core/platform/folders.hpp"
#include "core/settings/app_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "core/upload/device_key.hpp"
#include "core/upload/secrets.hpp"

namespace zavo::app {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLib = "zavo_lib";
}

Folders user_folders() { return {platform::roaming_dir(), platform::local_dir()}; }

bool launched_at_login(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

std::size_t clean_exports(const fs::path& folder, SystemTime now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code e;
    const fs::file_status st = fs::symlink_status(path, e);
    if (e || !fs::is_regular_file(st)) continue;
    const auto written = fs::last_write_time(path, e);
    if (e) continue;
    const auto when = std::chrono::file_clock::to_sys(written);
    if (now - when > std::chrono::seconds(86400) && fs::remove(path, e) && !e) ++removed;
  }
  return removed;
}

Result<void> setup(App& app, const Folders& folders) {
  // 1. The folders of the application.
  const fs::path& data = folders.data;
  const fs::path& local = folders.local;

  // 2. The data of the former identity, before any settings file is read.
  for (const std::string& note : migrate(data)) log::info(kLib, "migration: {}", note);
  if (const fs::path old_cache = local.parent_path() / kOldAppId; fs::is_directory(old_cache))
    log::info(kLib, "the old cache folder {} is no longer used and can be deleted", old_cache.string());

  //    The device key file of earlier versions leaves the configuration folder.
  upload::move_device_key_file(data, local);

  // 3. The desktop settings; the notice waits for the notices step.
  Loaded<AppSettings> app_settings = load_app_settings(data);

  // 4. Day-old exports.
  const fs::path exports = local / "exports";
  if (const std::size_t n = clean_exports(exports, app.clock.now_system()); n > 0)
    log::info(kLib, "removed {} day-old export(s) from {}", n, exports.string());

  // 5. The event channel; the engine keeps its sink, the pump its receiver.
  events::Channel channel = events::make_event_channel();

  // 6. The work folders. Both data folders are this user's alone: they hold
  //    the settings, the buffers, Vuvido snapshots, the logs and the device key.
  TRY(make_private_folder(data));
  TRY(make_private_folder(local));
  std::error_code ec;
  fs::create_directories(local / "sessions", ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  fs::remove_all(local / "review", ec);  // absent or undeletable: ignored
  //    The buffers that a killed run left behind (no capture runs yet).
  if (const std::size_t n = remove_leftover_sessions(local / "sessions", std::nullopt); n > 0)
    log::info(kLib, "removed {} leftover capture folder(s) from {}", n, (local / "sessions").string());

  // 7. The capture settings, normalised; the notice is the first pending one.
  Loaded<Settings> settings = load_settings(data);

  // 8. The Engine, with the folders, the sink, the settings and the notice.
  std::shared_ptr<Engine> engine =
      commands::build_engine({data, local, std::move(channel.sink), settings.record, std::move(settings.notice),
                              nullptr, nullptr, app.save_silence_limit});
  // 9. FFmpeg located and probed once; the settings in force.
  engine->sync_library_tools();
  sync_auto_capture(*engine);
  const Settings in_force = engine->settings();
  // 10.
  log::info(kLib, "engine initialised: config {}, cache {}, library {}", data.string(), local.string(),
            in_force.library_dir.string());

  // 11. The library folder for the page.
  allow_library_dir(app, in_force.library_dir);

  // 12. The secrets of the former identity's upload targets.
  if (app.credentials) {
    std::vector<std::string> ids;
    for (const auto& t : in_force.targets) ids.push_back(t.id());
    upload::migrate_secrets(*app.credentials, ids);
  }

  // 13. The desktop settings for AppState.
  AppSettings loaded_app_settings = app_settings.record;

  // 14. The window placement; its notice only goes to the log.
  Loaded<std::optional<Geometry>> geometry = load_window_state(data);
  if (geometry.notice) log::warn("zavo_lib::window", "{}", *geometry.notice);

  // 15. AppState, registered.
  auto state = std::make_shared<AppState>();
  state->settings_path = data / "app-settings.json";
  state->exports_dir = exports;
  state->geometry_path = data / std::string(kWindowStateFile);
  state->geometry = geometry.record;
  state->app_settings = loaded_app_settings;
  state->engine = engine;
  app.state = state;
  //     The user's verbs on it: the tray's, the hotkeys', the page's and the final exit's.
  app.verbs = desktop::engine_verbs(engine);

  // 17. The tray: its menu, icon and registered state (and the user actions
  //     its items start); a failure ends start-up.
  TRY(build_tray(app));

  // 16. The thread "clips-events", started once the tray it refreshes
  //     stands (no event reaches the pump before setup has ended).
  {
    std::weak_ptr<desktop::Tray> tray = app.tray;
    events::PumpHooks hooks{[tray](const EngineStatus& s) {
      if (auto t = tray.lock()) t->refresh({s.capturing, s.recording, s.buffered_seconds, s.recording_seconds});
    }};
    app.event_pump = std::make_shared<events::EventPump>(std::move(channel.receiver), app, std::move(hooks));
  }

  // 18. An existing launch-at-login entry pointed at the running program.
  refresh_launch_at_login(app);

  // 19. The window, unless started at login into the tray.
  if (launched_at_login(app.args) && app_settings.record.start_in_tray)
    log::info(kLib, "started at login: staying in the tray");
  else
    show_main_window(app);

  // 20. Notices: the desktop settings' first, then the engine's pending ones.
  std::vector<std::string> notices;
  if (app_settings.notice) notices.push_back(*app_settings.notice);
  for (auto& n : engine->take_notices()) notices.push_back(std::move(n));
  for (const auto& n : notices) {
    log::warn(kLib, "{}", n);
    notify(app, "Zavo settings", n);
  }

  // 21. The hotkeys: each problem logged at warn and sent as a `warning`.
  register_hotkeys(app, loaded_app_settings.hotkeys);

  // 22. The launch task on its own thread with startCaptureOnLaunch.
  start_launch_task(app, loaded_app_settings.start_capture_on_launch);

  // 23.
  return {};
}

}  // namespace zavo::app
