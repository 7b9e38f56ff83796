#include "apps/desktop/program/migrate.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/base/regular_file.hpp"
#include "core/platform/folders.hpp"

namespace zavo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zavo_lib::migrate";
constexpr std::string_view kLibraryIndex = "library.json";
constexpr std::string_view kSettingsFile = "settings.json";
// The same bound as the library's own reading of its index.
constexpr std::size_t kJsonFileLimit = 256 * kMiB;

// What stands at `path` itself (a link is not followed).
fs::file_status status_of(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec);
}
bool is_regular(const fs::path& path) { return fs::is_regular_file(status_of(path)); }
bool something_at(const fs::path& path) { return fs::exists(status_of(path)); }

bool is_empty_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(status_of(path))) return false;
  const bool empty = fs::is_empty(path, ec);
  return !ec && empty;
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

CoreError error_of(const std::error_code& ec) { return CoreError::from_error_code(ec); }

// `value` below `old_dir`, compared component by component: the same place
// below `new_dir`.
std::optional<fs::path> by_components(const fs::path& value, const fs::path& old_dir, const fs::path& new_dir) {
  auto v = value.begin();
  const auto v_end = value.end();
  bool any = false;
  for (const fs::path& part : old_dir) {
    if (part.empty()) continue;  // the empty last element of a trailing "/"
    if (v == v_end || *v != part) return std::nullopt;
    ++v;
    any = true;
  }
  if (!any) return std::nullopt;
  fs::path out = new_dir;
  for (; v != v_end; ++v)
    if (!v->empty()) out /= *v;
  return out;
}

// `value` starting with the old folder's text and a "/": the rest below `new_dir`.
std::optional<fs::path> by_text(const std::string& value, const fs::path& old_dir, const fs::path& new_dir) {
  const std::string prefix = path_key(old_dir);
  if (prefix.empty() || value.size() <= prefix.size() || !value.starts_with(prefix) || value[prefix.size()] != '/')
    return std::nullopt;
  std::string rest = value.substr(prefix.size() + 1);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest.empty() ? new_dir : new_dir / rest;
}

// Rewrites the paths of one item; gives how many changed.
std::size_t rewrite_item(nlohmann::ordered_json& item, const fs::path& old_dir, const fs::path& new_dir) {
  std::size_t count = 0;
  for (const char* key : {"path", "thumbnail"}) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) continue;
    const std::string text = it->get<std::string>();
    std::optional<fs::path> moved = by_components(fs::path(text), old_dir, new_dir);
    if (!moved) moved = by_text(text, old_dir, new_dir);
    if (!moved) continue;
    *it = moved->string();
    ++count;
  }
  return count;
}

// Removes the files of an unfinished copy whose original has changed since
// they were copied (a start in between went on using the old library), so
// that they are copied afresh, and those whose original has gone. Best effort: what cannot be looked at stays.
void drop_stale_copies(const fs::path& copy, const fs::path& source) {
  std::error_code ec;
  fs::recursive_directory_iterator it(copy, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || it->is_symlink(e)) continue;
    const fs::path original = source / fs::relative(it->path(), copy, e);
    if (e) continue;
    if (!fs::exists(original, e) && !e) {  // deleted since: no clip comes back
      fs::remove(it->path(), e);
      continue;
    }
    const auto original_size = fs::file_size(original, e);  // a link: what it leads to
    if (e) continue;
    const auto original_written = fs::last_write_time(original, e);
    if (e) continue;
    const auto size = fs::file_size(it->path(), e);
    if (e) continue;
    const auto written = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (size != original_size || original_written >= written) fs::remove(it->path(), e);
  }
}

// The copy of the library: gathered in "<new>.partial", marked, then renamed
// to the new folder. A copy cut short is continued by the next call.
Result<void> copy_library(const fs::path& old_dir, const fs::path& partial, const fs::path& new_dir) {
  drop_stale_copies(partial, old_dir);
  TRY(copy_dir_all(old_dir, partial));
  TRY(write_atomic(partial / kMigrationMarker, old_dir.string()));
  if (const std::error_code ec = rename_path(partial, new_dir)) return fail(error_of(ec));
  return {};
}

}  // namespace

std::string path_key(const fs::path& path) {
  std::string text = path.string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

std::optional<nlohmann::ordered_json> read_json_file(const fs::path& path) {
  const RegularFileRead read = read_regular_file(path, kJsonFileLimit);
  if (!read.ok()) return std::nullopt;
  // Our reader takes no byte-order mark (the JSON parser below would skip it).
  if (read.bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(read.bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<void> write_json_atomic(const fs::path& path, const nlohmann::ordered_json& value) {
  return write_atomic(path, json::to_pretty(value));
}

Result<void> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(error_of(ec));
  fs::directory_iterator it(from, ec);
  if (ec) return fail(error_of(ec));
  for (const fs::directory_iterator end; it != end;) {
    const fs::path source = it->path();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(error_of(ec));
    const fs::path target = to / source.filename();
    if (fs::is_directory(st)) {
      TRY(copy_dir_all(source, target));
    } else {
      const fs::file_status there = fs::symlink_status(target, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return fail(error_of(ec));
      if (!fs::exists(there)) {
        // A link is copied as what it leads to; nothing existing is overwritten.
        ec.clear();
        fs::copy_file(source, target, fs::copy_options::none, ec);
        if (ec) {
          // Only whole files stay: a later copy must not keep a torn one.
          if (ec != std::errc::file_exists) {
            std::error_code ignored;
            fs::remove(target, ignored);
          }
          return fail(error_of(ec));
        }
      }
    }
    it.increment(ec);
    if (ec) return fail(error_of(ec));
  }
  return {};
}

Result<std::vector<std::string>> migrate_library(const fs::path& settings_path,
                                                 const std::optional<nlohmann::ordered_json>& settings,
                                                 const fs::path& old_dir, const fs::path& new_dir,
                                                 const MigrateOps& ops) {
  std::vector<std::string> notes;

  // A library folder of the user's own choosing is left alone. The new
  //    folder is the default one, which a start saves into the settings while
  //    an interrupted copy is still waiting to be finished.
  bool setting_names_old = false;
  if (settings && settings->is_object()) {
    const auto it = settings->find("libraryDir");
    if (it != settings->end() && it->is_string()) {
      const fs::path chosen(it->get<std::string>());
      setting_names_old = same_path(chosen, old_dir);
      if (!setting_names_old && !same_path(chosen, new_dir)) return notes;
    }
  }

  // The move (or the copy, or the continuation of an earlier copy).
  const fs::path partial = fs::path(new_dir.string() + std::string(kPartialSuffix));
  const bool resuming = fs::is_directory(status_of(partial));
  // A start that ended with the copy unfinished still made the (empty)
  // library folder for the page; the gathered copy replaces it.
  const bool new_free = !something_at(new_dir) || (resuming && is_empty_folder(new_dir));
  if (is_regular(old_dir / kLibraryIndex) && new_free) {
    bool moved = false;
    if (!resuming) {
      // The marker goes in first so that the folder never lands without it.
      const fs::path marker = old_dir / kMigrationMarker;
      if (auto marked = write_atomic(marker, old_dir.string()); !marked) {
        log::warn(kTarget, "could not write {} ({}); copying the library instead", marker.string(),
                  marked.error().fmt());
        std::error_code ignored;
        fs::remove(fs::path(marker.string() + ".tmp"), ignored);
      } else {
        const std::error_code ec = ops.rename_library ? ops.rename_library(old_dir, new_dir)
                                                      : rename_path(old_dir, new_dir);
        if (!ec) {
          notes.push_back(fmt::format("moved {} to {}", old_dir.string(), new_dir.string()));
          moved = true;
        } else {
          log::warn(kTarget, "rename failed ({}); copying the library instead", error_of(ec).fmt());
          std::error_code ignored;
          fs::remove(marker, ignored);
        }
      }
    }
    if (!moved) {
      TRY(copy_library(old_dir, partial, new_dir));
      notes.push_back(fmt::format("copied {} to {}", old_dir.string(), new_dir.string()));
    }
  }

  // The index, while the library is one brought over.
  if (!is_regular(new_dir / kMigrationMarker)) return notes;
  const fs::path index_path = new_dir / kLibraryIndex;
  if (std::optional<nlohmann::ordered_json> index = read_json_file(index_path);
      index && index->is_object() && index->contains("items") && (*index)["items"].is_array()) {
    std::size_t count = 0;
    for (auto& item : (*index)["items"])
      if (item.is_object()) count += rewrite_item(item, old_dir, new_dir);
    if (count > 0) {
      TRY(write_json_atomic(index_path, *index));
      notes.push_back(fmt::format("rewrote {} path(s) in {}", count, index_path.string()));
    }
  }

  // The setting that named the old folder.
  if (setting_names_old) {
    nlohmann::ordered_json updated = *settings;
    updated["libraryDir"] = new_dir.string();
    TRY(write_json_atomic(settings_path, updated));
    notes.push_back(fmt::format("library folder setting now {}", new_dir.string()));
  }
  return notes;
}

std::vector<std::string> migrate(const fs::path& data_dir, const MigrateOps& ops) {
  const std::string key = path_key(data_dir);
  const fs::path data = key.empty() ? data_dir : fs::path(key);
  // Running under the former identifier: nothing to bring over.
  if (data.filename() == kOldAppId) return {};

  std::vector<std::string> notes;
  // The settings folder, when this one has no settings yet.
  if (data.has_parent_path()) {
    const fs::path old_data = data.parent_path() / kOldAppId;
    if (!is_regular(data / kSettingsFile) && is_regular(old_data / kSettingsFile)) {
      if (auto copied = copy_dir_all(old_data, data))
        notes.push_back(fmt::format("copied settings from {} to {}", old_data.string(), data.string()));
      else
        log::warn(kTarget, "could not copy settings from {}: {}", old_data.string(), copied.error().fmt());
    }
  }

  // The library.
  const fs::path base = platform::videos_dir();
  const fs::path settings_path = data / kSettingsFile;
  const std::optional<nlohmann::ordered_json> settings = read_json_file(settings_path);
  auto library = migrate_library(settings_path, settings, base / kOldLibraryName, base / kNewLibraryName, ops);
  if (library)
    notes.insert(notes.end(), library->begin(), library->end());
  else
    log::warn(kTarget, "could not move the library to {}: {}", kNewLibraryName, library.error().fmt());
  return notes;
}

}  // namespace zavo::app
