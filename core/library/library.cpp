#include "core/library/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <expected>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/file_steps.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/regular_file.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/ffmpeg/media_probe.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kVideoExtensions = {"ts", "mp4", "mov", "mkv", "m4v", "webm"};

constexpr std::string_view kMissingItem = "That library item no longer exists.";

constexpr std::string_view kNoThumbnailWrittenText = "FFmpeg finished without writing the thumbnail.";

// The most that is read of "library.json" or its copy.
constexpr std::size_t kIndexFileLimit = 256 * kMiB;

constexpr std::string_view kLogTarget = "zavo_lib";

// The folders where our saves write their ".tmp" files before the rename.
constexpr std::array<std::string_view, 4> kSaveFolders = {"clips", "recordings", "imports", "exports"};

// Failed reads in a row after which a listing gives up: the folder itself
// has become unreadable, not one entry.
constexpr int kListingErrorRun = 16;

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// Whether a folder entry's name has one of the video extensions.
bool has_video_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2) return false;  // none, or a bare "."
  const std::string_view bare = std::string_view(ext).substr(1);
  if (!is_valid_utf8(bare)) return false;
  const std::string lower = ascii_lower(bare);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) != kVideoExtensions.end();
}

Result<void> check_item_id(std::string_view id) {
  if (is_ulid(id)) return {};
  return fail(CoreError::invalid(fmt::format("A library item's id must be a ULID, not {:?}.", id)));
}

// One folder's entries as a load reads them, each with the type the listing
// gives (DT_UNKNOWN where the file system does not tell).
struct FolderListing {
  bool opened = false;    // the folder could be listed
  bool complete = false;  // and no entry failed to be read
  std::vector<std::pair<std::string, unsigned char>> entries;
};

FolderListing list_folder(const fs::path& folder) {
  FolderListing listing;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return listing;
  listing.opened = true;
  listing.complete = true;
  int errors_in_a_row = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;  // the end of the folder
      listing.complete = false;
      if (++errors_in_a_row >= kListingErrorRun) break;
      continue;  // this entry could not be read; the next one may
    }
    errors_in_a_row = 0;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.emplace_back(std::string(name), entry->d_type);
  }
  ::closedir(dir);
  return listing;
}

// Whether a listed entry is a regular file, following a link as
// `fs::is_regular_file` does; only a link or an untold type is looked at.
bool listed_regular(unsigned char type, const fs::path& path) {
  if (type == DT_REG) return true;
  if (type == DT_LNK || type == DT_UNKNOWN) return is_regular(path);
  return false;
}

// Removes the unfinished files of our own saves (or thumbnails: the names
// `is_ours` knows) from a folder's listing and from the folder (only regular
// files; a link is left alone).
void remove_unfinished_files(const fs::path& folder, FolderListing& listing,
                             bool (*is_ours)(std::string_view) = is_unfinished_save_name) {
  std::size_t removed = 0;
  std::erase_if(listing.entries, [&](const std::pair<std::string, unsigned char>& entry) {
    if (!is_ours(entry.first)) return false;
    const fs::path path = folder / entry.first;
    std::error_code ec;
    if (entry.second != DT_REG && (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec)) return false;
    if (!fs::remove(path, ec) || ec) return false;
    ++removed;
    return true;
  });
  if (removed > 0) log::info(kLogTarget, "removed {} unfinished file(s) from {}", removed, folder.string());
}

}  // namespace

// ---- free functions -------------------------------------------------------

std::string default_title(ItemKind kind, SystemTime now) {
  std::string_view word = "Clip";
  if (kind == ItemKind::Recording) word = "Recording";
  if (kind == ItemKind::Import) word = "Import";
  return fmt::format("{} {}", word, local_date_time_text(now));
}

std::string default_title(ItemKind kind) { return default_title(kind, real_clock().now_system()); }

void sort_library_items(std::vector<LibraryItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const LibraryItem& a, const LibraryItem& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
}

namespace {

// One text per path that `same_path_components` holds equal: its components
// joined by "/" (a component holds no "/"), with a leading "/" when rooted.
std::string components_key(const fs::path& path) {
  const PathComponents parts = components_of(path.native());
  std::string key = parts.rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.names.size(); ++i) {
    if (i > 0) key.push_back('/');
    key.append(parts.names[i]);
  }
  return key;
}

// What a load's listings tell about the files in the listed folders, so that
// the files the index names need no look at the disk each: a path in a folder
// that was listed whole is there exactly when the listing holds it. Any other
// path is looked at.
class ListedFiles {
 public:
  void add_folder(const fs::path& folder, const FolderListing& listing) {
    if (!listing.opened) return;
    const std::string folder_key = components_key(folder);
    for (const auto& [name, type] : listing.entries) types_.emplace(entry_key(folder_key, name), type);
    if (listing.complete) whole_folders_.insert(folder_key);
  }

  // `key` is components_key(path).
  bool is_regular(const std::string& key, const fs::path& path) const {
    if (const auto it = types_.find(key); it != types_.end()) return listed_regular(it->second, path);
    const std::size_t slash = key.rfind('/');
    if (slash != std::string::npos && slash > 0 && whole_folders_.contains(key.substr(0, slash))) return false;
    return zavo::is_regular(path);
  }
  bool is_regular(const fs::path& path) const { return is_regular(components_key(path), path); }

  // The key of a folder's entry: a name from a listing holds no "/".
  static std::string entry_key(const std::string& folder_key, std::string_view name) {
    std::string key;
    key.reserve(folder_key.size() + 1 + name.size());
    key.append(folder_key).append("/").append(name);
    return key;
  }

 private:
  std::unordered_map<std::string, unsigned char> types_;
  std::unordered_set<std::string> whole_folders_;
};

}  // namespace

std::string thumbnail_seek_text(double duration_seconds) {
  const double seek = duration_seconds > 0.0 && std::isfinite(duration_seconds) ? duration_seconds * 0.1 : 0.0;
  return fmt::format("{:.3f}", seek);
}

Result<fs::path> make_item_path(const fs::path& root, ItemKind kind, std::string_view stem,
                                std::string_view extension) {
  const fs::path folder = root / item_kind_folder(kind);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return folder / fmt::format("{}.{}", stem, extension);
}

bool is_unfinished_save_name(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  constexpr std::size_t kUlidSize = 26;
  if (name.size() <= kUlidSize + 1 + kTmp.size() || !name.ends_with(kTmp)) return false;
  if (!is_ulid(name.substr(0, kUlidSize)) || name[kUlidSize] != '.') return false;
  const std::string_view extension = name.substr(kUlidSize + 1, name.size() - kUlidSize - 1 - kTmp.size());
  if (extension.size() > 16) return false;
  return std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

fs::path unfinished_save_path(const fs::path& destination) {
  fs::path tmp = destination;
  tmp += ".tmp";
  if (is_unfinished_save_name(tmp.filename().string())) return tmp;
  const std::string name = destination.filename().string();
  return destination.parent_path() / (name.substr(0, name.find('.')) + ".part.tmp");
}

std::optional<std::vector<std::string>> list_folder_names(const fs::path& folder) {
  FolderListing listing = list_folder(folder);
  if (!listing.opened) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(listing.entries.size());
  for (auto& entry : listing.entries) names.push_back(std::move(entry.first));
  return names;
}

fs::path unfinished_thumbnail_path(const fs::path& thumbnail) {
  const std::string id = thumbnail.stem().string();
  return thumbnail.parent_path() / fmt::format("{}.{}{}", id, new_ulid(), kUnfinishedThumbnailEnd);
}

bool is_unfinished_thumbnail_name(std::string_view name) {
  constexpr std::size_t kUlidSize = 26;
  if (name.size() != 2 * kUlidSize + 1 + kUnfinishedThumbnailEnd.size() || !name.ends_with(kUnfinishedThumbnailEnd))
    return false;
  return is_ulid(name.substr(0, kUlidSize)) && name[kUlidSize] == '.' && is_ulid(name.substr(kUlidSize + 1, kUlidSize));
}

std::vector<std::string> thumbnail_args(std::string_view seek, const fs::path& input, const fs::path& target) {
  return {
      "-hide_banner", "-loglevel", "error", "-nostats", "-y",  //
      "-ss", std::string(seek),                              //
      "-i", input.string(),                                  //
      "-frames:v", "1",                                      //
      "-vf", "scale=480:-2",                                 //
      "-q:v", "4",                                           //
      "-update", "1",                                        //
      target.string(),
  };
}

// ---- Lock -----------------------------------------------------------------

std::vector<LibraryItem>& Library::Lock::items() { return library_->state_.items; }

const std::vector<LibraryItem>& Library::Lock::items() const { return library_->state_.items; }

const fs::path& Library::Lock::root() const { return library_->state_.root; }

Result<void> Library::Lock::save() const { return library_->write_locked(library_->state_); }

void Library::Lock::save_soon() const { library_->schedule_locked(library_->state_); }

void Library::Lock::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
}

// ---- Library --------------------------------------------------------------

Library::Library(fs::path root, std::shared_ptr<const Clock> clock, std::chrono::milliseconds write_interval)
    : clock_(std::move(clock)),
      write_interval_(write_interval),
      thumbnail_slots_(std::max(1u, std::thread::hardware_concurrency())) {
  if (!clock_) clock_ = std::shared_ptr<const Clock>(&real_clock(), [](const Clock*) {});
  state_.root = std::move(root);
}

Library::~Library() {
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    if (state_.waiting_since) {
      if (Result<void> written = write_locked(state_); !written)
        log::warn(kLogTarget, "the library's last changes could not be written: {}", written.error().fmt());
    }
  }
  batch_wake_.notify_all();
  if (batch_writer_.joinable()) batch_writer_.join();
}

Result<void> Library::flush() {
  std::lock_guard lock(state_mutex_);
  if (!state_.waiting_since) return {};
  return write_locked(state_);
}

void Library::Slots::take() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void Library::Slots::give() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

Result<void> Library::write_locked(State& state) {
  const std::uint64_t round = ++state.writes_tried;
  Result<void> saved = save(state.root, state.items);
  if (!saved) {
    state.last_failed = round;
    state.last_failure = saved.error();
  } else {
    index_writes_.fetch_add(1);
    state.last_written = round;
    state.waiting_since.reset();
    state.last_write = clock_->now_monotonic();
  }
  write_tried_.notify_all();
  return saved;
}

void Library::schedule_locked(State& state, bool at_once) {
  MonotonicTime since = clock_->now_monotonic();
  if (at_once) since -= write_interval_;
  if (!state.waiting_since || since < *state.waiting_since) state.waiting_since = since;
  if (!batch_writer_.joinable() && !stopping_) {
    try {
      batch_writer_ = std::thread([this] { run_batch_writer(); });
    } catch (const std::system_error&) {
      // No thread: written at once instead.
      if (Result<void> written = write_locked(state); !written)
        log::warn(kLogTarget, "the library's index could not be written: {}", written.error().fmt());
      return;
    }
  }
  batch_wake_.notify_all();
}

std::optional<MonotonicTime> Library::batch_due_locked(const State& state) const {
  if (!state.waiting_since) return std::nullopt;
  MonotonicTime due = *state.waiting_since + write_interval_;
  if (state.last_write) due = std::max(due, *state.last_write + write_interval_);
  return due;
}

bool Library::write_due_locked(State& state) {
  const std::optional<MonotonicTime> due = batch_due_locked(state);
  const MonotonicTime now = clock_->now_monotonic();
  if (!due || now < *due) return false;
  if (Result<void> written = write_locked(state); !written) {
    // Tried again one interval on; the changes stay in memory meanwhile.
    log::warn(kLogTarget, "the library's index could not be written: {}", written.error().fmt());
    state.last_write = now;
  }
  return true;
}

bool Library::write_if_due() {
  std::lock_guard lock(state_mutex_);
  return write_due_locked(state_);
}

void Library::run_batch_writer() {
  // The wait is on the real clock while the due time is on the library's:
  // a short wait at a time follows either.
  constexpr std::chrono::milliseconds kLongestWait{50};
  std::unique_lock lock(state_mutex_);
  while (!stopping_) {
    const std::optional<MonotonicTime> due = batch_due_locked(state_);
    if (!due) {
      batch_wake_.wait(lock);
      continue;
    }
    if (write_due_locked(state_)) continue;
    const auto left = *due - clock_->now_monotonic();
    batch_wake_.wait_for(lock, std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1), kLongestWait));
  }
}

fs::path Library::root() const {
  std::lock_guard lock(state_mutex_);
  return state_.root;
}

void Library::set_root(const fs::path& root) {
  std::lock_guard lock(state_mutex_);
  if (same_path_components(root, state_.root)) return;
  // What waits for the batch writer belongs to the folder that is left.
  if (state_.waiting_since) {
    if (Result<void> written = write_locked(state_); !written)
      log::warn(kLogTarget, "the last changes of {} could not be written: {}", state_.root.string(),
                written.error().fmt());
    state_.waiting_since.reset();
  }
  state_.root = root;
  state_.items.clear();
  state_.loaded = false;
}

LibraryTools Library::tools() const {
  std::lock_guard lock(tools_mutex_);
  return tools_;
}

void Library::set_tools(LibraryTools tools) {
  LibraryTools old;
  {
    std::lock_guard lock(tools_mutex_);
    old = std::exchange(tools_, std::move(tools));
  }
  // The old record (and its callback) is dropped outside the lock.
}

void Library::set_change_callback(std::shared_ptr<const ChangeCallback> callback) {
  std::shared_ptr<const ChangeCallback> old;
  std::lock_guard lock(change_mutex_);
  old = std::exchange(change_callback_, std::move(callback));
}

void Library::set_notice_callback(std::shared_ptr<const NoticeCallback> callback) {
  std::shared_ptr<const NoticeCallback> old;
  std::lock_guard lock(notice_mutex_);
  old = std::exchange(notice_callback_, std::move(callback));
}

void Library::set_progress_callback(std::shared_ptr<const ProgressCallback> callback) {
  std::shared_ptr<const ProgressCallback> old;
  std::lock_guard lock(progress_mutex_);
  old = std::exchange(progress_callback_, std::move(callback));
}

void Library::notify_changed(std::optional<LibraryChange> change) const {
  std::shared_ptr<const ChangeCallback> callback;
  {
    std::lock_guard lock(change_mutex_);
    callback = change_callback_;
  }
  if (callback && *callback) (*callback)(change);
}

void Library::notify_changed(std::string id) const {
  notify_changed(LibraryChange{{std::move(id)}, {}});
}

void Library::send_progress(const AdoptionProgress& progress) const {
  std::shared_ptr<const ProgressCallback> callback;
  {
    std::lock_guard lock(progress_mutex_);
    callback = progress_callback_;
  }
  if (callback && *callback) (*callback)(progress);
}

void Library::send_notice(const std::string& text) const {
  std::shared_ptr<const NoticeCallback> callback;
  {
    std::lock_guard lock(notice_mutex_);
    callback = notice_callback_;
  }
  if (callback && *callback) (*callback)(fmt::format("Library: {}", text));
}

Result<Library::Lock> Library::open() {
  std::unique_lock lock(state_mutex_);
  if (!state_.loaded) TRY(load_locked(state_));
  return Lock(this, std::move(lock));
}

Result<void> Library::save(const fs::path& root, const std::vector<LibraryItem>& items) {
  const std::string bytes = TRY(serialize_index_file(items));
  const fs::path index = root / kIndexFileName;
  TRY(write_atomic(index, bytes));
  (void)write_atomic(with_suffix(index, ".bak"), bytes);
  return {};
}

namespace {

// The library's folders, in this order: one per kind, then "thumbs".
Result<void> make_library_folders(const fs::path& root) {
  for (const ItemKind kind : kItemKinds) {
    std::error_code ec;
    fs::create_directories(root / item_kind_folder(kind), ec);
    if (ec) return fail(CoreError::from_error_code(ec));
  }
  std::error_code ec;
  fs::create_directories(root / kThumbsFolder, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return {};
}

// The index as a load found it: its items (none for a new library or one
// that could not be restored), and the notice for the user when the file was
// damaged.
struct IndexRead {
  std::optional<IndexFile> index;
  std::optional<std::string> notice;
};

// A damaged index (`error_text` says why) is kept aside as ".damaged" and
// replaced by its ".bak" copy when that reads; else the library starts from
// defaults. Either way the user is told.
IndexRead recover_damaged_index(const fs::path& index_path, const std::string& error_text) {
  IndexRead read;
  std::string note;
  const fs::path damaged = with_suffix(index_path, ".damaged");
  if (std::rename(index_path.c_str(), damaged.c_str()) == 0) {
    note = fmt::format(" The damaged file was kept as {}.", damaged.string());
  }
  const fs::path bak = with_suffix(index_path, ".bak");
  std::optional<IndexFile> restored;
  if (const RegularFileRead bak_bytes = read_regular_file(bak, kIndexFileLimit); bak_bytes.ok()) {
    if (auto bak_index = parse_index_file(bak_bytes.bytes)) restored = std::move(*bak_index);
  }
  if (restored) {
    read.index = std::move(restored);
    if (const RegularFileRead again = read_regular_file(bak, kIndexFileLimit); again.ok())
      (void)write_atomic(index_path, again.bytes);
    read.notice = fmt::format("{} could not be read ({}); restored the last saved copy.{}", index_path.string(),
                              error_text, note);
  } else {
    read.notice = fmt::format("{} could not be read ({}); using defaults.{}", index_path.string(), error_text, note);
  }
  return read;
}

// Opened without blocking and read up to a bound: a FIFO, a device or a
// folder in its place is no index we wrote, and is set aside like a damaged one.
Result<IndexRead> read_index(const fs::path& index_path) {
  const RegularFileRead bytes = read_regular_file(index_path, kIndexFileLimit);
  std::optional<std::string> error_text;
  if (bytes.ok()) {
    auto parsed = parse_index_file(bytes.bytes);
    if (parsed) return IndexRead{std::move(*parsed), std::nullopt};
    error_text = std::move(parsed.error());
  } else if (bytes.unusable()) {
    error_text = bytes.reason;
  } else if (!bytes.missing()) {
    // No index is a new library. Any other read failure says nothing about the
    // file's content: recovering from it would move a good index aside and
    // save the folder scan over it, losing titles and uploads, so the load
    // fails and is tried again by the next operation.
    return fail(CoreError::from_errno(bytes.os_code));
  }
  if (!error_text) return IndexRead{};
  return recover_damaged_index(index_path, *error_text);
}

// An id names the item's thumbnail file: one that is not a ULID could name
// a file anywhere, so the item is left out. True when one was.
bool drop_items_without_ulid(std::vector<LibraryItem>& items, const fs::path& index_path) {
  bool changed = false;
  std::erase_if(items, [&](const LibraryItem& item) {
    if (is_ulid(item.id)) return false;
    log::warn(kLogTarget, "left out an item of {} whose id is not a ULID: {:?}", index_path.string(), item.id);
    changed = true;
    return true;
  });
  return changed;
}

// The kind folders and "thumbs" are listed once: the sweep, the checks of
// the index's files and the folder scan all go by these listings.
struct LoadListings {
  std::array<FolderListing, kItemKinds.size()> kinds;
  FolderListing thumbs;
};

LoadListings list_library_folders(const fs::path& root) {
  LoadListings listings;
  for (std::size_t i = 0; i < kItemKinds.size(); ++i)
    listings.kinds[i] = list_folder(root / item_kind_folder(kItemKinds[i]));
  listings.thumbs = list_folder(root / kThumbsFolder);
  return listings;
}

// What a killed save left behind, in the kind folders and the other folders
// our saves write to.
void sweep_unfinished_saves(const fs::path& root, LoadListings& listings) {
  for (std::size_t i = 0; i < kItemKinds.size(); ++i)
    remove_unfinished_files(root / item_kind_folder(kItemKinds[i]), listings.kinds[i]);
  for (const std::string_view name : kSaveFolders) {
    if (std::ranges::any_of(kItemKinds, [&](ItemKind kind) { return item_kind_folder(kind) == name; })) continue;
    FolderListing other = list_folder(root / name);
    if (other.opened) remove_unfinished_files(root / name, other);
  }
}

ListedFiles listed_files(const fs::path& root, const LoadListings& listings) {
  ListedFiles listed;
  for (std::size_t i = 0; i < kItemKinds.size(); ++i)
    listed.add_folder(root / item_kind_folder(kItemKinds[i]), listings.kinds[i]);
  listed.add_folder(root / kThumbsFolder, listings.thumbs);
  return listed;
}

// Whether the path of `key` lies inside the folder of `folder_key` (both
// `components_key`s).
bool key_within(const std::string& key, const std::string& folder_key) {
  if (folder_key.empty()) return !key.empty() && key.front() != '/';
  const bool root_folder = folder_key == "/";
  if (root_folder) return key.size() > 1 && key.front() == '/';
  return key.size() > folder_key.size() && key.starts_with(folder_key) && key[folder_key.size()] == '/';
}

// Items whose video has gone are dropped; thumbnails that have gone are
// forgotten. An item whose video lies outside `root` (a library folder
// copied or moved by hand) takes the file of the same name in its kind's
// folder here, when that is listed, no other item names it and its size is
// the item's "sizeBytes"; a thumbnail outside `root` likewise takes the one
// of its name in "thumbs". An item without a thumbnail takes
// "thumbs/{id}.jpg" when that is there (a thumbnail whose batched write a
// crash cut short). The paths of the kept videos go into `listed_paths`.
// True when anything changed.
bool keep_present_items(std::vector<LibraryItem>& items, const fs::path& root, const ListedFiles& listed,
                        std::unordered_set<std::string>& listed_paths) {
  const std::string root_key = components_key(root);
  // Each video's key, once; and the files of this root that items name as
  // they stand, which a moved item never takes (needed only when one is).
  std::vector<std::string> keys;
  keys.reserve(items.size());
  bool any_outside = false;
  for (const LibraryItem& item : items) {
    keys.push_back(components_key(item.path));
    any_outside = any_outside || !key_within(keys.back(), root_key);
  }
  std::unordered_set<std::string_view> named_inside;
  if (any_outside) {
    for (const std::string& key : keys)
      if (key_within(key, root_key)) named_inside.insert(key);
  }
  // A file of this root in place of one outside it, when it is listed and
  // free; a video also only when its size is the item's: another file of
  // the same name is no copy of it, and is adopted as a video of its own.
  const auto here_instead = [&](const fs::path& path, std::string_view folder,
                                std::optional<std::uint64_t> video_size) -> std::optional<fs::path> {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    fs::path candidate = root / folder / name;
    const std::string key = components_key(candidate);
    if (video_size && (named_inside.contains(key) || listed_paths.contains(key))) return std::nullopt;
    if (!listed.is_regular(key, candidate)) return std::nullopt;
    if (video_size) {
      struct stat st{};
      if (::stat(candidate.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != *video_size)
        return std::nullopt;
    }
    return candidate;
  };

  bool changed = false;
  std::vector<LibraryItem> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    LibraryItem& item = items[i];
    std::string key = keys[i];  // named_inside views the kept one
    if (!key_within(key, root_key)) {
      if (auto here = here_instead(item.path, item_kind_folder(item.kind), item.size_bytes)) {
        item.path = std::move(*here);
        key = components_key(item.path);
        changed = true;
      }
    }
    if (!listed.is_regular(key, item.path)) {
      changed = true;
      continue;
    }
    if (item.thumbnail) {
      std::string thumb_key = components_key(*item.thumbnail);
      if (!key_within(thumb_key, root_key)) {
        if (auto here = here_instead(*item.thumbnail, kThumbsFolder, std::nullopt)) {
          item.thumbnail = std::move(*here);
          thumb_key = components_key(*item.thumbnail);
          changed = true;
        }
      }
      if (!listed.is_regular(thumb_key, *item.thumbnail)) {
        item.thumbnail.reset();
        changed = true;
      }
    }
    if (!item.thumbnail) {
      const fs::path own = root / kThumbsFolder / (item.id + ".jpg");
      if (listed.is_regular(own)) {
        item.thumbnail = own;
        changed = true;
      }
    }
    listed_paths.insert(std::move(key));
    kept.push_back(std::move(item));
  }
  items = std::move(kept);
  return changed;
}

// What an adopted video is told by: the library's root and listings, the
// ffprobe that measures it (none: unmeasured), the clock of its default
// title and where its progress goes.
struct Adoption {
  const fs::path& root;
  const ListedFiles& listed;
  const std::optional<fs::path>& ffprobe;
  const Clock& clock;
  std::function<void(const AdoptionProgress&)> progress;
};

// A video found in a kind folder, before it is measured.
struct FoundVideo {
  ItemKind kind;
  fs::path path;
  struct stat st;
};

// The item for a video found in a kind folder: its stem is its id when that
// is a free ULID (else a new one) and its title when it is not a ULID.
LibraryItem adopted_item(const FoundVideo& found, std::unordered_set<std::string>& ids, const Adoption& adoption) {
  const std::string stem = utf8_decode_lossy(found.path.stem().string());
  const bool stem_is_ulid = is_ulid(stem);

  LibraryItem item;
  item.id = stem_is_ulid && !ids.contains(stem) ? stem : new_ulid();
  ids.insert(item.id);
  item.kind = found.kind;
  item.path = found.path;
  item.created_at = to_rfc3339(static_cast<std::int64_t>(found.st.st_mtim.tv_sec));
  item.size_bytes = static_cast<std::uint64_t>(found.st.st_size);
  const fs::path thumb = adoption.root / kThumbsFolder / (item.id + ".jpg");
  if (adoption.listed.is_regular(thumb)) item.thumbnail = thumb;
  item.title = stem_is_ulid ? default_title(found.kind, adoption.clock.now_system()) : stem;
  return item;
}

// Runs `measure(i)` for every i below `count` on up to one thread per core,
// telling `progress` at the start, at each further hundredth and at the end.
void measure_all(std::size_t count, const std::function<void(std::size_t)>& measure,
                 const std::function<void(const AdoptionProgress&)>& progress) {
  if (progress) progress({count, 0});
  std::mutex mutex;
  std::condition_variable done_changed;
  std::size_t done = 0;
  std::size_t next = 0;
  const auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (next == count) return;
        i = next++;
      }
      measure(i);
      {
        std::lock_guard lock(mutex);
        ++done;
      }
      done_changed.notify_one();
    }
  };
  const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  workers.reserve(threads);
  try {
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // No further thread could be made: the ones there do all.
  }
  if (workers.empty()) {
    work();
  } else {
    // This thread tells the progress, in order, while the workers measure.
    std::unique_lock lock(mutex);
    std::size_t told = 0;
    while (done < count) {
      done_changed.wait(lock, [&] { return done > told; });
      if (progress && done < count && done * 100 / count > told * 100 / count) {
        const std::size_t now = done;
        lock.unlock();
        progress({count, now});
        lock.lock();
      }
      told = done;
    }
  }
  for (std::thread& worker : workers) worker.join();
  if (progress && count > 0) progress({count, count});
}

// Videos in the kind folders that the index does not list are adopted, in
// the order the folder scan meets them. True when one was.
bool adopt_unlisted_videos(std::vector<LibraryItem>& items, const LoadListings& listings,
                           std::unordered_set<std::string>& listed_paths, const Adoption& adoption) {
  std::vector<FoundVideo> found;
  for (std::size_t i = 0; i < kItemKinds.size(); ++i) {
    const ItemKind kind = kItemKinds[i];
    if (!listings.kinds[i].opened) continue;
    const fs::path folder = adoption.root / item_kind_folder(kind);
    const std::string folder_key = components_key(folder);
    for (const auto& [name, type] : listings.kinds[i].entries) {
      // A listed file needs no look at the disk.
      if (!listed_paths.insert(ListedFiles::entry_key(folder_key, name)).second) continue;
      const fs::path path = folder / name;
      if (!listed_regular(type, path) || !has_video_extension(path)) continue;
      // The index holds only UTF-8 paths: a file whose name is not UTF-8 could
      // never be saved, and with it nothing else could be.
      if (!is_valid_utf8(path.native())) continue;

      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) continue;
      found.push_back({kind, path, st});
    }
  }
  if (found.empty()) return false;

  std::unordered_set<std::string> ids;
  ids.reserve(items.size() + found.size());
  for (const LibraryItem& item : items) ids.insert(item.id);
  const std::size_t first = items.size();
  items.reserve(first + found.size());
  for (const FoundVideo& video : found) items.push_back(adopted_item(video, ids, adoption));

  const auto measure = [&](std::size_t i) {
    if (!adoption.ffprobe) return;
    LibraryItem& item = items[first + i];
    if (auto info = probe_media(*adoption.ffprobe, item.path)) {
      item.duration_seconds = info->duration_seconds;
      item.width = info->width;
      item.height = info->height;
      item.has_audio = info->has_audio;
    }
  };
  measure_all(found.size(), measure, adoption.progress);
  return true;
}

}  // namespace

Result<void> Library::load_locked(State& state) {
  const fs::path& root = state.root;
  TRY(make_library_folders(root));

  const fs::path index_path = root / kIndexFileName;
  IndexRead read = TRY(read_index(index_path));
  if (read.notice) send_notice(*read.notice);

  std::vector<LibraryItem> working;
  if (read.index) working = std::move(read.index->items);
  bool changed = drop_items_without_ulid(working, index_path);

  LoadListings listings = list_library_folders(root);
  // While a save (a thumbnail) of ours runs its file may be one of the
  // leftovers, so all stay. The listing comes first: a file made after it is
  // not in it, and one made before it belongs to a run counted by now.
  if (running_saves_->load() == 0) sweep_unfinished_saves(root, listings);
  if (running_thumbnails_.load() == 0)
    remove_unfinished_files(root / kThumbsFolder, listings.thumbs, is_unfinished_thumbnail_name);
  const ListedFiles listed = listed_files(root, listings);

  const std::optional<fs::path> ffprobe = tools().ffprobe;
  std::unordered_set<std::string> listed_paths;
  if (keep_present_items(working, root, listed, listed_paths)) changed = true;
  const auto progress = [this](const AdoptionProgress& p) { send_progress(p); };
  if (adopt_unlisted_videos(working, listings, listed_paths, {root, listed, ffprobe, *clock_, progress}))
    changed = true;

  state.items = std::move(working);
  state.loaded = true;

  if (changed) TRY(write_locked(state));
  return {};
}

Result<fs::path> Library::new_item_path(ItemKind kind, std::string_view stem, std::string_view extension) {
  return make_item_path(root(), kind, stem, extension);
}

Result<LibrarySave> Library::begin_save() {
  Lock lock = TRY(open());
  // Counted under the state lock: a load either ran before (and this save has
  // written nothing yet) or sees the hold.
  running_saves_->fetch_add(1);
  std::shared_ptr<std::atomic<std::size_t>> count = running_saves_;
  std::shared_ptr<const void> hold(nullptr, [count](const void*) { count->fetch_sub(1); });
  return LibrarySave{lock.root(), std::move(hold)};
}

Result<fs::path> Library::make_thumbnail(const LibraryItem& item) const {
  TRY(check_item_id(item.id));
  thumbnail_slots_.take();
  struct Give {
    Slots& slots;
    ~Give() { slots.give(); }
  } give{thumbnail_slots_};
  return make_thumbnail_in(root(), item);
}

Result<fs::path> Library::make_thumbnail_in(const fs::path& root, const LibraryItem& item) const {
  TRY(check_item_id(item.id));
  const LibraryTools tools_copy = tools();
  if (!tools_copy.ffmpeg) return fail(CoreError::ffmpeg_missing());
  const fs::path thumbs = root / kThumbsFolder;
  std::error_code ec;
  fs::create_directories(thumbs, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  const fs::path target = thumbs / (item.id + ".jpg");

  // FFmpeg writes a name of this run's own, which becomes the thumbnail only
  // once it is whole: a run that fails or is cut short (a quit, a kill, the
  // time limit) leaves the thumbnail as it was, and what a killed program
  // leaves is no name a load takes (it removes it).
  running_thumbnails_.fetch_add(1);
  struct Done {
    std::atomic<std::size_t>& running;
    ~Done() { running.fetch_sub(1); }
  } done{running_thumbnails_};
  const fs::path work = unfinished_thumbnail_path(target);
  ChildCommand command;
  command.program = tools_copy.ffmpeg->string();
  command.args = thumbnail_args(thumbnail_seek_text(item.duration_seconds), absolute_path(item.path),
                                absolute_path(work));
  if (auto ran = command_output(command, kThumbnailTimeLimit); !ran) {
    remove_quietly(work);
    return fail(std::move(ran).error());
  }
  // On the disk before its name is: a power cut must not leave an empty
  // file under the thumbnail's name.
  if (const int err = sync_path(work); err != 0) {
    remove_quietly(work);
    if (err == ENOENT) return fail(CoreError::ffmpeg(std::string(kNoThumbnailWrittenText)));
    return fail(CoreError::from_errno(err));
  }
  TRY(finish_by_rename(work, target));
  return target;
}

Result<LibraryItem> Library::add(ItemKind kind, std::string id, const fs::path& path, std::optional<std::string> title,
                                 std::optional<fs::path> into, IndexWrite write) {
  TRY(check_item_id(id));
  const LibraryTools tools_copy = tools();
  if (!tools_copy.ffprobe) return fail(CoreError::ffmpeg_missing());
  const MediaInfo info = TRY(probe_media(*tools_copy.ffprobe, path));

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(CoreError::from_error_code(ec));

  const fs::path library_root = into ? *into : root();
  const SystemTime now = clock_->now_system();
  LibraryItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.title = title ? std::move(*title) : default_title(kind, now);
  item.path = path;
  item.created_at = to_rfc3339(now);
  item.duration_seconds = info.duration_seconds;
  item.size_bytes = static_cast<std::uint64_t>(size);
  item.width = info.width;
  item.height = info.height;
  item.has_audio = info.has_audio;
  if (auto thumb = make_thumbnail_in(library_root, item)) item.thumbnail = std::move(*thumb);

  const auto file_into = [&item](std::vector<LibraryItem>& items) {
    std::erase_if(items, [&](const LibraryItem& other) { return other.id == item.id; });
    items.push_back(item);
  };
  // A thumbnail made for an item that could not be filed goes with it,
  // unless an item that stays names the same file.
  const auto not_filed = [&item](CoreError error, const std::vector<LibraryItem>& kept) {
    if (item.thumbnail && std::none_of(kept.begin(), kept.end(), [&](const LibraryItem& other) {
          return other.thumbnail && same_path_components(*other.thumbnail, *item.thumbnail);
        })) {
      std::error_code ignored;
      fs::remove(*item.thumbnail, ignored);
    }
    return fail(std::move(error));
  };

  Result<Lock> opened = open();
  if (!opened) return not_filed(std::move(opened).error(), {});
  Lock lock = std::move(*opened);
  if (!same_path_components(lock.root(), library_root)) {
    // The root moved on while this file was made: it belongs to the library
    // it was made for, whose index is loaded on its own. Under the state lock,
    // so that no load or other filing of that folder runs meanwhile.
    State other;
    other.root = library_root;
    if (Result<void> loaded = load_locked(other); !loaded) return not_filed(std::move(loaded).error(), {});
    std::vector<LibraryItem> before = other.items;
    file_into(other.items);
    if (Result<void> saved = save(other.root, other.items); !saved) return not_filed(std::move(saved).error(), before);
    return item;  // the listed library did not change
  }
  std::vector<LibraryItem>& items = lock.items();
  // What the item replaces, with its places, so that a failed save puts it
  // back without a copy of the whole list.
  std::vector<std::pair<std::size_t, LibraryItem>> replaced;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].id == item.id) replaced.emplace_back(i, items[i]);
  file_into(items);
  if (write == IndexWrite::Batched && replaced.empty()) {
    // Waits for the first write tried after the item came in: one that
    // succeeded holds it (a later one would too); a failed one takes it out.
    State& state = state_;
    const std::uint64_t after = state.writes_tried;
    schedule_locked(state, true);
    write_tried_.wait(lock.lock_, [&] { return state.writes_tried > after; });
    if (state.last_written <= after) {
      CoreError error = state.last_failure ? *state.last_failure
                                           : CoreError::io(IoError::make(IoKind::Other, "the index was not written"));
      if (same_path_components(state.root, library_root))
        std::erase_if(state.items, [&](const LibraryItem& other) { return other.id == item.id; });
      return not_filed(std::move(error), state.items);
    }
    lock.unlock();
    notify_changed(item.id);
    return item;
  }
  if (Result<void> saved = lock.save(); !saved) {
    // As it was: no item names a file the index does not hold.
    items.pop_back();
    for (auto& [place, old] : replaced) items.insert(items.begin() + static_cast<std::ptrdiff_t>(place), std::move(old));
    return not_filed(std::move(saved).error(), items);
  }
  lock.unlock();
  notify_changed(item.id);
  return item;
}

Result<LibraryItem> Library::get(std::string_view id) {
  Lock lock = TRY(open());
  for (const LibraryItem& item : lock.items()) {
    if (item.id == id) return item;
  }
  return fail(CoreError::invalid(std::string(kMissingItem)));
}

Result<LibraryItem> Library::add_upload(std::string_view id, UploadRecord record) {
  record.uploaded_at = to_rfc3339(clock_->now_system());
  Lock lock = TRY(open());
  std::vector<LibraryItem>& items = lock.items();
  const auto it = std::find_if(items.begin(), items.end(), [&](const LibraryItem& item) { return item.id == id; });
  if (it == items.end()) return fail(CoreError::invalid(std::string(kMissingItem)));
  it->uploads.push_back(std::move(record));
  LibraryItem copy = *it;
  TRY(lock.save());
  lock.unlock();
  notify_changed(copy.id);
  return copy;
}

Result<LibraryItem> Library::remove_upload(std::string_view id, std::string_view url) {
  Lock lock = TRY(open());
  std::vector<LibraryItem>& items = lock.items();
  const auto it = std::find_if(items.begin(), items.end(), [&](const LibraryItem& item) { return item.id == id; });
  if (it == items.end()) return fail(CoreError::invalid(std::string(kMissingItem)));
  std::erase_if(it->uploads, [&](const UploadRecord& record) { return record.url == url; });
  LibraryItem copy = *it;
  TRY(lock.save());
  lock.unlock();
  notify_changed(copy.id);
  return copy;
}

}  // namespace zavo
