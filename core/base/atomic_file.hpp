// write_atomic: replace the whole content of a file so that a reader, or the
// next start after a crash, finds either the complete old content or the
// complete new content, never a mixture or a truncated file.
//
// The bytes go to "<name>.tmp" beside the target (same folder, the extension
// kept: "library.json" -> "library.json.tmp"), are forced to disk, and the
// temporary file is then renamed over the target; the folder is then forced
// to disk too, so that a power cut after the write returned cannot bring the
// old file back under the name. Missing parent folders are created first.
// Whatever stands at the temporary name beforehand (a stale file, a link
// planted there) is removed and the file made afresh with O_EXCL |
// O_NOFOLLOW, so no link or existing file is ever written through.
//
// The file is made with `mode` (less the process's umask): 0644 unless a
// caller keeps it for its own user alone.
//
// Threads: any thread; no lock of its own. Two writes of the same path share
// one temporary name and must not overlap: callers keep them apart.
//
// Failure: an Io error carrying the system error of the step that failed. The
// target is untouched by every failure (it keeps its old content or stays
// absent). When the name cannot be cleared (a folder stands there) or the
// file cannot be made (a name planted again after the removal), nothing is
// removed; when writing or syncing the temporary file fails, it is removed;
// when the final rename fails it is left in place. After the rename the new
// content stands: a folder that cannot be opened or that its file system
// cannot sync is logged and the write succeeds, as it would without the
// folder's sync; a sync of the folder that the disk fails (EIO, ENOSPC,
// EDQUOT) is returned as the write's Io error, although the target already
// holds the new bytes, since they may not survive a power cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo {

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The system calls `write_atomic` makes, each as the call of its name (-1 and
// errno on failure): the system's own, or a test's that watches or fails them.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int unlink(const char* path) const;
  virtual int open(const char* path, int flags, mode_t mode) const;
  virtual ssize_t write(int fd, const void* data, std::size_t size) const;
  virtual int fsync(int fd) const;
  virtual int close(int fd) const;
  virtual int rename(const char* from, const char* to) const;

  static const FileCalls& system();
};

// `write_atomic` through `calls`.
Result<void> write_atomic(const FileCalls& calls, const std::filesystem::path& path, std::string_view bytes,
                          mode_t mode = 0644);

}  // namespace zavo
