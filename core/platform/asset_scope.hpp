// AssetScope: the folders whose files the page may read.
//
// Folders are added at run time. A folder allowed under a slot (the library
// folder's) takes the place of the one the slot held before, which leaves the
// scope unless it is allowed otherwise too; folders allowed without a slot
// (the program's own) stay. A requested path is served
// only when it names a regular file whose canonical path (symbolic links
// resolved) lies inside the canonical path of an allowed folder, compared
// component by component, so "/videos-old" is not inside "/videos" and a link
// that leads out of a folder is refused. Thread-safe: one lock guards the list.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace zavo::platform {

class AssetScope {
 public:
  enum class Verdict { Allowed, Forbidden, Missing };

  struct Lookup {
    Verdict verdict = Verdict::Forbidden;
    std::filesystem::path file;  // the canonical path when Allowed
  };

  // Allows `folder` and everything below it; under a `slot`, in place of
  // the folder the slot held. The folder must exist; fails with Io when it
  // cannot be resolved, with Invalid when it is not a folder or not absolute
  // (the slot then keeps its folder). Allowing a folder twice is harmless.
  Result<void> allow(const std::filesystem::path& folder, std::string_view slot = {});

  // Where a requested absolute path stands. A path that is relative, holds a
  // "." or ".." segment, or lies outside every allowed folder is Forbidden; a
  // path inside an allowed folder that names no regular file is Missing.
  Lookup lookup(const std::filesystem::path& requested) const;

  std::vector<std::filesystem::path> folders() const;

 private:
  bool inside_locked(const std::filesystem::path& canonical) const;

  struct Entry {
    std::string slot;  // empty: kept for the program's life
    std::filesystem::path folder;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// True when `path` equals `folder` or lies below it, comparing whole components.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace zavo::platform
