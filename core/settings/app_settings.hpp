// AppSettings: the desktop program's own settings (hotkeys, tray behaviour,
// start-up flags and the page's preference map) in "app-settings.json".
//
// Top-level members the record does not know travel with it in `extra` and are
// written back after "ui", sorted by name, so keys of another version survive a
// read and a write. Both maps are ordered by the names' bytes; a repeated name
// in "ui" or among the extra members keeps its last value, a repeated known
// member makes the file unreadable.
//
// Plain values and pure functions (the save writes files); the shell keeps the
// record in force under its own lock and serialises saves.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/settings/settings_file.hpp"

namespace zavo {

// The four global hotkeys, in the accelerator syntax ("Alt+Shift+F9").
struct Hotkeys {
  std::string save_clip = "Alt+Shift+F9";
  std::string toggle_recording = "Alt+Shift+F10";
  std::string toggle_capture = "Alt+Shift+F8";
  std::string review_buffer = "Alt+Shift+F7";

  static Hotkeys defaults() { return Hotkeys{}; }
  bool operator==(const Hotkeys&) const = default;
};

struct AppSettings {
  Hotkeys hotkeys;
  bool start_capture_on_launch = false;
  bool launch_at_login = false;
  bool start_in_tray = true;
  bool close_to_tray = true;
  bool minimize_to_tray = true;
  std::map<std::string, std::string> ui;
  std::map<std::string, nlohmann::json> extra;

  static AppSettings defaults() { return AppSettings{}; }
  bool operator==(const AppSettings&) const = default;
};

json::Read<void> read_json(json::Value v, Hotkeys& out);
json::Read<void> read_json(json::Value v, AppSettings& out);

// The bytes of "app-settings.json" (one leading byte-order mark skipped).
json::Read<AppSettings> app_settings_from_json(std::string_view bytes);
// The page's record, already parsed.
json::Read<AppSettings> app_settings_from_value(const nlohmann::json& value);

// The pretty text of the file.
std::string app_settings_to_pretty_json(const AppSettings& settings);
// The compact text sent to the page.
std::string app_settings_reply(const AppSettings& settings);

// The limits on the page's preference map; Invalid with the first failure.
Result<void> check_ui_preferences(const AppSettings& settings);

// Writes the file with write_atomic, then the same bytes to "<path>.bak" (a
// failure there is ignored). A failed main write returns its Io error and
// leaves both files as they were. A record whose extra members add up to more
// than 1 MiB, or whose text the reader could not read back (nested deeper than
// it reads), is refused as Invalid before anything is written.
Result<void> save_app_settings(const AppSettings& settings, const std::filesystem::path& path);

// "app-settings.json" in the folder, read with recovery; used unchanged.
Loaded<AppSettings> load_app_settings(const std::filesystem::path& folder);

}  // namespace zavo
