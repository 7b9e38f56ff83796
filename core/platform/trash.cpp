#include "core/platform/trash.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace zavo::platform {

namespace {

class GioTrash final : public Trash {
 public:
  Result<void> move_to_trash(const std::filesystem::path& file) override {
    // The local file system's own GFile: the trash of a local file needs no
    // desktop daemon (and none is started for it).
    GFile* handle = g_vfs_get_file_for_path(g_vfs_get_local(), file.c_str());
    GError* error = nullptr;
    const gboolean moved = g_file_trash(handle, nullptr, &error);
    g_object_unref(handle);
    if (moved) return {};
    const std::string reason = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(trash_failure(reason));
  }
};

}  // namespace

CoreError trash_failure(std::string_view reason) {
  return CoreError::io(IoError::make(IoKind::Other, fmt::format(fmt::runtime(kTrashFailureText), reason)));
}

std::shared_ptr<Trash> desktop_trash() { return std::make_shared<GioTrash>(); }

}  // namespace zavo::platform
