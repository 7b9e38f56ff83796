#include "core/base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/log.hpp"

namespace zavo {

namespace {

// Writes every byte to fd, repeating interrupted writes. A write that accepts
// no bytes is an error (there is no progress to wait for). Returns 0 or errno.
int write_all(const FileCalls& calls, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = calls.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fd(const FileCalls& calls, int fd) {
  while (calls.fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

// The errors of a sync that say the disk did not take what it was given.
// Any other error of a folder's sync says the folder cannot be synced at all
// (a file system that has no such thing).
bool is_lost_write(int err) { return err == EIO || err == ENOSPC || err == EDQUOT; }

// Forces the folder's entries to the disk after a rename in it: until then a
// power cut may bring back the name's old file. Returns 0, or the errno of a
// sync the disk failed. A folder that cannot be opened or cannot be synced
// leaves the rename as the file system keeps it, which is what a write was
// before it synced its folder: logged, not a failure.
int sync_folder(const FileCalls& calls, const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = calls.open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    log::warn("zavo_lib", "could not open {} to force a new file's name to the disk: {}", name.string(),
              std::system_category().message(errno));
    return 0;
  }
  const int err = sync_fd(calls, fd);
  (void)calls.close(fd);
  if (err == 0 || is_lost_write(err)) return err;
  log::warn("zavo_lib", "could not force the folder {} to the disk: {}", name.string(),
            std::system_category().message(err));
  return 0;
}

}  // namespace

int FileCalls::unlink(const char* path) const { return ::unlink(path); }
int FileCalls::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
ssize_t FileCalls::write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }
int FileCalls::fsync(int fd) const { return ::fsync(fd); }
int FileCalls::close(int fd) const { return ::close(fd); }
int FileCalls::rename(const char* from, const char* to) const { return ::rename(from, to); }

const FileCalls& FileCalls::system() {
  static const FileCalls calls;
  return calls;
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_atomic(FileCalls::system(), path, bytes, mode);
}

Result<void> write_atomic(const FileCalls& calls, const std::filesystem::path& path, std::string_view bytes,
                          mode_t mode) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(CoreError::from_error_code(ec));
  }

  std::filesystem::path tmp = path;
  tmp += ".tmp";

  // A temporary file a killed write left goes first, and with it whatever
  // was planted at its name (a link to a file elsewhere, a hard link, a file
  // of someone else's): the bytes go only into a file made here and now,
  // never through a name that was already there. One planted again between
  // the removal and the creation makes the creation fail, and this write
  // with it.
  if (calls.unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(CoreError::from_errno(errno));
  const int fd = calls.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(CoreError::from_errno(errno));  // nothing of ours to remove

  int err = write_all(calls, fd, bytes);
  if (err == 0) err = sync_fd(calls, fd);
  // close() may report a delayed write error (NFS, a full device): it counts.
  if (calls.close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    (void)calls.unlink(tmp.c_str());
    return fail(CoreError::from_errno(err));
  }

  if (calls.rename(tmp.c_str(), path.c_str()) != 0) return fail(CoreError::from_errno(errno));
  if (const int lost = sync_folder(calls, parent); lost != 0) return fail(CoreError::from_errno(lost));
  return {};
}

}  // namespace zavo
