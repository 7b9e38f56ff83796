/*
 * Copies a file by plain reads and writes through one buffer and reports the first step that
 * failed together with its errno. Both descriptors are held by owners that close them on each
 * return path. The target is closed by hand before success is reported, so a late write error
 * still counts.
 */
#include "core/library/file_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zavo {

namespace {

constexpr std::size_t kChunk = 1 << 20;

// Closes a descriptor once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // 0, or the errno of a failed close.
  int close() {
    if (fd_ < 0) return 0;
    // The field is cleared whatever close returns, so the destructor cannot close a number that
    // has since been reused. Linux frees the descriptor even on EINTR, hence no retry.
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

std::unexpected<FileCopyFailure> failed(FileCopyFailure::Step step, int code) {
  return std::unexpected(FileCopyFailure{step, code});
}

}  // namespace

std::expected<std::uint64_t, FileCopyFailure> copy_file_contents(const std::filesystem::path& source,
                                                                 const std::filesystem::path& target, bool sync,
                                                                 std::optional<std::uint64_t> expected_size,
                                                                 std::stop_token stop) {
  using Step = FileCopyFailure::Step;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return failed(Step::OpenSource, errno);
  // Opened after the source, so a missing source leaves an existing target untruncated.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok()) return failed(Step::Target, errno);

  std::vector<char> buffer(kChunk);
  std::uint64_t copied = 0;
  while (true) {
    if (stop.stop_requested()) return failed(Step::Cancelled, 0);
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(Step::ReadSource, errno);
    if (n == 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      // A short write goes on where it ended.
      const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(Step::Target, errno);
      if (w == 0) return failed(Step::Target, ENOSPC);  // nothing taken: no room
      written += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  // With 100 expected, 80 bytes copied fail here, while a source that grew to 120 passes and gives
  // 120.
  if (expected_size && copied < *expected_size) return failed(Step::Shrank, 0);
  if (sync && ::fsync(out.get()) != 0) return failed(Step::Target, errno);
  if (const int code = out.close(); code != 0) return failed(Step::Target, code);
  return copied;
}

}  // namespace zavo
