// The library's page commands: reading and editing the index (`library_list`,
// `library_rename`, `library_delete`), making media for it (`library_import`,
// `library_thumbnail`) and handing an item over to the desktop
// (`library_reveal`, `clipboard_copy_file`, `open_link`).
//
// Every body runs on the blocking pool (`add_task`). None holds the
// library's state lock while ffprobe, FFmpeg, a copy or the trash runs, and
// the change callback is called after the lock is released, with the id the
// command changed or removed. Thumbnails of several items are made at once
// (as many as `Library::make_thumbnail` allows), and their index changes are
// written in batches (`Lock::save_soon`): the answer comes once the item
// holds its thumbnail in memory, the image being on disk where a load finds
// it again. Every other change is written before its command answers. `library_import`
// holds a `UiJob` for its whole body; the others none.
//
// Paths: "absolute" is the lexical `std::filesystem::absolute` (the current
// folder joined, nothing read from the disk), "canonical" is realpath, and a
// file lies in a folder when the folder's components are a leading part of
// the file's, compared exactly.
//
// An import copies its source as "{id}.{ext}.tmp" in "imports", forces it to
// the disk and renames it, then files it. A source that is gone by the time
// it is copied, is shorter than it was when the import began, or cannot be
// read to its end fails with a text that says so (one removed while it is
// read is still copied whole: the system keeps it until the copy is done);
// a full disk fails with the disk-full text.
//
// Failures leave behind: a refused title or unknown id changes nothing; a
// refused trash move keeps the item and its thumbnail; a failed import copy
// or add leaves no file in "imports"; a failed save keeps the change in
// memory and publishes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/library/library.hpp"
#include "core/platform/trash.hpp"
#include "core/settings/target_config.hpp"

namespace zavo {
class Engine;
}

namespace zavo::commands {

// What the library commands take from elsewhere: the server target lookup
// and the server rename, the trash and the new ids. Empty server members: no
// server rename starts.
struct LibraryFacilities {
  // The clip-server target with that id among the engine's current targets,
  // or why there is none (also for an S3 target).
  std::function<Result<TargetConfig::Zavo>(Engine&, std::string_view target_id)> find_server_target;
  // Starts one rename of an uploaded copy (target, target id, remote id,
  // title) on its own; the command never waits for it.
  std::function<void(TargetConfig::Zavo, std::string, std::string, std::string)> rename_server_copy;
  std::shared_ptr<platform::Trash> trash;     // empty: the desktop's trash
  std::function<std::string()> new_item_id;   // empty: a new ULID
};

inline constexpr std::string_view kTitleLengthText = "Titles must be 1 to 200 characters.";
inline constexpr std::string_view kChooseVideoText = "Choose a video file to import.";
// An import whose source changed under it, with the source's path.
inline constexpr std::string_view kImportShrankText = "{} got shorter while it was being imported, so nothing was imported.";
inline constexpr std::string_view kImportRemovedText = "{} was removed while it was being imported, so nothing was imported.";
// With the source's path and the system's error.
inline constexpr std::string_view kImportUnreadableText = "{} could not be read to its end ({}), so nothing was imported.";
inline constexpr std::string_view kFileGoneText = "The file is no longer on disk.";
inline constexpr std::string_view kNoSuchFileText = "That file no longer exists.";
inline constexpr std::string_view kNotOurFileText =
    "Only files in the library or exported by the app can be copied to the clipboard.";
inline constexpr std::string_view kClipboardFailureText = "Could not put the file on the clipboard: {}";
inline constexpr std::string_view kNotWebLinkText = "That is not a web link.";

// --- rules, as pure functions
// The title trimmed of Unicode white space, or Invalid when it is not 1 to
// 200 code points long.
Result<std::string> checked_title(std::string_view title);
// The trimmed text when it is a web link: "https://" or "http://", at most
// 2048 bytes, no white space, control character, '"', '<', '>', '^', '`' or
// '|'; else Invalid "That is not a web link.".
Result<std::string> checked_web_link(std::string_view url);
// The extension an import gets: the source's, A-Z lowered, or "mp4".
std::string import_extension(const std::filesystem::path& source);
// The title an import gets: the name without its extension when it holds
// something other than white space; else none (the default title).
std::optional<std::string> import_title(const std::filesystem::path& source);
// Whether `file` lies in `folder`, component by component (both as given).
bool lies_within(const std::filesystem::path& file, const std::filesystem::path& folder);

// --- bodies (blocking)
// `library_list`'s reply, made under the state lock from the held items in
// listing order (newest "createdAt" first, then the greater id): the JSON
// array, or the text of a path that cannot be written; the open's error.
Result<std::expected<nlohmann::ordered_json, std::string>> library_list_reply(Library& library);
// `library_items`'s reply: the held items whose ids are among `ids`, in
// listing order (an id no item has is left out), written as `library_list`.
Result<std::expected<nlohmann::ordered_json, std::string>> library_items_reply(Library& library,
                                                                               const std::vector<std::string>& ids);
Result<LibraryItem> library_rename_item(Library& library, std::string_view id, std::string_view title);
Result<void> library_delete_item(Library& library, platform::Trash& trash, std::string_view id);
Result<LibraryItem> library_import_file(app::App& app, Library& library, const std::filesystem::path& source,
                                        const std::string& id);
Result<LibraryItem> library_remake_thumbnail(Library& library, std::string_view id);
Result<void> library_reveal_item(Library& library, std::string_view id);
Result<void> copy_file_to_clipboard(shell::MainLoop& loop, shell::Clipboard& clipboard,
                                    const std::filesystem::path& path, const std::filesystem::path& library_root,
                                    const std::filesystem::path& exports_dir);
Result<void> open_web_link(const std::string& link);

// Registers the nine commands (not `library_trim`).
void register_library_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                               LibraryFacilities hooks);

}  // namespace zavo::commands
