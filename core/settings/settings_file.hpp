// The settings files in the roaming data folder, and the recovering load they
// share ("settings.json", "app-settings.json", "window-state.json").
//
// `load_json_with_recovery` reads "<name>" with read_regular_file (never
// blocking, at most kSettingsFileLimit bytes). A missing file gives the
// default record silently and writes nothing. A file that cannot be parsed,
// or that is not a regular file or is too large, is damaged: it is renamed to
// "<name>.damaged" (replacing an older one) and "<name>.bak", the last saved
// copy, is tried: when it reads, its record is used and its bytes are written
// back over "<name>"; otherwise the defaults are used. A file that exists but
// cannot be read (an I/O error, a denied permission) says nothing about its
// content: it is neither renamed nor overwritten, and the copy or the
// defaults serve for this run only. Either way one notice tells the user
// which file failed, why, what was done and where a damaged file went.
//
// `save_settings` writes "settings.json" with write_atomic and then the same
// bytes to "settings.json.bak"; a failed main write fails the save and leaves
// both files as they were; a failed copy is ignored.
//
// Called on the main thread during setup (loads) and under the engine's
// control lock (saves): two saves of one file never overlap.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/regular_file.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

template <class T>
struct Loaded {
  T record;
  std::optional<std::string> notice;
};

// The most that is read of any of the settings files.
inline constexpr std::size_t kSettingsFileLimit = 16 * kMiB;

namespace detail {
// The damaged-file steps once the main file has failed with `reason`: rename
// aside, try the copy with `try_copy` (true when its bytes gave a record), and
// the notice.
std::string recover_damaged(const std::filesystem::path& folder, std::string_view file_name, std::string_view reason,
                            const std::function<bool(std::string_view bytes)>& try_copy);
// The steps when the main file could not be read: nothing is renamed or
// written; the copy is tried for this run, and the notice.
std::string fall_back_unread(const std::filesystem::path& folder, std::string_view file_name, std::string_view reason,
                             const std::function<bool(std::string_view bytes)>& try_copy);
}  // namespace detail

template <class T>
Loaded<T> load_json_with_recovery(const std::filesystem::path& folder, std::string_view file_name,
                                  const std::function<std::expected<T, std::string>(std::string_view)>& reader,
                                  const std::function<T()>& make_default) {
  const RegularFileRead file = read_regular_file(folder / std::string(file_name), kSettingsFileLimit);
  if (file.missing()) return {make_default(), std::nullopt};
  std::string reason = file.reason;
  if (file.ok()) {
    auto record = reader(file.bytes);
    if (record) return {std::move(*record), std::nullopt};
    reason = std::move(record.error());
  }
  std::optional<T> restored;
  auto try_copy = [&](std::string_view bytes) {
    auto record = reader(bytes);
    if (!record) return false;
    restored = std::move(*record);
    return true;
  };
  std::string notice = file.outcome == RegularFileRead::Outcome::io
                           ? detail::fall_back_unread(folder, file_name, reason, try_copy)
                           : detail::recover_damaged(folder, file_name, reason, try_copy);
  if (restored) return {std::move(*restored), std::move(notice)};
  return {make_default(), std::move(notice)};
}

// "settings.json" read with recovery and normalised (read, restored or default).
// A library folder that `library_dir_problem` refuses is not used: the
// record takes `default_library_dir()` and the notice (after the recovery's
// one, if any) says 'The library folder "{folder}" in settings.json is not
// used: {problem} Until you choose another one in Settings, Zavo uses
// {default}.'; the file is not written for it.
Loaded<Settings> load_settings(const std::filesystem::path& folder);
// Normalises a copy and writes it to "settings.json", then "settings.json.bak".
Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings);

}  // namespace zavo
