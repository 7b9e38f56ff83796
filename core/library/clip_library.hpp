// ClipLibrary: what the engine uses of the clip library, as an interface, so
// that the real library and a test fake stand behind one shape.
//
// The engine files every saved file through `add` (Engine::add_to_library)
// into the library folder its save began with (`begin_save`), hands over its
// tools with `set_tools` while it holds its settings lock, and puts its two
// callbacks into the callback slots once at construction. An
// implementation keeps its own locks (state, tools, one per callback slot);
// it calls the change and notice callbacks with none of its locks held that
// the callback could need, and the callbacks never call back into it.
//
// Threads: any thread may call every operation at the same time.
//
// The records (`LibraryItem`, `LibraryTools`, the callback types) are the
// library's own. `clip_library` puts the real `Library` behind the interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/library/library.hpp"

namespace zavo {

// One file to file into the library: the id chosen for it and its path.
struct LibraryFile {
  std::string id;
  std::filesystem::path path;
};

class ClipLibrary {
 public:
  virtual ~ClipLibrary() = default;

  // The library folder.
  virtual std::filesystem::path root() const = 0;
  // A different folder empties the items and loads the new one at next use.
  virtual void set_root(const std::filesystem::path& folder) = 0;

  // Replaces the whole tools record (the previous callback is dropped).
  virtual void set_tools(LibraryTools tools) = 0;
  // A copy of the tools record (the callback shared).
  virtual LibraryTools tools() const = 0;

  // Fill the callback slots; a callback that was there is released.
  virtual void set_change_callback(std::shared_ptr<const ChangeCallback> callback) = 0;
  virtual void set_notice_callback(std::shared_ptr<const NoticeCallback> callback) = 0;
  // A first load's progress in adopting found videos (Library::set_progress_callback).
  virtual void set_progress_callback(std::shared_ptr<const ProgressCallback> callback) { (void)callback; }

  // Makes the kind's folder under the root and gives root/folder/stem.extension
  // (the file is not created); Io when the folder cannot be made.
  virtual Result<std::filesystem::path> new_item_path(ItemKind kind, std::string_view stem,
                                                      std::string_view extension) = 0;

  // Probes the file, files it under `id` with `title` (none: the kind's
  // default title) into the library folder `into` (none: the root; the index
  // of `into` when the root has moved on), saves the index, then calls the
  // change callback. Never removes the file; a failure leaves the items as
  // they were. FfmpegMissing without ffprobe; the probe's error when the file
  // is not a video; the save's when the index cannot be written.
  virtual Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                                  std::optional<std::string> title,
                                  std::optional<std::filesystem::path> into = std::nullopt) = 0;

  // Loads the library now when it is not loaded yet and gives the folder a
  // save files into, with a hold that keeps loads from removing the ".tmp"
  // files of running saves. A save calls it before it writes anything, so
  // that the folder scan of a first load never adopts its files behind its
  // back.
  virtual Result<LibrarySave> begin_save() { return LibrarySave{root(), nullptr}; }

  // Cuts a range of a video into a new clip and files it (core/library/trim.hpp).
  virtual Result<LibraryItem> trim(const TrimRequest& request) {
    (void)request;
    return fail(CoreError::unsupported("This library cannot trim."));
  }
  // A copy of the item, or Invalid "That library item no longer exists.".
  virtual Result<LibraryItem> get(std::string_view id) = 0;
  // Appends an upload record (stamped now) / drops the records of a link;
  // both save and publish the change (Library::add_upload, remove_upload).
  virtual Result<LibraryItem> add_upload(std::string_view id, UploadRecord record) = 0;
  virtual Result<LibraryItem> remove_upload(std::string_view id, std::string_view url) = 0;

  // "Clip {}", "Recording {}" or "Import {}" with the local time now.
  virtual std::string default_title(ItemKind kind) const = 0;

  // The real library behind the interface, for what only it offers (exports);
  // none for a test's fake.
  virtual std::shared_ptr<Library> library() const { return nullptr; }
};

// The clip library behind the interface; every call goes to `library`.
std::shared_ptr<ClipLibrary> clip_library(std::shared_ptr<Library> library);

}  // namespace zavo
