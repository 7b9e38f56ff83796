// FailingLibrary: the real library behind the ClipLibrary interface, whose
// `fail_at`-th filing (counted from 1 over the library's life; 0: none)
// fails as a full drive fails it ("No space left on device"). For tests of
// saves that file several items. Thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "core/library/clip_library.hpp"

namespace zavo::test {

class FailingLibrary final : public ClipLibrary {
 public:
  explicit FailingLibrary(std::shared_ptr<ClipLibrary> inner) : inner_(std::move(inner)) {}

  std::atomic<int> fail_at{0};
  std::atomic<int> adds{0};  // every call of `add`, the failed one included

  std::filesystem::path root() const override;
  void set_root(const std::filesystem::path& folder) override;
  void set_tools(LibraryTools tools) override;
  LibraryTools tools() const override;
  void set_change_callback(std::shared_ptr<const ChangeCallback> callback) override;
  void set_notice_callback(std::shared_ptr<const NoticeCallback> callback) override;
  Result<std::filesystem::path> new_item_path(ItemKind kind, std::string_view stem,
                                              std::string_view extension) override;
  Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                          std::optional<std::string> title, std::optional<std::filesystem::path> into) override;
  Result<LibrarySave> begin_save() override;
  Result<LibraryItem> trim(const TrimRequest& request) override;
  Result<LibraryItem> get(std::string_view id) override;
  Result<LibraryItem> add_upload(std::string_view id, UploadRecord record) override;
  Result<LibraryItem> remove_upload(std::string_view id, std::string_view url) override;
  std::string default_title(ItemKind kind) const override;
  std::shared_ptr<Library> library() const override;

 private:
  std::shared_ptr<ClipLibrary> inner_;
};

}  // namespace zavo::test
