/*
 * Loads and saves the settings record, and holds the two fallbacks that the recovery template
 * picks from when a main file fails. A load parses or recovers, then normalises, then checks the
 * library folder, and that last step may add to the recovery's notice. The fallbacks return just
 * the notice text; the record they find travels back through `try_copy`, which stores it for its
 * caller.
 */
#include "core/settings/settings_file.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/settings/settings_checks.hpp"

namespace zavo {

namespace detail {

std::string recover_damaged(const std::filesystem::path& folder, std::string_view file_name, std::string_view reason,
                            const std::function<bool(std::string_view bytes)>& try_copy) {
  const std::filesystem::path file = folder / std::string(file_name);
  const std::string damaged_name = std::string(file_name) + ".damaged";
  std::string note;
  // The rename comes before the write below: in the other order the restored bytes would replace
  // the damaged ones before they were kept. When it fails, `note` stays empty and recovery goes
  // on.
  if (::rename(file.c_str(), (folder / damaged_name).c_str()) == 0)
    note = fmt::format(" The damaged file was kept as {}.", damaged_name);

  const RegularFileRead copy = read_regular_file(folder / (std::string(file_name) + ".bak"), kSettingsFileLimit);
  // The copy's own bytes go back, not a new serialisation. The write's result is dropped, since
  // `try_copy` already holds the record for this run.
  if (copy.ok() && try_copy(copy.bytes)) {
    (void)write_atomic(file, copy.bytes);
    return fmt::format("{} could not be read ({}); restored the last saved copy.{}", file_name, reason, note);
  }
  return fmt::format("{} could not be read ({}); using defaults.{}", file_name, reason, note);
}

std::string fall_back_unread(const std::filesystem::path& folder, std::string_view file_name, std::string_view reason,
                             const std::function<bool(std::string_view bytes)>& try_copy) {
  const RegularFileRead copy = read_regular_file(folder / (std::string(file_name) + ".bak"), kSettingsFileLimit);
  if (copy.ok() && try_copy(copy.bytes))
    return fmt::format("{} could not be read ({}); using the last saved copy for this run.", file_name, reason);
  return fmt::format("{} could not be read ({}); using defaults for this run.", file_name, reason);
}

}  // namespace detail

Loaded<Settings> load_settings(const std::filesystem::path& folder) {
  Loaded<Settings> loaded = load_json_with_recovery<Settings>(
      folder, "settings.json",
      [](std::string_view bytes) -> std::expected<Settings, std::string> {
        auto settings = settings_from_json(bytes);
        if (!settings) return std::unexpected(settings.error().text());
        return std::move(*settings);
      },
      [] { return Settings::defaults(); });
  // Comes before the folder check, so that the check sees the normalised form, as in
  // `update_settings`.
  loaded.record.normalize();
  // The library folder that `update_settings` would refuse is not used for
  // this run either; the file keeps it until the user chooses another one.
  if (const auto problem = library_dir_problem(loaded.record.library_dir)) {
    const std::filesystem::path fallback = default_library_dir();
    std::string note = fmt::format(
        "The library folder \"{}\" in settings.json is not used: {} Until you choose another one in Settings, Zavo "
        "uses {}.",
        loaded.record.library_dir.string(), *problem, fallback.string());
    loaded.notice = loaded.notice ? *loaded.notice + " " + note : std::move(note);
    loaded.record.library_dir = fallback;
  }
  return loaded;
}

Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings) {
  Settings copy = settings;
  copy.normalize();
  // One text serves both files. A record that cannot become JSON, such as one with a path that is
  // not UTF-8, fails before either file is touched.
  const std::string text = TRY(settings_to_pretty_json(copy));
  TRY(write_atomic(folder / "settings.json", text));
  (void)write_atomic(folder / "settings.json.bak", text);
  return {};
}

}  // namespace zavo
