// Steam detection: what the program knows about Steam for Linux, read from
// Steam's own text files below the user's home folder. The program never
// talks to Steam.
//
//   ~/.steam/steam                        Steam's link to its install folder
//   ~/.steam/registry.vdf                 "RunningAppID": the game Steam runs
//   {library}/steamapps/libraryfolders.vdf  the further library folders
//   {library}/steamapps/appmanifest_{id}.acf  one app's manifest
//   {library}/steamapps/common/{installdir}   where the app is installed
//
// The text files are read line by line as lists of quoted strings
// (`vdf_line_pair`); braces and nesting are not followed, so a key counts
// wherever it stands. A file that cannot be read or is not valid UTF-8
// counts as missing; nothing here reports or logs anything.
//
// No state: every call reads the files afresh. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavo {

// A line's key and value: the line holds exactly two quoted strings.
// Outside quotes every character is skipped; a string runs to the next
// unescaped double quote or to the end of the line; inside, a backslash takes
// the next character literally and a final backslash is dropped. None for a
// line with fewer or more strings.
std::optional<std::pair<std::string, std::string>> vdf_line_pair(std::string_view line);

// "$HOME/.steam/steam" when it is a folder (through links); none without a
// home folder or without Steam.
std::optional<std::filesystem::path> steam_path();
// The same below a given home folder.
std::optional<std::filesystem::path> steam_path_in(const std::filesystem::path& home);

// The app id of "RunningAppID" in "$HOME/.steam/registry.vdf": a decimal
// unsigned 32-bit number; 0, an absent or malformed value or an unreadable
// file give none.
std::optional<std::uint32_t> running_steam_app();
std::optional<std::uint32_t> running_steam_app_in(const std::filesystem::path& home);

// The Steam folder first, then the value of every "path" line of its
// "steamapps/libraryfolders.vdf" in file order (untrimmed, duplicates kept).
std::vector<std::filesystem::path> steam_library_folders(const std::filesystem::path& steam);

// The first library folder whose "steamapps/appmanifest_{app_id}.acf" reads.
struct AppManifest {
  std::string text;
  std::filesystem::path library;
};
std::optional<AppManifest> find_app_manifest(const std::filesystem::path& steam, std::uint32_t app_id);

// The first "name" line of the manifest decides: its value trimmed, none when
// empty. None without a manifest or a "name" line.
std::optional<std::string> steam_app_name(const std::filesystem::path& steam, std::uint32_t app_id);

// {library}/steamapps/common/{installdir} for the first "installdir" line of
// the manifest, its value trimmed: none when that is empty, holds a "/" or a
// "\", or is "." or ".." (an install folder never leaves "common" nor is
// "common" itself).
std::optional<std::filesystem::path> steam_install_dir(const std::filesystem::path& steam, std::uint32_t app_id);

// Whether a program file lies inside a folder. The folder is resolved
// through its links first (a process's program path is always resolved, and
// "~/.steam/steam" is a link); the comparison is exact, on "/" only, with the
// folder's trailing slashes ignored: /g/Foo/bin/foo lies inside /g/Foo and
// /g/Foo/, not inside /g/Fo nor /g/foo. A folder that is empty or "/" holds
// nothing.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The two halves of `path_is_inside`, for a walk over many programs: the
// folder resolved into the text a program path must begin with (empty when
// it holds nothing), and the test of one path against it.
std::string inside_prefix(const std::filesystem::path& folder);
bool path_has_prefix(std::string_view path, std::string_view prefix);

}  // namespace zavo
