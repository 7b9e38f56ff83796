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

namespace {

// What earlier versions left, before any settings file is read: the former
// identity's data, and the device key file in the configuration folder.
void bring_over_old_data(const Folders& folders) {
  for (const std::string& note : migrate(folders.data)) log::info(kLib, "migration: {}", note);
  if (const fs::path old_cache = folders.local.parent_path() / kOldAppId; fs::is_directory(old_cache))
    log::info(kLib, "the old cache folder {} is no longer used and can be deleted", old_cache.string());
  upload::move_device_key_file(folders.data, folders.local);
}

void remove_day_old_exports(const App& app, const fs::path& exports) {
  if (const std::size_t n = clean_exports(exports, app.clock.now_system()); n > 0)
    log::info(kLib, "removed {} day-old export(s) from {}", n, exports.string());
}

// The work folders. Both data folders are this user's alone: they hold the
// settings, the buffers, Vuvido snapshots, the logs and the device key. The
// buffers that a killed run left behind go (no capture runs yet), and so do
// the Vuvido snapshots of the last run.
Result<void> make_work_folders(const Folders& folders) {
  TRY(make_private_folder(folders.data));
  TRY(make_private_folder(folders.local));
  const fs::path sessions = folders.local / "sessions";
  std::error_code ec;
  fs::create_directories(sessions, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  fs::remove_all(folders.local / "review", ec);  // absent or undeletable: ignored
  if (const std::size_t n = remove_leftover_sessions(sessions, std::nullopt); n > 0)
    log::info(kLib, "removed {} leftover capture folder(s) from {}", n, sessions.string());
  return {};
}

// The engine over the capture settings (normalised; their notice is its first
// pending one) with FFmpeg located and probed once, and what depends on the
// settings in force: the library folder for the page, the upload secrets of
// the former identity's targets.
std::shared_ptr<Engine> start_engine(App& app, const Folders& folders, std::shared_ptr<EventSink> events) {
  Loaded<Settings> settings = load_settings(folders.data);
  std::shared_ptr<Engine> engine =
      commands::build_engine({folders.data, folders.local, std::move(events), settings.record,
                              std::move(settings.notice), nullptr, nullptr, app.save_silence_limit});
  engine->sync_library_tools();
  sync_auto_capture(*engine);
  const Settings in_force = engine->settings();
  log::info(kLib, "engine initialised: config {}, cache {}, library {}", folders.data.string(), folders.local.string(),
            in_force.library_dir.string());
  allow_library_dir(app, in_force.library_dir);
  if (app.credentials) {
    std::vector<std::string> ids;
    for (const auto& t : in_force.targets) ids.push_back(t.id());
    upload::migrate_secrets(*app.credentials, ids);
  }
  return engine;
}

// `AppState` registered in the handle, with the window's placement (its
// notice only goes to the log), and the user's verbs on the engine.
void register_state(App& app, WorkParts& work, const Folders& folders, const AppSettings& app_settings,
                    std::shared_ptr<Engine> engine) {
  Loaded<std::optional<Geometry>> geometry = load_window_state(folders.data);
  if (geometry.notice) log::warn("zavo_lib::window", "{}", *geometry.notice);
  auto state = std::make_shared<AppState>();
  state->settings_path = folders.data / "app-settings.json";
  state->exports_dir = folders.local / "exports";
  state->geometry_path = folders.data / std::string(kWindowStateFile);
  state->geometry = geometry.record;
  state->app_settings = app_settings;
  state->engine = engine;
  app.state = state;
  work.verbs = desktop::engine_verbs(std::move(engine));
}

// The thread "clips-events", started once the tray it refreshes stands (no
// event reaches the pump before setup has ended).
void start_event_pump(App& app, WorkParts& work, events::EventReceiver receiver) {
  std::weak_ptr<desktop::Tray> tray = app.tray;
  events::TrayRefresh refresh{[tray](const EngineStatus& s) {
    if (auto t = tray.lock()) t->refresh({s.capturing, s.recording, s.buffered_seconds, s.recording_seconds, s.starting});
  }};
  work.event_pump = std::make_shared<events::EventPump>(std::move(receiver), app, std::move(refresh));
}

// The notices of the settings files, the desktop settings' first, then the
// engine's pending ones: each logged and shown as a notification.
void show_settings_notices(App& app, const std::optional<std::string>& app_settings_notice, Engine& engine) {
  std::vector<std::string> notices;
  if (app_settings_notice) notices.push_back(*app_settings_notice);
  for (auto& n : engine.take_notices()) notices.push_back(std::move(n));
  for (const auto& n : notices) {
    log::warn(kLib, "{}", n);
    notify(app, "Zavo settings", n);
  }
}

}  // namespace

Result<void> setup(App& app, WorkParts& work, const Folders& folders) {
  bring_over_old_data(folders);
  Loaded<AppSettings> app_settings = load_app_settings(folders.data);  // its notice waits for the others
  remove_day_old_exports(app, folders.local / "exports");
  events::Channel channel = events::make_event_channel();  // the engine keeps its sink, the pump its receiver
  TRY(make_work_folders(folders));
  std::shared_ptr<Engine> engine = start_engine(app, folders, std::move(channel.sink));
  register_state(app, work, folders, app_settings.record, engine);
  // The tray: its menu, icon and registered state, and the user actions its
  // items start; a failure ends start-up.
  TRY(build_tray(app, work));
  start_event_pump(app, work, std::move(channel.receiver));
  refresh_launch_at_login(app);
  if (launched_at_login(app.args) && app_settings.record.start_in_tray)
    log::info(kLib, "started at login: staying in the tray");
  else
    show_main_window(app);
  show_settings_notices(app, app_settings.notice, *engine);
  register_hotkeys(app, work, app_settings.record.hotkeys);  // each problem logged and sent as a `warning`
  start_launch_task(work, app_settings.record.start_capture_on_launch);
  return {};
}

}  // namespace zavo::app
