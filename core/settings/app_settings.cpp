/*
 * Turns the settings record into JSON and back, and saves and loads it as a file. Both readers end
 * in the read_json overloads, which fill known fields and gather unknown top-level members in
 * `extra`; to_value is the way back and feeds both the file's pretty text and the page's compact
 * one. Saving reads its own text back before it writes anything. The limits on "ui" are checked by
 * a separate call that neither saving nor loading makes.
 */
#include "core/settings/app_settings.hpp"

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"

namespace zavo {

namespace {

// Name and value limits count bytes, not characters; a value exactly at its limit passes.
constexpr std::size_t kMaxUiEntries = 64;
constexpr std::size_t kMaxUiName = 64;
constexpr std::size_t kMaxUiValue = 4096;
// The extra members travel with the record from file to file; together they
// stay small enough to be read back at the next start.
constexpr std::size_t kMaxExtraBytes = std::size_t{1} << 20;

// Adds each name's bytes to its value's compact text; the quotes and colon around the name and the
// pretty layout are not counted. A member "big" holding ten letters counts 3 + 12 = 15.
std::size_t extra_bytes(const AppSettings& s) {
  std::size_t total = 0;
  for (const auto& [name, value] : s.extra) total += name.size() + json::to_compact(value).size();
  return total;
}

// ordered_json keeps the order of insertion, so the order of these statements is the order in the
// file. The names must match those in read_json: one missing there would come back in `extra`.
nlohmann::ordered_json to_value(const AppSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json hotkeys = nlohmann::ordered_json::object();
  hotkeys["saveClip"] = s.hotkeys.save_clip;
  hotkeys["toggleRecording"] = s.hotkeys.toggle_recording;
  hotkeys["toggleCapture"] = s.hotkeys.toggle_capture;
  hotkeys["reviewBuffer"] = s.hotkeys.review_buffer;
  j["hotkeys"] = std::move(hotkeys);
  j["startCaptureOnLaunch"] = s.start_capture_on_launch;
  j["launchAtLogin"] = s.launch_at_login;
  j["startInTray"] = s.start_in_tray;
  j["closeToTray"] = s.close_to_tray;
  j["minimizeToTray"] = s.minimize_to_tray;
  nlohmann::ordered_json ui = nlohmann::ordered_json::object();
  for (const auto& [name, value] : s.ui) ui[name] = value;
  j["ui"] = std::move(ui);
  // The reader puts only unknown names in `extra`, so these come after "ui" and replace nothing.
  // Code that fills `extra` itself must keep to that.
  for (const auto& [name, value] : s.extra) j[name] = nlohmann::ordered_json(value);
  return j;
}

}  // namespace

// The order of this list matters: hotkeys may also come as an array, read by position, so ["F1",
// "F2"] sets save_clip and toggle_recording. Fields not given keep their value, and unknown names
// are dropped.
json::Read<void> read_json(json::Value v, Hotkeys& h) {
  using json::into;
  return json::read_record(v, {"struct Hotkeys",
                               {{"saveClip", into(h.save_clip)},
                                {"toggleRecording", into(h.toggle_recording)},
                                {"toggleCapture", into(h.toggle_capture)},
                                {"reviewBuffer", into(h.review_buffer)}}});
}

// Unlike the hotkeys, this record refuses an array, and its last argument receives each member not
// listed.
json::Read<void> read_json(json::Value v, AppSettings& s) {
  using json::into;
  return json::read_record(v, {"struct AppSettings",
                               {{"hotkeys", into(s.hotkeys)},
                                {"startCaptureOnLaunch", into(s.start_capture_on_launch)},
                                {"launchAtLogin", into(s.launch_at_login)},
                                {"startInTray", into(s.start_in_tray)},
                                {"closeToTray", into(s.close_to_tray)},
                                {"minimizeToTray", into(s.minimize_to_tray)},
                                {"ui", into(s.ui)}},
                               json::Repeats::Refuse,
                               /*by_position=*/false,
                               [&s](const std::string& key, json::Value value) -> json::Read<void> {
                                 // A repeated name replaces the earlier value. A value that cannot
                                 // be converted fails the whole read.
                                 s.extra.insert_or_assign(key, TRY(value.to_nlohmann()));
                                 return {};
                               }});
}

json::Read<AppSettings> app_settings_from_json(std::string_view bytes) {
  return json::read_text<AppSettings>(json::strip_bom(bytes));
}

json::Read<AppSettings> app_settings_from_value(const nlohmann::json& value) {
  return json::read_value<AppSettings>(value);
}

std::string app_settings_to_pretty_json(const AppSettings& settings) { return json::to_pretty(to_value(settings)); }

std::string app_settings_reply(const AppSettings& settings) { return json::to_compact(to_value(settings)); }

// Checks the count first, then the entries in byte order of their names, each name before its
// value, so the same map always gives the same message.
Result<void> check_ui_preferences(const AppSettings& settings) {
  if (settings.ui.size() > kMaxUiEntries)
    return fail(CoreError::invalid(fmt::format("Too many UI preferences (at most {}).", kMaxUiEntries)));
  for (const auto& [name, value] : settings.ui) {
    if (name.empty() || name.size() > kMaxUiName)
      return fail(CoreError::invalid(fmt::format("UI preference names must be 1\u2013{} bytes.", kMaxUiName)));
    if (value.size() > kMaxUiValue)
      return fail(CoreError::invalid(fmt::format("The UI preference \"{}\" is longer than {} bytes.", name, kMaxUiValue)));
  }
  return {};
}

Result<void> save_app_settings(const AppSettings& settings, const std::filesystem::path& path) {
  // A file that the next start could not read would cost every setting in it.
  constexpr std::string_view kUnsaveable = "These settings are too large or too deeply nested to save.";
  // Checked before the pretty text is built; exactly 1 MiB still passes.
  if (extra_bytes(settings) > kMaxExtraBytes) return fail(CoreError::invalid(std::string(kUnsaveable)));
  const std::string text = app_settings_to_pretty_json(settings);
  // Uses the same reader as the next start, so its nesting limit need not be repeated here.
  if (!app_settings_from_json(text)) return fail(CoreError::invalid(std::string(kUnsaveable)));
  // A failure returns here, before the copy is touched, so the ".bak" keeps the last text saved.
  TRY(write_atomic(path, text));
  std::filesystem::path bak = path;
  // += extends the file name itself; / would make a path below it.
  bak += ".bak";
  (void)write_atomic(bak, text);
  return {};
}

Loaded<AppSettings> load_app_settings(const std::filesystem::path& folder) {
  return load_json_with_recovery<AppSettings>(
      folder, "app-settings.json",
      [](std::string_view bytes) -> std::expected<AppSettings, std::string> {
        // Recovery takes the failure as plain text, which then appears in the notice to the user.
        auto settings = app_settings_from_json(bytes);
        if (!settings) return std::unexpected(settings.error().text());
        return std::move(*settings);
      },
      [] { return AppSettings::defaults(); });
}

}  // namespace zavo
