#include "core/base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zavo {

namespace {

// Writes every byte to fd, repeating interrupted writes. A write that accepts
// no bytes is an error (there is no progress to wait for). Returns 0 or errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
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
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(CoreError::from_errno(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(CoreError::from_errno(errno));  // nothing of ours to remove

  int err = write_all(fd, bytes);
  if (err == 0) err = sync_fd(fd);
  // close() may report a delayed write error (NFS, a full device): it counts.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(CoreError::from_errno(err));
  }

  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(CoreError::from_errno(errno));
  return {};
}

}  // namespace zavo
