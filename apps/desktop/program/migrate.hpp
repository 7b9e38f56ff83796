// Bringing a user's data over from the product's former identity
// ("io.hushreels.desktop", library folder "Hush Reels") at every start, without
// asking and without ever deleting old data: the settings folder, the clip
// library (moved, or copied when moving fails) with the paths in its index,
// and the settings' library folder.
//
// Every step looks at the disk first to see whether it still has work to do,
// so running it again after a full or partial migration is harmless:
//
// * The library is moved by one rename. Just before it, the marker
//   ".migrated-from-hush-reels" (the old folder's path, no line end) is
//   written into the old folder so that it arrives with the folder; when the
//   rename fails the marker is taken out again, and when it cannot be written
//   the library is copied instead.
// * A copy goes into "Zavo.partial" beside the new folder; a file whose copy
//   fails is removed, so what stays is whole. Once everything is there the
//   marker is written into it and it is renamed to "Zavo". A later start
//   continues the copy into the same "Zavo.partial", keeping what it holds
//   except the files whose original changed since (the start in between went
//   on using the old library); an empty "Zavo" that such a start made for the
//   page is replaced by it.
// * A "libraryDir" naming a folder other than the old or the new one is the
//   user's choice: the library step then does nothing.
// * While the marker exists, the index paths under the old folder and a
//   "libraryDir" naming the old folder are rewritten to the new folder; values
//   already rewritten match no rule, so a finished migration writes nothing.
//
// Paths are Linux paths: compared exactly (letter case counts) apart from
// trailing "/"; "\" is an ordinary character.
//
// Threads: the main thread, inside setup, before any other thread of the
// program exists. Failure: `migrate` never fails; its problems are warn records
// under "zavo_lib::migrate".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace zavo::app {

inline constexpr std::string_view kOldAppId = "io.hushreels.desktop";
inline constexpr std::string_view kOldLibraryName = "Hush Reels";
inline constexpr std::string_view kNewLibraryName = "Zavo";
inline constexpr std::string_view kMigrationMarker = ".migrated-from-hush-reels";
// Where a copy of the library is gathered before it becomes the new folder.
inline constexpr std::string_view kPartialSuffix = ".partial";

// The file-system step that tests replace: the rename that moves the old
// library folder to the new one (the default is rename(2)).
struct MigrationFileSystem {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename_library;
};

// The whole migration for the data folder `data_dir`: the notes of what it
// did, in order (possibly none).
std::vector<std::string> migrate(const std::filesystem::path& data_dir,
                                 const MigrationFileSystem& file_system = {});

// The library step: `settings` is the parsed "settings.json" at
// `settings_path` (none when unreadable). Its notes, or the first error.
Result<std::vector<std::string>> migrate_library(const std::filesystem::path& settings_path,
                                                 const std::optional<nlohmann::ordered_json>& settings,
                                                 const std::filesystem::path& old_dir,
                                                 const std::filesystem::path& new_dir,
                                                 const MigrationFileSystem& file_system = {});

// Copies the tree `from` into `to` (created with its parents). A folder (not
// a link to one) is copied as a folder; anything else as the file it is or
// leads to. Nothing that exists at the destination is overwritten; a file
// whose copy fails is removed. Success or the first error; what was copied
// before it stays.
Result<void> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// The JSON value of a file, or none when it cannot be read, is not a regular
// file or is not valid JSON. A UTF-8 byte-order mark makes it unreadable.
std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& path);

// Writes `value` pretty-printed (two spaces) to "<path>.tmp" and renames that
// over `path`. Success or the first error.
Result<void> write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The comparable text of a path: its text without trailing "/".
std::string path_key(const std::filesystem::path& path);
// True when both paths have the same `path_key`.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zavo::app
