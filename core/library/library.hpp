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
// they were before it, and no thumbnail of its own behind. A change that a
// load would find again on disk (a new thumbnail) may instead be left to the
// batch writer (`Lock::save_soon`), which writes the changes that come
// together once, at most once per `kIndexWriteInterval`; what it holds is
// written before the root changes, by `flush` and when the library goes. A
// change is published with the ids it touched.
//
// A load adopts the unlisted videos in one pass (ids looked up in a set),
// probing them several at a time (one per core, the state lock held
// throughout) and telling its progress. An indexed item whose file lies
// outside the root (a library folder copied or moved by hand: the index
// holds absolute paths) is the file of the same name in its kind's folder
// of this root when that is listed, no other item names it and it has the
// item's size: its path is rewritten and it keeps its title, trim and
// uploads (a file of that name and another size is another video, which
// the load adopts as one of its own); likewise its thumbnail is
// "thumbs/{id}.jpg" of this root when that file is there. An indexed item
// without a thumbnail takes "thumbs/{id}.jpg" when it is there. A thumbnail
// is written under a name of its own run ("thumbs/{id}.{ULID}.tmp.jpg") and
// renamed only once FFmpeg has made it whole, so "thumbs/{id}.jpg" is only
// ever a whole picture; a load removes such names that a killed program
// left, unless a thumbnail of this process is being made.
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// What a change touched: the ids of the items that changed or came, and of
// those that went. A change callback given none may have changed anything
// (a new root): the listing is to be read again whole.
struct LibraryChange {
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  bool operator==(const LibraryChange&) const = default;
};

// How far a first load is in adopting the videos it found unlisted: `added`
// of `found` measured so far.
struct AdoptionProgress {
  std::size_t found = 0;
  std::size_t added = 0;
  bool operator==(const AdoptionProgress&) const = default;
};

using ChangeCallback = std::function<void(const std::optional<LibraryChange>&)>;
using NoticeCallback = std::function<void(const std::string&)>;
using ProgressCallback = std::function<void(const AdoptionProgress&)>;

// How long one FFmpeg run of the library (a thumbnail) may take.
inline constexpr std::chrono::milliseconds kThumbnailTimeLimit{120'000};

// The shortest time between two writes of the changes that are written in
// batches (`Lock::save_soon`), and the longest such a change waits.
inline constexpr std::chrono::milliseconds kIndexWriteInterval{1'000};

// The file names of the index and its companions in the library root.
inline constexpr std::string_view kIndexFileName = "library.json";
inline constexpr std::string_view kThumbsFolder = "thumbs";
// How the name of a thumbnail being written ends.
inline constexpr std::string_view kUnfinishedThumbnailEnd = ".tmp.jpg";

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
    // Writes the current items as "library.json" and its ".bak" copy now
    // (the batched changes with them).
    Result<void> save() const;
    // Leaves the write to the batch writer: the items are written together
    // with the other changes of their batch, at most `kIndexWriteInterval`
    // after the first of them and never sooner than that after the write
    // before. For changes that a later load finds again on disk, so that a
    // crash before the write loses nothing (a thumbnail: "thumbs/{id}.jpg").
    void save_soon() const;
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
  // titles and paces the batch writer (the real clock when none is given).
  explicit Library(std::filesystem::path root, std::shared_ptr<const Clock> clock = nullptr,
                   std::chrono::milliseconds write_interval = kIndexWriteInterval);
  // Writes the changes still waiting for the batch writer, then stops it.
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Writes the changes waiting for the batch writer now (at a quit). Their
  // write's error, if any (they stay waiting).
  Result<void> flush();
  // Writes the batched changes when their time has come (the batch writer
  // calls it); true when it tried.
  bool write_if_due();
  // How many times "library.json" has been written for this library.
  std::uint64_t index_writes() const { return index_writes_.load(); }

  // A copy of the root folder, taken under the state lock.
  std::filesystem::path root() const;
  // Replaces the root, empties the items and clears the loaded flag, unless the
  // folder equals the root component by component. Nothing is read or written.
  void set_root(const std::filesystem::path& root);

  // A copy of the tools record (the callback is shared) / replaces it whole.
  LibraryTools tools() const;
  void set_tools(LibraryTools tools);

  // Set a callback slot; the earlier callback is released. Empty clears it.
  // The progress callback is called by a first load with the state lock
  // held (as the notice callback), when it starts adopting found videos, at
  // each further hundredth of them and at the end.
  void set_change_callback(std::shared_ptr<const ChangeCallback> callback);
  void set_notice_callback(std::shared_ptr<const NoticeCallback> callback);
  void set_progress_callback(std::shared_ptr<const ProgressCallback> callback);

  // Calls the change callback, if one is set, with what changed (none:
  // anything). Call without the state lock.
  void notify_changed(std::optional<LibraryChange> change) const;
  void notify_changed(std::string id) const;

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
  // file. `write` Batched (the files of an import): the item goes into the
  // index with the other changes that come together, written by the batch
  // writer at once when the write before is `kIndexWriteInterval` old or
  // more, else that long after it; the add returns (and publishes) only once
  // a write that holds the item has succeeded, so nothing it answers is
  // missing from the disk. When the first write tried after it fails (and
  // none has succeeded since), the item is taken out again and the add fails
  // with that write's error, as a failed save. An item that replaces another, or one filed into a folder
  // that is no longer the root, is written at once.
  enum class IndexWrite { Now, Batched };
  Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                          std::optional<std::string> title = std::nullopt,
                          std::optional<std::filesystem::path> into = std::nullopt,
                          IndexWrite write = IndexWrite::Now);

  // Writes the item's thumbnail "thumbs/{id}.jpg" (480 wide) with FFmpeg and
  // gives its path; the library itself is not changed. FFmpeg writes
  // `unfinished_thumbnail_path`, which is forced to the disk and renamed over
  // the thumbnail only when the run succeeded; a failure removes it and
  // leaves an earlier thumbnail as it was. Invalid for an id that
  // is not a ULID (nothing is run), FfmpegMissing without FFmpeg, Io when
  // "thumbs" cannot be made or the picture cannot be synced or renamed,
  // FFmpeg's error otherwise (also a run that wrote no picture). At most
  // `thumbnail_slots` run at once (one per core); further calls wait for a
  // slot, holding no library lock.
  Result<std::filesystem::path> make_thumbnail(const LibraryItem& item) const;
  // How many thumbnails `make_thumbnail` makes at once.
  std::size_t thumbnail_slots() const { return thumbnail_slots_.size(); }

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
    // Changes left to the batch writer: since when they wait.
    std::optional<MonotonicTime> waiting_since;
    std::optional<MonotonicTime> last_write;
    // Writes tried, the last that succeeded and the last that failed (with
    // its error), counted so that a batched add knows how its batch went.
    std::uint64_t writes_tried = 0;
    std::uint64_t last_written = 0;
    std::uint64_t last_failed = 0;
    std::optional<CoreError> last_failure;
  };

  // A bound on the thumbnails made at once.
  class Slots {
   public:
    explicit Slots(std::size_t count) : count_(count), free_(count) {}
    std::size_t size() const { return count_; }
    void take();
    void give();

   private:
    const std::size_t count_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
  };

  Result<void> load_locked(State& state);
  // Writes the state's items (and with them what waits for the batch
  // writer), with the state lock held.
  Result<void> write_locked(State& state);
  // `at_once`: due now when the write before is old enough (an added
  // item that a caller waits for).
  void schedule_locked(State& state, bool at_once = false);
  std::optional<MonotonicTime> batch_due_locked(const State& state) const;
  bool write_due_locked(State& state);
  void run_batch_writer();
  void send_notice(const std::string& text) const;
  void send_progress(const AdoptionProgress& progress) const;
  Result<std::filesystem::path> make_thumbnail_in(const std::filesystem::path& root, const LibraryItem& item) const;

  std::shared_ptr<const Clock> clock_;
  const std::chrono::milliseconds write_interval_;
  std::atomic<std::uint64_t> index_writes_{0};
  mutable Slots thumbnail_slots_;
  // How many saves hold a `LibrarySave` now; read by loads under the state lock.
  std::shared_ptr<std::atomic<std::size_t>> running_saves_ = std::make_shared<std::atomic<std::size_t>>(0);
  // How many thumbnails are being made now; read by loads under the state lock.
  mutable std::atomic<std::size_t> running_thumbnails_{0};

  mutable std::mutex state_mutex_;
  State state_;

  mutable std::mutex tools_mutex_;
  LibraryTools tools_;

  mutable std::mutex change_mutex_;
  std::shared_ptr<const ChangeCallback> change_callback_;

  mutable std::mutex notice_mutex_;
  std::shared_ptr<const NoticeCallback> notice_callback_;

  mutable std::mutex progress_mutex_;
  std::shared_ptr<const ProgressCallback> progress_callback_;

  // The batch writer: started by the first change left to it, woken through
  // `batch_wake_` (waited on with the state lock), joined by the destructor.
  std::condition_variable batch_wake_;
  // Told after every write tried (waited on with the state lock).
  std::condition_variable write_tried_;
  bool stopping_ = false;  // under the state lock
  std::thread batch_writer_;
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

// The file a run writes the thumbnail `thumbnail` ("thumbs/{id}.jpg") to
// before it is renamed: "thumbs/{id}.{ULID}.tmp.jpg", a new ULID each time,
// so that runs side by side never share one. It keeps ".jpg" last, which
// tells FFmpeg the picture's format.
std::filesystem::path unfinished_thumbnail_path(const std::filesystem::path& thumbnail);
// Whether a file name in "thumbs" is one of those: "{ULID}.{ULID}.tmp.jpg".
bool is_unfinished_thumbnail_name(std::string_view name);

// FFmpeg's arguments for a thumbnail of `input` at `seek` into `target`.
std::vector<std::string> thumbnail_args(std::string_view seek, const std::filesystem::path& input,
                                        const std::filesystem::path& target);

}  // namespace zavo
