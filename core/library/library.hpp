// Library: the clip library of the process, the one door to its items.
//
// Owns, each under a lock of its own:
//   state    (the state lock)  the root folder, the items in library order (the
//            order of "library.json"; new items are appended) and whether they
//            have been loaded from disk for this root;
//   tools    (the tools lock)  one `LibraryTools` record, replaced whole;
//   the change callback and the notice callback (one slot lock each).
//
// Every operation that reads or changes the items goes through `open`, which
// loads the library the first time for a root (making its folders, reading
// "library.json" with recovery from its ".bak" copy, dropping items whose video
// has gone and adopting videos found in "clips", "recordings" and "imports";
// a file whose path is not UTF-8 is left out, as the index could not hold it)
// and gives the state lock held. Ids name files ("thumbs/{id}.jpg"), so an
// indexed item whose id is not a ULID is left out at load (with a log record),
// and `add` and `make_thumbnail` refuse such an id. A load also removes the
// unfinished files of our own saves ("{ULID}.{ext}.tmp") that a killed
// program left in the kind folders, unless a save of this process is running
// (`begin_save`). Changes follow one pattern: slow work (ffprobe,
// FFmpeg) first without any lock; then `open`, the change and the save under
// the state lock; then the lock is released and the change callback is called.
// A failed save leaves the change in memory, the files on disk as they were, and
// publishes nothing; `add` is the exception: a failed add leaves the items as
// they were before it, and no thumbnail of its own behind.
//
// Threads: any thread (command workers, the engine's save and recording paths,
// uploads). Lock order: the tools lock and the callback slot locks may be taken
// while the state lock is held, never the other way round. The change callback
// is called after the state lock is released; the notice callback is called by
// the loader with the state lock held, so it must not call into the library. No
// callback runs while its own slot lock is held.
//
// Failure of a load: a folder that cannot be made, or an index that cannot be
// read for a reason other than its content (permission, I/O), fails with Io and
// leaves the library unloaded with nothing on disk renamed or written; the next
// operation tries again. An index whose content cannot be read, or that is not
// a regular file or is larger than 256 MiB (it is opened without blocking and
// never read past that), is moved aside as "library.json.damaged" and replaced
// from ".bak" (or by an empty index), with one notice.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/path_components.hpp"
#include "core/base/time.hpp"
#include "core/library/library_item.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

struct TrimRequest;  // core/library/trim.hpp

// Gives the H.264 encoder the library uses when it re-encodes, or why none.
using EncoderCallback = std::function<Result<std::string>()>;

// What the engine has found out about FFmpeg, and the quality re-encoding uses.
struct LibraryTools {
  std::vector<std::string> encoders;
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> ffprobe;
  std::shared_ptr<const EncoderCallback> encoder_callback;
  Quality quality = Quality::Medium;
};

// A save under way: the library folder it files into (the root when it began,
// whatever the root is by the time it files) and a hold. While any hold lives,
// loads leave the ".tmp" files in the kind folders alone.
struct LibrarySave {
  std::filesystem::path root;
  std::shared_ptr<const void> hold;
};

using ChangeCallback = std::function<void()>;
using NoticeCallback = std::function<void(const std::string&)>;

// How long one FFmpeg run of the library (a thumbnail) may take.
inline constexpr std::chrono::milliseconds kThumbnailTimeLimit{120'000};

// The file names of the index and its companions in the library root.
inline constexpr std::string_view kIndexFileName = "library.json";
inline constexpr std::string_view kThumbsFolder = "thumbs";

class Library {
 public:
  // The state lock, held, with the items loaded. Move-only; releasing it (or
  // dropping it) lets other operations in.
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = default;

    std::vector<LibraryItem>& items();
    const std::vector<LibraryItem>& items() const;
    const std::filesystem::path& root() const;
    // Writes the current items as "library.json" and its ".bak" copy.
    Result<void> save() const;
    // Releases the state lock; the Lock may not be used afterwards.
    void unlock();
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    friend class Library;
    Lock(Library* library, std::unique_lock<std::mutex> lock) : library_(library), lock_(std::move(lock)) {}
    Library* library_;
    std::unique_lock<std::mutex> lock_;
  };

  // A library for `root` that is not loaded yet: no items, empty tools, both
  // callback slots empty. `clock` gives the times of new items and default
  // titles (the real clock when none is given).
  explicit Library(std::filesystem::path root, std::shared_ptr<const Clock> clock = nullptr);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // A copy of the root folder, taken under the state lock.
  std::filesystem::path root() const;
  // Replaces the root, empties the items and clears the loaded flag, unless the
  // folder equals the root component by component. Nothing is read or written.
  void set_root(const std::filesystem::path& root);

  // A copy of the tools record (the callback is shared) / replaces it whole.
  LibraryTools tools() const;
  void set_tools(LibraryTools tools);

  // Set a callback slot; the earlier callback is released. Empty clears it.
  void set_change_callback(std::shared_ptr<const ChangeCallback> callback);
  void set_notice_callback(std::shared_ptr<const NoticeCallback> callback);

  // Calls the change callback, if one is set. Call without the state lock.
  void notify_changed() const;

  // The state lock, held, loading the library first when it is not loaded.
  // Never publishes a change, even when the load changed the items.
  Result<Lock> open();

  // Writes `items` as "library.json" in `root` with write_atomic, then the same
  // bytes to "library.json.bak" (a failure of that copy is ignored). Called with
  // the state lock held. Fails with Invalid for a path that is not UTF-8 (nothing
  // written) or with the main write's error (".bak" untouched).
  static Result<void> save(const std::filesystem::path& root, const std::vector<LibraryItem>& items);

  // Makes the kind's folder under the root (with parents; Io on failure) and
  // gives the path "{root}/{folder}/{stem}.{extension}" there. The file itself
  // is not created.
  Result<std::filesystem::path> new_item_path(ItemKind kind, std::string_view stem, std::string_view extension);

  // Loads the library (as `open`) and gives the root with a hold that keeps
  // every load from removing ".tmp" files of the kind folders until it is
  // dropped. A save takes it before it writes anything.
  Result<LibrarySave> begin_save();

  // Files an existing video that already lies where it stays as a new item:
  // probes it, reads its size, makes its thumbnail (a failure leaves it without
  // one), replaces any item with the same id, appends it, saves and publishes
  // the change. `into`: the library folder to file into (none: the root); when
  // the root has moved on to another folder, the item goes into the index of
  // `into` (loaded on its own, under the state lock) and the items of the root
  // stay untouched, with no change published. Invalid for an id that is not a
  // ULID; FfmpegMissing without ffprobe; the probe's, the size's (Io), the
  // load's or the save's error otherwise, and then the items are as they were
  // (a replaced item is put back) and the thumbnail made for the item is
  // removed again (unless an item that stays names it). Never removes the
  // file.
  Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                          std::optional<std::string> title = std::nullopt,
                          std::optional<std::filesystem::path> into = std::nullopt);

  // Writes the item's thumbnail "thumbs/{id}.jpg" (480 wide) with FFmpeg and
  // gives its path; the library itself is not changed. Invalid for an id that
  // is not a ULID (nothing is run), FfmpegMissing without FFmpeg, Io when
  // "thumbs" cannot be made, FFmpeg's error otherwise.
  Result<std::filesystem::path> make_thumbnail(const LibraryItem& item) const;

  // Cuts a range of a video into a new clip and files it (core/library/trim.hpp).
  Result<LibraryItem> trim(const TrimRequest& request);

  // A copy of the item with that id, or Invalid "That library item no longer exists.".
  Result<LibraryItem> get(std::string_view id);

  // Appends `record` to the item's uploads with `uploaded_at` the time now
  // (`to_rfc3339`, taken before the lock), saves and publishes the change;
  // gives a copy of the item. After a failed save the record stays in memory
  // and goes to disk with the next save.
  Result<LibraryItem> add_upload(std::string_view id, UploadRecord record);

  // Drops every upload record of the item whose url equals `url`, saves (also
  // when none matched), publishes the change and gives a copy of the item.
  Result<LibraryItem> remove_upload(std::string_view id, std::string_view url);

  // The clock the library stamps items with.
  const Clock& clock() const { return *clock_; }

 private:
  struct State {
    std::filesystem::path root;
    std::vector<LibraryItem> items;
    bool loaded = false;
  };

  Result<void> load_locked(State& state);
  void send_notice(const std::string& text) const;
  Result<std::filesystem::path> make_thumbnail_in(const std::filesystem::path& root, const LibraryItem& item) const;

  std::shared_ptr<const Clock> clock_;
  // How many saves hold a `LibrarySave` now; read by loads under the state lock.
  std::shared_ptr<std::atomic<std::size_t>> running_saves_ = std::make_shared<std::atomic<std::size_t>>(0);

  mutable std::mutex state_mutex_;
  State state_;

  mutable std::mutex tools_mutex_;
  LibraryTools tools_;

  mutable std::mutex change_mutex_;
  std::shared_ptr<const ChangeCallback> change_callback_;

  mutable std::mutex notice_mutex_;
  std::shared_ptr<const NoticeCallback> notice_callback_;
};

// "Clip {}", "Recording {}" or "Import {}" with the local time as
// "%Y-%m-%d %H:%M:%S".
std::string default_title(ItemKind kind, SystemTime now);
std::string default_title(ItemKind kind);

// Sorts a copy of the items for listing: newest "createdAt" first, then the
// greater id first (both compared as bytes); equal items keep their order.
void sort_library_items(std::vector<LibraryItem>& items);


// The thumbnail's seek position for a duration: a tenth of it with three
// decimals, "0.000" when the duration is not above 0.
std::string thumbnail_seek_text(double duration_seconds);

// Makes the kind's folder under `root` (with parents; Io on failure) and gives
// "{root}/{folder}/{stem}.{extension}"; `Library::new_item_path` with a root.
Result<std::filesystem::path> make_item_path(const std::filesystem::path& root, ItemKind kind, std::string_view stem,
                                             std::string_view extension);

// Whether a file name is one of our own saves left unfinished:
// "{ULID}.{extension}.tmp", the extension 1 to 16 ASCII letters or digits.
bool is_unfinished_save_name(std::string_view name);

// The file every save into the library (clips, ranges, trims, imports)
// writes before renaming it to `destination` (a "{ULID}.{extension}" of a
// library folder): the destination with ".tmp"
// appended when that is a name `is_unfinished_save_name` knows, else
// "{ULID}.part.tmp" beside it (an extension such as "mp4~" or "mkv backup"),
// so that whatever a killed save leaves is removed by the next load.
std::filesystem::path unfinished_save_path(const std::filesystem::path& destination);

// The names of a folder's entries ("." and ".." left out), in listing order;
// an entry that cannot be read is skipped and the listing goes on. None when
// the folder cannot be opened.
std::optional<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder);

// FFmpeg's arguments for a thumbnail of `input` at `seek` into `target`.
std::vector<std::string> thumbnail_args(std::string_view seek, const std::filesystem::path& input,
                                        const std::filesystem::path& target);

}  // namespace zavo
