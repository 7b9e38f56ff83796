/*
 * Passes calls straight through to the wrapped library and counts the calls of `add` on the way.
 * When that count reaches `fail_at`, the call is answered with an ENOSPC error and the wrapped
 * library never hears of it. The rest of the state, such as the root, the tools and the callbacks,
 * lives in the wrapped library alone.
 */
#include "tests/support/failing_library.hpp"

#include <cerrno>

namespace zavo::test {

std::filesystem::path FailingLibrary::root() const { return inner_->root(); }
void FailingLibrary::set_root(const std::filesystem::path& folder) { inner_->set_root(folder); }
void FailingLibrary::set_tools(LibraryTools tools) { inner_->set_tools(std::move(tools)); }
LibraryTools FailingLibrary::tools() const { return inner_->tools(); }
void FailingLibrary::set_change_callback(std::shared_ptr<const ChangeCallback> callback) {
  inner_->set_change_callback(std::move(callback));
}
void FailingLibrary::set_notice_callback(std::shared_ptr<const NoticeCallback> callback) {
  inner_->set_notice_callback(std::move(callback));
}
Result<std::filesystem::path> FailingLibrary::new_item_path(ItemKind kind, std::string_view stem,
                                                            std::string_view extension) {
  return inner_->new_item_path(kind, stem, extension);
}
Result<LibraryItem> FailingLibrary::add(ItemKind kind, std::string id, const std::filesystem::path& path,
                                        std::optional<std::string> title, std::optional<std::filesystem::path> into) {
  // The count goes up before the comparison, so with `fail_at` 2 the first call is forwarded, the
  // second fails and the third is forwarded again. A `fail_at` of 0 never matches, since the first
  // call already counts as 1.
  if (++adds == fail_at) return fail(CoreError::from_errno(ENOSPC));
  return inner_->add(kind, std::move(id), path, std::move(title), std::move(into));
}
Result<LibrarySave> FailingLibrary::begin_save() { return inner_->begin_save(); }
Result<LibraryItem> FailingLibrary::trim(const TrimRequest& request) { return inner_->trim(request); }
Result<LibraryItem> FailingLibrary::get(std::string_view id) { return inner_->get(id); }
Result<LibraryItem> FailingLibrary::add_upload(std::string_view id, UploadRecord record) {
  return inner_->add_upload(id, std::move(record));
}
Result<LibraryItem> FailingLibrary::remove_upload(std::string_view id, std::string_view url) {
  return inner_->remove_upload(id, url);
}
std::string FailingLibrary::default_title(ItemKind kind) const { return inner_->default_title(kind); }
std::shared_ptr<Library> FailingLibrary::library() const { return inner_->library(); }

}  // namespace zavo::test
