// library_import and library_thumbnail: new media for the library.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/work/commands/library_commands.hpp"
#include "core/base/file_steps.hpp"
#include "core/base/unicode.hpp"
#include "core/library/file_copy.hpp"
#include "core/ffmpeg/media_probe.hpp"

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

namespace {

// Why a copy of the source into the library failed, in the user's words: a
// source that went or shrank says so; a full disk is the disk-full error.
CoreError import_copy_error(const fs::path& source, const FileCopyFailure& failure) {
  using Step = FileCopyFailure::Step;
  switch (failure.step) {
    case Step::OpenSource:
      if (failure.code == ENOENT)
        return CoreError::io(IoError::make(IoKind::NotFound, fmt::format(kImportRemovedText, source.string())));
      [[fallthrough]];
    case Step::ReadSource:
      return CoreError::io(IoError::make(
          IoKind::Other, fmt::format(kImportUnreadableText, source.string(), IoError::from_errno(failure.code).text())));
    case Step::Shrank:
      return CoreError::io(IoError::make(IoKind::UnexpectedEof, fmt::format(kImportShrankText, source.string())));
    case Step::Cancelled: return CoreError::cancelled();
    case Step::Target: break;
  }
  return CoreError::from_errno(failure.code);
}

}  // namespace

Result<LibraryItem> library_import_file(app::App& app, Library& library, const fs::path& source,
                                        const std::string& id) {
  const app::UiJob job(app);
  // Only a regular file (a link to one counts) is copied: a folder, a path
  // that cannot be looked at, or a device or pipe that would never end.
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(CoreError::invalid(std::string(kChooseVideoText)));

  const LibraryTools tools = library.tools();
  if (!tools.ffprobe) return fail(CoreError::ffmpeg_missing());
  TRY(probe_media(*tools.ffprobe, fs::absolute(source)));

  // The copy is written under the library's name for an unfinished save
  // ("{id}.{ext}.tmp", "{id}.part.tmp" for an extension that name cannot
  // carry), forced to the disk and renamed: a killed program leaves only that
  // name, which no load files as an item and the next start removes. Held as
  // a save, so that no load of this process takes it for such a leftover
  // meanwhile.
  const LibrarySave into = TRY(library.begin_save());
  const fs::path destination = TRY(make_item_path(into.root, ItemKind::Import, id, import_extension(source)));
  const fs::path tmp = unfinished_save_path(destination);
  auto copied =
      copy_file_contents(source, tmp, true, static_cast<std::uint64_t>(st.st_size), app.stop_work.get_token());
  if (!copied) {
    remove_quietly(tmp);  // or the next folder scan would find it
    return fail(import_copy_error(source, copied.error()));
  }
  TRY(finish_by_rename(tmp, destination));
  (void)sync_path(destination.parent_path());  // a failure leaves the rename as it stands
  // Files imported together (the page sends several at once) go into the
  // index in one write per batch; the answer comes once the item is written.
  auto item = library.add(ItemKind::Import, id, destination, import_title(source), into.root,
                          Library::IndexWrite::Batched);
  if (!item) {
    remove_quietly(destination);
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
    // The thumbnail is on disk under the item's id, where a load finds it
    // again: the index takes it with the other thumbnails of its batch.
    lock.save_soon();
  }
  library.notify_changed(updated.id);
  return updated;
}

}  // namespace zavo::commands
