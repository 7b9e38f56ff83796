/*
 * Puts a shared `Library` behind the `ClipLibrary` interface. `clip_library` wraps the pointer in
 * a `LibraryDoor`, whose overrides pass their arguments on and hand back the library's own results
 * and errors. The door keeps no items, callbacks or locks of its own, so state and locking stay
 * with the library.
 */
#include "core/library/clip_library.hpp"

namespace zavo {
namespace {

class LibraryDoor final : public ClipLibrary {
 public:
  // The pointer must not be null, since the calls below use it unchecked.
  explicit LibraryDoor(std::shared_ptr<Library> library) : library_(std::move(library)) {}

  std::filesystem::path root() const override { return library_->root(); }
  void set_root(const std::filesystem::path& folder) override { library_->set_root(folder); }
  void set_tools(LibraryTools tools) override { library_->set_tools(std::move(tools)); }
  LibraryTools tools() const override { return library_->tools(); }
  void set_change_callback(std::shared_ptr<const ChangeCallback> callback) override {
    library_->set_change_callback(std::move(callback));
  }
  void set_notice_callback(std::shared_ptr<const NoticeCallback> callback) override {
    library_->set_notice_callback(std::move(callback));
  }
  void set_progress_callback(std::shared_ptr<const ProgressCallback> callback) override {
    library_->set_progress_callback(std::move(callback));
  }
  Result<std::filesystem::path> new_item_path(ItemKind kind, std::string_view stem,
                                              std::string_view extension) override {
    return library_->new_item_path(kind, stem, extension);
  }
  Result<LibraryItem> add(ItemKind kind, std::string id, const std::filesystem::path& path,
                          std::optional<std::string> title, std::optional<std::filesystem::path> into) override {
    return library_->add(kind, std::move(id), path, std::move(title), std::move(into));
  }
  Result<LibraryItem> trim(const TrimRequest& request) override { return library_->trim(request); }
  Result<LibrarySave> begin_save() override { return library_->begin_save(); }
  Result<LibraryItem> get(std::string_view id) override { return library_->get(id); }
  Result<LibraryItem> add_upload(std::string_view id, UploadRecord record) override {
    return library_->add_upload(id, std::move(record));
  }
  Result<LibraryItem> remove_upload(std::string_view id, std::string_view url) override {
    return library_->remove_upload(id, url);
  }
  std::string default_title(ItemKind kind) const override {
    // The `zavo::` picks the free function; the bare name would find this method instead. The time
    // comes from the library's clock.
    return zavo::default_title(kind, library_->clock().now_system());
  }
  // Shares ownership, so a caller may keep the library beyond the life of the door.
  std::shared_ptr<Library> library() const override { return library_; }

 private:
  // Keeps the library alive at least as long as the door.
  std::shared_ptr<Library> library_;
};

}  // namespace

std::shared_ptr<ClipLibrary> clip_library(std::shared_ptr<Library> library) {
  return std::make_shared<LibraryDoor>(std::move(library));
}

}  // namespace zavo
