/*
 * Finds the Steam folder, the running app and an app's name and install folder by scanning text
 * files line by line. Lookups about an app go through find_app_manifest, which tries each library
 * folder in order, and then pick one value out of the manifest text with first_value. Failures of
 * any kind end as an empty optional, or as a shorter list for the libraries. The path tests at the
 * end compare plain text after resolving the folder only.
 */
#include "core/capture/steam.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/base/unicode.hpp"
#include "core/platform/folders.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

// Changes A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One invalid byte rejects the whole file, so the values cut from it later need no check of
  // their own.
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The value of the first line whose key is `key`, in file order.
template <class F>
void for_each_pair(std::string_view text, F&& f) {
  // The callback sees each pair in file order and returns false to stop the walk; lines that are
  // no pair are passed over.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (auto pair = vdf_line_pair(line)) {
      if (!f(pair->first, pair->second)) return;
    }
    // Needed to end the loop: npos + 1 wraps to 0, so the last line without a newline would be
    // read again forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A key with an empty value gives an empty string, not none; callers test for both.
std::optional<std::string> first_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_pair(text, [&](const std::string& k, const std::string& v) {
    if (!same_key(k, key)) return true;
    found = v;
    return false;
  });
  return found;
}

std::optional<fs::path> home_folder() {
  fs::path home = platform::home_dir();
  // A relative home would make the result depend on the current folder.
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> vdf_line_pair(std::string_view line) {
  std::vector<std::string> strings;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    ++i;
    std::string s;
    while (i < line.size() && line[i] != '"') {
      // Stepping over the backslash lets the next character be stored even if it is a quote, so it
      // cannot end the string.
      if (line[i] == '\\') {
        ++i;
        if (i == line.size()) break;  // a final backslash is dropped
      }
      s.push_back(line[i]);
      ++i;
    }
    // This can leave i at size + 1 for an unclosed string, so the outer loop must compare with
    // less-than.
    ++i;  // the closing quote, or past the end
    strings.push_back(std::move(s));
    if (strings.size() > 2) return std::nullopt;
  }
  if (strings.size() != 2) return std::nullopt;
  return std::pair{std::move(strings[0]), std::move(strings[1])};
}

std::optional<fs::path> steam_path_in(const fs::path& home) {
  if (home.empty()) return std::nullopt;
  fs::path folder = home / ".steam" / "steam";
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || ec) return std::nullopt;
  return folder;
}

std::optional<fs::path> steam_path() {
  std::optional<fs::path> home = home_folder();
  if (!home) return std::nullopt;
  return steam_path_in(*home);
}

std::optional<std::uint32_t> running_steam_app_in(const fs::path& home) {
  if (home.empty()) return std::nullopt;
  std::optional<std::string> text = read_text(home / ".steam" / "registry.vdf");
  if (!text) return std::nullopt;
  std::optional<std::string> value = first_value(*text, "RunningAppID");
  if (!value || value->empty()) return std::nullopt;
  std::uint32_t id = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, id);
  // from_chars stops at the first character that does not fit, so "5 " leaves ptr short of the
  // end, while 4294967296 sets ec as out of range.
  if (ec != std::errc() || ptr != end || (*value)[0] < '0' || (*value)[0] > '9' || id == 0) return std::nullopt;
  return id;
}

std::optional<std::uint32_t> running_steam_app() {
  std::optional<fs::path> home = home_folder();
  if (!home) return std::nullopt;
  return running_steam_app_in(*home);
}

std::vector<fs::path> steam_library_folders(const fs::path& steam) {
  std::vector<fs::path> folders = {steam};
  std::optional<std::string> text = read_text(steam / "steamapps" / "libraryfolders.vdf");
  if (!text) return folders;
  for_each_pair(*text, [&](const std::string& key, const std::string& value) {
    // Folders are not checked for existence here; a missing one simply yields no manifest later.
    if (same_key(key, "path")) folders.emplace_back(value);
    return true;
  });
  return folders;
}

std::optional<AppManifest> find_app_manifest(const fs::path& steam, std::uint32_t app_id) {
  const std::string name = fmt::format("appmanifest_{}.acf", app_id);
  for (const fs::path& library : steam_library_folders(steam)) {
    // A manifest that exists but cannot be read does not end the search; the next library gets its
    // turn.
    if (std::optional<std::string> text = read_text(library / "steamapps" / name)) {
      return AppManifest{std::move(*text), library};
    }
  }
  return std::nullopt;
}

std::optional<std::string> steam_app_name(const fs::path& steam, std::uint32_t app_id) {
  std::optional<AppManifest> manifest = find_app_manifest(steam, app_id);
  if (!manifest) return std::nullopt;
  std::optional<std::string> value = first_value(manifest->text, "name");
  if (!value) return std::nullopt;
  std::string name = trim_unicode(*value);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<fs::path> steam_install_dir(const fs::path& steam, std::uint32_t app_id) {
  std::optional<AppManifest> manifest = find_app_manifest(steam, app_id);
  if (!manifest) return std::nullopt;
  std::optional<std::string> value = first_value(manifest->text, "installdir");
  if (!value) return std::nullopt;
  const std::string dir = trim_unicode(*value);
  // Checked after trimming, so " . " is caught as well.
  if (dir.empty() || dir == "." || dir == ".." || dir.find_first_of("/\\") != std::string::npos) return std::nullopt;
  return manifest->library / "steamapps" / "common" / dir;
}

std::string inside_prefix(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  // Works even if the last parts of the folder do not exist; on an error the folder is compared as
  // given.
  fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) resolved = folder;
  std::string text = resolved.string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool path_has_prefix(std::string_view path, std::string_view prefix) {
  // The size test comes first so that the index is in range. With prefix /g/Foo, the path
  // /g/FooBar/x has "B" at index 6 and is refused.
  return !prefix.empty() && path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool path_is_inside(const fs::path& path, const fs::path& folder) {
  // Only the folder is resolved, so the path must already be free of links to match.
  return path_has_prefix(path.string(), inside_prefix(folder));
}

}  // namespace zavo
