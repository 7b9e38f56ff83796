/*
 * Reads a file through one descriptor: fstat judges what was opened, and a loop then reads it to
 * the end while counting the size again. Since the descriptor is checked and not the path, the
 * file judged is the file read, even when the path is replaced in between. Every refusal is a
 * fresh result built by `failed`, so no bytes already read go out with a failure.
 */
#include "core/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"

namespace zavo {

namespace {

RegularFileRead failed(RegularFileRead::Outcome outcome, std::string reason, int os_code = 0) {
  RegularFileRead out;
  out.outcome = outcome;
  out.reason = std::move(reason);
  out.os_code = os_code;
  return out;
}

RegularFileRead io_failure(int err) {
  return failed(RegularFileRead::Outcome::io, IoError::from_errno(err).text(), err);
}

RegularFileRead too_large(const std::filesystem::path& path, std::size_t max_bytes) {
  return failed(RegularFileRead::Outcome::too_large,
                fmt::format("{} is larger than {} MiB", path.filename().string(), max_bytes / kMiB));
}

}  // namespace

RegularFileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return failed(RegularFileRead::Outcome::missing, {});
    return io_failure(err);
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode))
    return failed(RegularFileRead::Outcome::not_regular, fmt::format("{} is not a regular file", path.filename().string()));
  // This check only spares useless reading. The loop below keeps the bound for a file that grows
  // later, or that reports size 0 although it has content, as many files in /proc do.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(path, max_bytes);

  RegularFileRead out;
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the bound is enough to tell that the file has grown.
    const std::size_t room = max_bytes + 1 - out.bytes.size();
    // With max_bytes 10 and 8 bytes held, room is 3: getting 3 bytes makes 11 and is refused,
    // getting 2 fits exactly.
    const ssize_t n = ::read(fd.fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    if (out.bytes.size() > max_bytes) return too_large(path, max_bytes);
  }
  return out;
}

}  // namespace zavo
