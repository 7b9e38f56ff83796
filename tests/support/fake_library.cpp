/*
 * Keeps a clip library in memory, guarded by one mutex, and lets a test script its failures and
 * read back what was asked of it. `add`, `add_upload` and `remove_upload` change the items under
 * the lock, release it, and then report the changed id through `fire_changed`. That order matters
 * because `fire_changed` takes the same non-recursive mutex, and a callback may well call the
 * library again. `put` and `set_root` change the items without reporting anything.
 */
#include "tests/support/fake_library.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace zavo::test {
namespace {

std::string_view kind_folder(ItemKind kind) {
  switch (kind) {
    case ItemKind::Clip: return "clips";
    case ItemKind::Recording: return "recordings";
    case ItemKind::Import: return "imports";
  }
  // Reached only for a value outside the enumerators above.
  return "clips";
}

}  // namespace

FakeLibrary::FakeLibrary(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path FakeLibrary::root() const {
  std::lock_guard lock(mutex_);
  return root_;
}

// A new root empties the items but keeps the recorded calls and the scripted failures. Paths are
// compared by their elements, not on disk, so "/a/b" and "/a/b/" count as different roots and the
// items go.
void FakeLibrary::set_root(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (folder == root_) return;
  root_ = folder;
  items_.clear();
}

// Counts each call, even when the same tools are handed over again.
void FakeLibrary::set_tools(LibraryTools tools) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
  ++set_tools_count_;
}

LibraryTools FakeLibrary::tools() const {
  std::lock_guard lock(mutex_);
  return tools_;
}

void FakeLibrary::set_change_callback(std::shared_ptr<const ChangeCallback> callback) {
  std::lock_guard lock(mutex_);
  changed_ = std::move(callback);
}

void FakeLibrary::set_notice_callback(std::shared_ptr<const NoticeCallback> callback) {
  std::lock_guard lock(mutex_);
  notice_ = std::move(callback);
}

// Makes the kind's folder but not the file, and does not check whether the file exists. With the
// default root, a Clip with stem "a" and extension "mp4" gives
// "/tmp/zavo-fake-library/clips/a.mp4", so the extension comes without its dot. `root()` locks for
// itself, so the mutex must not be held here.
Result<std::filesystem::path> FakeLibrary::new_item_path(ItemKind kind, std::string_view stem,
                                                         std::string_view extension) {
  std::filesystem::path folder = root() / kind_folder(kind);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return folder / fmt::format("{}.{}", stem, extension);
}

Result<LibraryItem> FakeLibrary::add(ItemKind kind, std::string id, const std::filesystem::path& path,
                                     std::optional<std::string> title, std::optional<std::filesystem::path> into) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so `add_calls` lists failed adds too. `into` has no other
    // effect; the item keeps `path` as given.
    calls_.push_back(AddCall{kind, id, path, title, std::move(into)});
    // The failure is not used up: each later `add` of this id fails as well. An item already filed
    // under the id stays, and no change is reported.
    if (auto it = failures_.find(id); it != failures_.end()) return fail(it->second);
  }
  LibraryItem item;
  item.id = id;
  item.kind = kind;
  item.title = title ? *title : default_title(kind);
  item.path = path;
  item.created_at = "2025-01-07T08:05:03Z";
  {
    std::lock_guard lock(mutex_);
    // Adding an id again replaces its item and moves it to the end of the list.
    std::erase_if(items_, [&](const LibraryItem& i) { return i.id == id; });
    items_.push_back(item);
  }
  fire_changed(LibraryChange{{item.id}, {}});
  return item;
}

std::string FakeLibrary::default_title(ItemKind kind) const {
  switch (kind) {
    case ItemKind::Clip: return fmt::format("Clip {}", kTitleTime);
    case ItemKind::Recording: return fmt::format("Recording {}", kTitleTime);
    case ItemKind::Import: return fmt::format("Import {}", kTitleTime);
  }
  return {};
}

void FakeLibrary::fail_add(const std::string& id, CoreError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(id, std::move(error));
}

std::vector<FakeLibrary::AddCall> FakeLibrary::add_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<LibraryItem> FakeLibrary::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

int FakeLibrary::set_tools_count() const {
  std::lock_guard lock(mutex_);
  return set_tools_count_;
}

// Copies the shared pointer under the lock and calls it after releasing it. The copy keeps the
// callback alive even if another thread empties or replaces the slot during the call.
void FakeLibrary::fire_changed(std::optional<LibraryChange> change) const {
  std::shared_ptr<const ChangeCallback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = changed_;
  }
  if (callback) (*callback)(change);
}

void FakeLibrary::fire_notice(std::string text) const {
  std::shared_ptr<const NoticeCallback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = notice_;
  }
  if (callback) (*callback)(text);
}

// True only while both slots are filled.
bool FakeLibrary::has_callbacks() const {
  std::lock_guard lock(mutex_);
  return changed_ && notice_;
}

Result<LibraryItem> FakeLibrary::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_)
    if (item.id == id) return item;
  return fail(CoreError::invalid("That library item no longer exists."));
}

Result<LibraryItem> FakeLibrary::add_upload(std::string_view id, UploadRecord record) {
  record.uploaded_at = "2025-01-07T08:05:03Z";
  LibraryItem copy;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const LibraryItem& i) { return i.id == id; });
    if (it == items_.end()) return fail(CoreError::invalid("That library item no longer exists."));
    it->uploads.push_back(std::move(record));
    // Checked after the record is stored, so a scripted failure still leaves the upload on the
    // item but reports no change. An unknown id is refused before this, whatever failure is set.
    if (upload_failure_) return fail(*upload_failure_);
    copy = *it;
  }
  fire_changed(LibraryChange{{copy.id}, {}});
  return copy;
}

Result<LibraryItem> FakeLibrary::remove_upload(std::string_view id, std::string_view url) {
  LibraryItem copy;
  {
    std::lock_guard lock(mutex_);
    // Checked before the lookup, unlike in `add_upload`: the item stays as it was, and an unknown
    // id gets the scripted error too.
    if (upload_failure_) return fail(*upload_failure_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const LibraryItem& i) { return i.id == id; });
    if (it == items_.end()) return fail(CoreError::invalid("That library item no longer exists."));
    // Drops each record with this url; when none matches, the call still succeeds and reports a
    // change.
    std::erase_if(it->uploads, [&](const UploadRecord& r) { return r.url == url; });
    copy = *it;
  }
  fire_changed(LibraryChange{{copy.id}, {}});
  return copy;
}

// Stays in force for both upload methods until it is called with an empty optional.
void FakeLibrary::fail_uploads(std::optional<CoreError> error) {
  std::lock_guard lock(mutex_);
  upload_failure_ = std::move(error);
}

void FakeLibrary::put(LibraryItem item) {
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [&](const LibraryItem& i) { return i.id == item.id; });
  items_.push_back(std::move(item));
}

}  // namespace zavo::test
