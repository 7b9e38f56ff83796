// FakeLibrary: a scriptable ClipLibrary for engine tests. For tests only.
//
// It files items in memory without probing (the item's title is the one
// given, else its `default_title`, which uses a fixed time so that titles can
// be compared), fails `add` for the ids the test names, keeps every tools
// record handed over, and can fire the callbacks the engine put in its slots
// as the real library would (no lock held). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/library/clip_library.hpp"

namespace zavo::test {

class FakeLibrary final : public ClipLibrary {
 public:
  explicit FakeLibrary(std::filesystem::path root = "/tmp/zavo-fake-library");

  std::filesystem::path root() const override;
  void set_root(const std::filesystem::path& folder) override;
  void set_tools(LibraryTools tools) override;
  LibraryTools tools() const override;
  void set_change_callback(std::shared_ptr<const ChangeCallback> callback) override;
  void set_notice_callback(std::shared_ptr<const NoticeCallback> callback) override;
  Result<std::filesystem::path> new_item_path(ItemKind kind, std::string_view stem,
                                              std::string_view extension) override;
  Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                          std::optional<std::string> title,
                          std::optional<std::filesystem::path> into = std::nullopt) override;
  std::string default_title(ItemKind kind) const override;
  Result<LibraryItem> get(std::string_view id) override;
  // Records stamped "2025-01-07T08:05:03Z"; `fail_uploads` makes both fail
  // after changing nothing (add: the record kept in memory, as the library).
  Result<LibraryItem> add_upload(std::string_view id, UploadRecord record) override;
  Result<LibraryItem> remove_upload(std::string_view id, std::string_view url) override;
  void fail_uploads(std::optional<CoreError> error);
  // Puts an item in place (replacing one with the same id).
  void put(LibraryItem item);

  // `add` of this id fails with `error`.
  void fail_add(const std::string& id, CoreError error);

  struct AddCall {
    ItemKind kind;
    std::string id;
    std::filesystem::path path;
    std::optional<std::string> title;
    std::optional<std::filesystem::path> into;
  };
  std::vector<AddCall> add_calls() const;
  std::vector<LibraryItem> items() const;
  int set_tools_count() const;

  // Calls the callback in the slot, if any, as the library does.
  void fire_changed(std::optional<LibraryChange> change = std::nullopt) const;
  void fire_notice(std::string text) const;
  bool has_callbacks() const;

  static constexpr std::string_view kTitleTime = "2025-01-07 09:05:03";

 private:
  mutable std::mutex mutex_;
  std::filesystem::path root_;
  LibraryTools tools_;
  int set_tools_count_ = 0;
  std::shared_ptr<const ChangeCallback> changed_;
  std::shared_ptr<const NoticeCallback> notice_;
  std::map<std::string, CoreError> failures_;
  std::vector<AddCall> calls_;
  std::vector<LibraryItem> items_;
  std::optional<CoreError> upload_failure_;
};

}  // namespace zavo::test
