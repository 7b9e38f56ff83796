/*
 * Takes a file from its ".tmp" name to its final one and its bytes to the disk, in separate steps
 * that callers combine. The std::filesystem calls use the error_code overloads, so their failures
 * are returned or dropped instead of thrown, while the descriptor calls hand back errno.
 */
#include "core/base/file_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zavo {

namespace fs = std::filesystem;

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

fs::path tmp_path_of(const fs::path& dest) {
  fs::path tmp = dest;
  tmp += ".tmp";
  return tmp;
}

Result<void> finish_by_rename(const fs::path& tmp, const fs::path& dest) {
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (!ec) return {};
  // Works on an error_code of its own, so `ec` still holds the rename's cause for the line below.
  remove_quietly(tmp);
  return fail(CoreError::from_error_code(ec));
}

int sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Kept before close(), which may overwrite errno.
    err = errno;
    break;
  }
  ::close(fd);
  return err;
}

int write_whole(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    // A short write is no error: the next round sends the rest.
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace zavo
