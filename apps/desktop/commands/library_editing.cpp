// library_import and library_thumbnail: new media for the library.
#include <system_error>

#include "apps/desktop/app/main_window.hpp"
#include "apps/desktop/commands/library_commands.hpp"
#include "core/base/unicode.hpp"
#include "core/library/media_probe.hpp"

namespace zavo::commands {

namespace fs = std::filesystem;

namespace {

// The name split at its extension's dot; none for a name whose only dot is
// its first character, and for "..".
std::optional<std::size_t> extension_dot(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return dot;
}

}  // namespace

std::string import_extension(const fs::path& source) {
  const std::string name = source.filename().string();
  const auto dot = extension_dot(name);
  if (!dot) return "mp4";
  std::string ext = name.substr(*dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return "mp4";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::optional<std::string> import_title(const fs::path& source) {
  const std::string name = source.filename().string();
  const auto dot = extension_dot(name);
  std::string stem = utf8_decode_lossy(dot ? std::string_view(name).substr(0, *dot) : std::string_view(name));
  if (trim_unicode(stem).empty()) return std::nullopt;
  return stem;
}

Result<LibraryItem> library_import_file(app::App& app, Library& library, const fs::path& source,
                                        const std::string& id) {
  const app::UiJob job(app);
  // Only a regular file (a link to one counts) is copied: a folder, a path
  // that cannot be looked at, or a device or pipe that would never end.
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec || !fs::is_regular_file(status)) return fail(CoreError::invalid(std::string(kChooseVideoText)));

  const LibraryTools tools = library.tools();
  if (!tools.ffprobe) return fail(CoreError::ffmpeg_missing());
  TRY(probe_media(*tools.ffprobe, fs::absolute(source)));

  const fs::path destination = TRY(library.new_item_path(ItemKind::Import, id, import_extension(source)));
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // What a failed copy wrote is gone, or the next folder scan would file it.
    std::error_code ignored;
    fs::remove(destination, ignored);
    return fail(CoreError::from_error_code(ec));
  }
  auto item = library.add(ItemKind::Import, id, destination, import_title(source));
  if (!item) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    return fail(std::move(item.error()));
  }
  return item;
}

Result<LibraryItem> library_remake_thumbnail(Library& library, std::string_view id) {
  const LibraryItem item = TRY(library.get(id));
  const fs::path thumbnail = TRY(library.make_thumbnail(item));
  LibraryItem updated;
  {
    auto lock = TRY(library.open());
    auto& items = lock.items();
    auto it = std::find_if(items.begin(), items.end(), [&](const LibraryItem& i) { return i.id == id; });
    if (it == items.end()) return fail(CoreError::invalid("That library item no longer exists."));
    it->thumbnail = thumbnail;
    updated = *it;
    TRY(lock.save());
  }
  library.notify_changed();
  return updated;
}

}  // namespace zavo::commands
