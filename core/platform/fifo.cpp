/*
 * Makes named pipes in a private folder and feeds bytes through them to a reader in another
 * process. A pipe is created, connected by retrying a non-blocking open until a reader is there,
 * written through one shared loop that either copies or lends the bytes, and closed, which also
 * removes its node. Pipes of one folder share an atomic time of the first connection, from which
 * each works out how much later it was opened. Pipes have to be closed before their folder goes,
 * because rmdir leaves a folder that still has entries.
 */
#include "core/platform/fifo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace zavo::platform {

namespace {
constexpr auto kConnectPoll = std::chrono::milliseconds(10);
// The longest a blocked write sleeps before it tries again and looks at the stop flag.
constexpr int kWritePollMs = 20;
}  // namespace

std::string video_pipe_name(std::string_view capture_id) { return fmt::format("zavo-{}-video", capture_id); }
std::string video_pipe_name(std::string_view capture_id, std::size_t n) {
  return fmt::format("zavo-{}-video-{}", capture_id, n);
}

std::string track_pipe_name(std::string_view capture_id, std::size_t position) {
  return fmt::format("zavo-{}-{}", capture_id, position);
}

std::vector<std::string> audio_pipe_input_args(const std::string& path, std::uint32_t rate,
                                               std::uint16_t channels) {
  return {"-probesize", "32", "-max_ts_probe", "0", "-f", "f32le", "-ar", std::to_string(rate),
          "-ac", std::to_string(channels), "-i", path};
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// mkdir both tests and creates in one step, so a folder that already exists fails with EEXIST and
// is never taken over.
Result<PipeFolder> PipeFolder::create(std::filesystem::path path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(CoreError::from_errno(errno));
  // The umask may have taken bits away; the folder is exactly 0700.
  if (::chmod(path.c_str(), 0700) != 0) {
    // Saved first, because rmdir may overwrite errno.
    const int err = errno;
    ::rmdir(path.c_str());
    return fail(CoreError::from_errno(err));
  }
  return PipeFolder(std::move(path));
}

PipeFolder::PipeFolder(std::filesystem::path path)
    : path_(std::move(path)), first_open_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

// The folder held so far is removed before the new one is taken over. The source's path is cleared
// explicitly, since a moved-from path need not be empty and its destructor would then remove the
// folder that now belongs here.
PipeFolder& PipeFolder::operator=(PipeFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::rmdir(path_.c_str());
    path_ = std::move(other.path_);
    first_open_ = std::move(other.first_open_);
    other.path_.clear();
  }
  return *this;
}

PipeFolder::~PipeFolder() {
  if (!path_.empty()) ::rmdir(path_.c_str());
}

ServerPipe::ServerPipe(ServerPipe&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      written_(other.written_),
      first_open_(std::move(other.first_open_)),
      opened_at_(other.opened_at_) {
  // A moved-from string may keep its text, and the old object's close() would then unlink the node
  // that the new one owns.
  other.path_.clear();
  other.fd_ = -1;
  other.written_ = 0;
}

ServerPipe& ServerPipe::operator=(ServerPipe&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    written_ = other.written_;
    first_open_ = std::move(other.first_open_);
    opened_at_ = other.opened_at_;
    other.path_.clear();
    other.fd_ = -1;
    other.written_ = 0;
  }
  return *this;
}

// The byte count is kept, so written() still answers after closing and consumed() then reports the
// same number.
void ServerPipe::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

Result<ServerPipe> create_pipe(const PipeFolder& folder, std::string_view name) {
  ignore_sigpipe();
  const std::string path = (folder.path() / std::string(name)).string();
  if (::mkfifo(path.c_str(), 0600) != 0) return fail(CoreError::from_errno(errno));
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(CoreError::from_errno(err));
  }
  // A ServerPipe exists only from here on, so the failure above has to unlink the node by hand. A
  // failed mkfifo must not unlink anything: with EEXIST the node belongs to another pipe.
  ServerPipe pipe;
  pipe.path_ = path;
  pipe.first_open_ = folder.first_open_;
  return pipe;
}

Result<void> ServerPipe::connect(const std::atomic<bool>& stop) {
  if (fd_ >= 0) return {};
  if (path_.empty()) return fail(CoreError::io(IoError::make(IoKind::InvalidInput, "the pipe is closed")));
  for (;;) {
    if (stop.load()) return {};
    // Without a reader, a non-blocking open for writing fails with ENXIO.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      ::fcntl(fd_, F_SETPIPE_SZ, kPipeBufferBytes);
      opened_at_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
      if (first_open_) {
        std::int64_t none = 0;
        // Only the first connection replaces the 0. If one pipe connects at 5000 ns and another at
        // 8000 ns, the exchange fails for the second, the shared value stays 5000 and
        // opened_after_first() gives 3000 for the second.
        first_open_->compare_exchange_strong(none, opened_at_);
      }
      return {};
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO) {
      const int err = errno;
      // This also clears the path, so a later connect() ends with InvalidInput instead of polling
      // again.
      close();
      return fail(CoreError::from_errno(err));
    }
    std::this_thread::sleep_for(kConnectPoll);
  }
}

Result<void> ServerPipe::write_all(std::span<const std::byte> bytes, const std::atomic<bool>& stop) {
  return put(bytes, stop, false);
}

Result<void> ServerPipe::splice_all(std::span<const std::byte> bytes, const std::atomic<bool>& stop) {
  return put(bytes, stop, true);
}

// The stop flag is read only when the pipe is full, so bytes that still fit are written even after
// a stop. On failure some of the bytes may already be in the pipe; written_ includes them, but the
// caller is not told where the write ended.
Result<void> ServerPipe::put(std::span<const std::byte> bytes, const std::atomic<bool>& stop, bool lend) {
  if (fd_ < 0) return fail(CoreError::from_errno(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = 0;
    if (lend) {
      iovec part{const_cast<std::byte*>(bytes.data() + done), bytes.size() - done};
      // vmsplice does not follow the descriptor's O_NONBLOCK: without the
      // flag it would wait for room in the kernel, past any stop.
      n = ::vmsplice(fd_, &part, 1, SPLICE_F_NONBLOCK);
      // Pages the kernel cannot pin (a device's mapping) go as a copy.
      if (n < 0 && (errno == EFAULT || errno == EINVAL || errno == ENOSYS)) {
        // Copying stays on for the rest of this call and resumes at `done`, so bytes already lent
        // are not sent twice. The next call tries lending afresh.
        lend = false;
        continue;
      }
    } else {
      n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return fail(CoreError::io(IoError::make(IoKind::Other, "the pipe took no bytes")));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(CoreError::from_errno(errno));
    // The reader is behind: wait for room, but not past a stop.
    if (stop.load()) return fail(CoreError::cancelled());
    pollfd pfd{fd_, POLLOUT, 0};
    const int r = ::poll(&pfd, 1, kWritePollMs);
    if (r < 0 && errno != EINTR) return fail(CoreError::from_errno(errno));
    // With POLLOUT also set, the loop goes round and the next write reports the error itself.
    if (r > 0 && (pfd.revents & (POLLERR | POLLHUP)) && !(pfd.revents & POLLOUT)) {
      return fail(CoreError::from_errno(EPIPE));
    }
  }
  return {};
}

std::chrono::nanoseconds ServerPipe::opened_after_first() const {
  if (!first_open_ || opened_at_ == 0) return std::chrono::nanoseconds{0};
  const std::int64_t first = first_open_->load();
  // The clamp to 0 covers the first pipe itself, and two connections racing so that the one with
  // the later time was stored first.
  return std::chrono::nanoseconds{first != 0 && opened_at_ > first ? opened_at_ - first : 0};
}

// Takes the unread bytes in the pipe from those written: 12288 written with 7288 unread gives
// 5000.
std::uint64_t ServerPipe::consumed() const {
  if (fd_ < 0) return written_;
  int unread = 0;
  // Where the count cannot be read, only what lies beyond a full pipe is
  // surely read.
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) {
    const int size = ::fcntl(fd_, F_GETPIPE_SZ);
    const std::uint64_t held = size > 0 ? static_cast<std::uint64_t>(size) : kPipeBufferBytes;
    // With 3 MiB written and a pipe size of 1 MiB, at least 2 MiB must have been read. The result
    // may be too low but not too high, which matters to a writer waiting to reuse lent memory.
    return written_ > held ? written_ - held : 0;
  }
  // The smaller of the two is subtracted, so the unsigned result cannot wrap below zero.
  return written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(unread));
}

// A non-blocking open for reading succeeds without a writer, so this does not wait. Without
// O_CREAT, a missing path simply fails and no file is made.
void release_pipe_wait(const std::string& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace zavo::platform
