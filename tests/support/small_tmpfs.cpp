/*
 * Mounts a size-limited tmpfs for a test, fills it on request, and detaches it when the object
 * goes. An object exists only after a successful mount, so the destructor can unmount without
 * asking.
 */
#include "tests/support/small_tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace zavo::test {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<SmallTmpfs>, std::string> SmallTmpfs::mount(const fs::path& at, std::uint64_t bytes) {
  if (::geteuid() != 0) return std::unexpected("mounting a small tmpfs needs root");
  std::error_code ec;
  fs::create_directories(at, ec);
  if (ec) return std::unexpected("cannot make " + at.string() + ": " + ec.message());
  // For 262144 bytes this gives "size=262144,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // Saved at once, because removing the folder can change errno.
    const int code = errno;
    fs::remove(at, ec);
    return std::unexpected(std::string("cannot mount a tmpfs here: ") + std::strerror(code));
  }
  return std::unique_ptr<SmallTmpfs>(new SmallTmpfs(at));
}

void SmallTmpfs::fill() const {
  const fs::path filler = path_ / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string page(4096, '\0');
  for (;;) {
    const ssize_t n = ::write(fd, page.data(), page.size());
    // An interrupted write is tried again; any other error, such as ENOSPC, ends the filling.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

SmallTmpfs::~SmallTmpfs() {
  ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace zavo::test
