/*
 * Decides by an exclusive file lock which process is the running one, and lets the others pass it
 * their arguments over a Unix stream socket. `acquire` tries the lock, binds the socket if it wins
 * and otherwise becomes a client through `hand_over`; `deliver` is a client only. The winner
 * answers nobody until `serve` starts the thread in `run`; connections made before that wait in
 * the listen queue. The lock, not the socket file, tells who is running, so the socket file is
 * removed only while the lock is held.
 */
#include "apps/desktop/host/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/thread_name.hpp"

namespace zavo::shell {

namespace fs = std::filesystem;

namespace {

constexpr int kAnswerMs = 10'000;
// Checked after each read of at most 4096 bytes and only while no newline has come, so a buffer
// can reach 65536 + 4096 bytes before its connection is dropped.
constexpr size_t kMaxHandover = 64 * 1024;

Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the closing zero that the copy below includes: with Linux's 108-byte
  // `sun_path`, the longest path accepted has 107 bytes.
  if (path.native().size() >= sizeof addr.sun_path)
    return fail(CoreError::invalid("The runtime folder's path is too long for a socket: " + path.string()));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// True on any event, also a hang-up or error, which poll reports unasked; the `recv` after it
// tells data from an ended connection. False on a timeout or a failed poll. A signal starts the
// wait over with the full time.
bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, kAnswerMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

enum class Answer { Taken, Quitting };

// One hand-over from a later start: the arguments as one JSON line, answered
// "ok\n", or "quitting\n" by a program that is ending.
Result<Answer> hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
  auto addr = TRY(address_of(socket_path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(CoreError::from_errno(errno));
  auto close_fd = [&] { ::close(fd); };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because `close` may overwrite errno.
    const int e = errno;
    close_fd();
    return fail(CoreError::from_errno(e));
  }
  // The replace handler puts U+FFFD where an argument is not valid UTF-8, instead of throwing.
  // JSON escapes line breaks inside texts, so the only raw newline is the one added here, which
  // `run` takes as the end of the hand-over.
  const std::string line = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // MSG_NOSIGNAL makes a peer that has gone an EPIPE error instead of a SIGPIPE that ends this
  // process.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    const int e = errno;
    close_fd();
    return fail(CoreError::from_errno(e));
  }
  char answer[8] = {};
  // The last byte stays zero, so the text is terminated. Seven bytes hold only "quittin" of
  // "quitting\n", which is why just "quit" is compared below.
  ssize_t n = wait_fd(fd, POLLIN) ? ::recv(fd, answer, sizeof answer - 1, 0) : -1;
  close_fd();
  if (n >= 3 && std::strncmp(answer, "ok\n", 3) == 0) return Answer::Taken;
  if (n >= 4 && std::strncmp(answer, "quit", 4) == 0) return Answer::Quitting;
  return fail(CoreError::io(IoError::make(IoKind::TimedOut, "the running Zavo did not answer")));
}

// Waits until the lock of an ending program is free (or `limit` passes);
// the caller then takes it as usual.
void wait_for_lock(const fs::path& lock_path, std::chrono::milliseconds limit) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // flock has no timeout of its own, hence the non-blocking try every 20 ms.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    ::usleep(20'000);
  }
  ::close(fd);  // a lock taken here goes with it
}

}  // namespace

Result<fs::path> SingleInstance::runtime_folder(const std::string& name) {
  // An unset, empty or relative value is ignored. With the name "io.zavo.app" and uid 1000 the
  // fallback is /tmp/io.zavo.app-1000.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return fs::path(dir);
  fs::path folder = fs::path("/tmp") / fmt::format("{}-{}", name, ::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(CoreError::from_errno(errno));
  struct stat st {};
  // /tmp is shared, so something else may already have this name. lstat does not follow a symbolic
  // link, so a link fails the directory check even if it points to a suitable folder.
  if (::lstat(folder.c_str(), &st) != 0) return fail(CoreError::from_errno(errno));
  // 077 covers the rights of group and others: mode 0700 passes, 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(CoreError::invalid("The folder " + folder.string() + " is not a private folder of this user."));
  return folder;
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>> SingleInstance::acquire(
    const fs::path& folder, const std::string& name, const std::vector<std::string>& args) {
  const fs::path lock_path = folder / (name + ".lock");
  const fs::path socket_path = folder / (name + ".sock");
  // A running instance may be between taking the lock and listening: a few
  // tries with short pauses cover that window.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // O_CLOEXEC keeps started programs from inheriting the descriptor and with it the lock. The
    // lock file is left in place on release: were it deleted, two starts could each lock a
    // different file under the same path.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(CoreError::from_errno(errno));
    // The lock belongs to this opening of the file, so a second `acquire` in the same process is
    // refused like one from another process.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left by a program that ended abruptly
      auto addr = address_of(socket_path);
      if (!addr) {
        ::close(lock_fd);
        return fail(addr.error());
      }
      // Non-blocking, because `run` accepts until nothing is left and would otherwise hang in the
      // last `accept4`.
      int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // bind creates the socket file under this mask, so group and others get no rights to it. The
      // mask holds for the whole process and is therefore put back at once.
      const mode_t old = ::umask(077);
      const bool ok = listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0 &&
                      ::listen(listen_fd, 8) == 0;
      ::umask(old);
      if (!ok) {
        const int e = errno;
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return fail(CoreError::from_errno(e));
      }
      // From here the guard owns both descriptors and closes them in its destructor.
      return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path));
    }
    const int e = errno;
    ::close(lock_fd);
    // EWOULDBLOCK alone means that another start holds the lock; other errors would not go away by
    // trying again.
    if (e != EWOULDBLOCK) return fail(CoreError::from_errno(e));
    // A failed hand-over is not returned but tried again after 20 ms, so 50 attempts that fail at
    // once cover about one second.
    if (auto answered = hand_over(socket_path, args)) {
      if (*answered == Answer::Taken) return HandedOver{};
      // The result of the wait does not matter: the next round tries the lock again, and if yet
      // another start was quicker, the arguments go to that one.
      wait_for_lock(lock_path, kQuitWait);
      continue;
    }
    ::usleep(20'000);
  }
  return fail(CoreError::io(IoError::make(IoKind::TimedOut, "Zavo is already running but does not answer.")));
}

Result<SingleInstance::Delivery> SingleInstance::deliver(const fs::path& folder, const std::string& name,
                                                        const std::vector<std::string>& args) {
  auto answered = hand_over(folder / (name + ".sock"), args);
  if (!answered) {
    // No socket, or one that nobody listens on (left by a program that ended abruptly).
    const IoError* io = answered.error().source();
    const int e = io && io->os_code ? *io->os_code : 0;
    // Other errors are passed on, since they do not show that nobody is running.
    if (e == ENOENT || e == ECONNREFUSED) return Delivery::NotRunning;
    return fail(answered.error());
  }
  return *answered == Answer::Taken ? Delivery::Taken : Delivery::NotRunning;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The thread must end before the descriptors it polls are closed, so it is woken and joined first.
// The socket file goes before the lock: in the other order a new winner could already have bound
// its own socket, and this would delete it. Never destroy the guard from inside `on_handover`,
// which runs on the very thread joined here.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);  // releases the lock
}

// Broken JSON parses to a discarded value, which is no array and so gives none. Elements that are
// not texts are skipped: ["a", 1, "b"] gives a and b. An empty list is a valid hand-over without
// arguments.
std::optional<std::vector<std::string>> parse_handover(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& a : j)
    if (a.is_string()) args.push_back(a.get<std::string>());
  return args;
}

void SingleInstance::serve(std::function<void(std::vector<std::string>)> on_handover,
                           std::chrono::milliseconds limit) {
  if (thread_.joinable()) return;
  // Must exist before the thread starts, as `run` polls it from its first round.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  thread_ = std::thread([this, on_handover = std::move(on_handover), limit] { run(on_handover, limit); });
}

// One poll loop serves all clients, each with its own buffer and deadline, so a silent client does
// not hold up the others. `on_handover` runs inside the loop, so a slow one delays every answer
// after it.
void SingleInstance::run(const std::function<void(std::vector<std::string>)>& on_handover,
                         std::chrono::milliseconds limit) {
  name_this_thread("zavo-instance");
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::string received;
    Clock::time_point deadline;
  };
  std::map<int, Connection> open;
  auto drop = [&](int fd) {
    ::close(fd);
    open.erase(fd);
  };
  for (;;) {
    // Rebuilt each round: index 0 is the wake-up, 1 the listening socket, and clients start at 2.
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    auto now = Clock::now();
    int timeout = -1;
    for (const auto& [fd, c] : open) {
      fds.push_back({fd, POLLIN, 0});
      // Rounded up, so 2.3 ms left waits 3 ms; rounding down would spin with timeout 0 during the
      // last fraction. A passed deadline is raised to 0, since poll takes a negative timeout as no
      // limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      timeout = timeout < 0 ? int(std::max<long long>(0, left)) : std::min(timeout, int(std::max<long long>(0, left)));
    }
    const int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents) break;  // the guard goes
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          ::close(fd);
          continue;
        }
        // The deadline counts from here and is not moved by later data, so sending byte by byte
        // gains no time. This client is not yet in `fds` and is first read in the next round.
        open[fd] = Connection{{}, Clock::now() + limit};
      }
    }
    now = Clock::now();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      const int fd = fds[i].fd;
      auto it = open.find(fd);
      if (it == open.end()) continue;
      Connection& c = it->second;
      if (fds[i].revents) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          drop(fd);
          continue;
        }
        c.received.append(buf, static_cast<size_t>(n));
        if (const auto end = c.received.find('\n'); end != std::string::npos) {
          auto args = parse_handover(std::string_view(c.received).substr(0, end));
          // Read once, so that the answer and the call below agree even if `refuse_handovers` runs
          // in between.
          const bool refusing = refusing_.load();
          if (args && refusing) ::send(fd, "quitting\n", 9, MSG_NOSIGNAL);
          if (args && !refusing) ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
          drop(fd);
          // Called after the answer, so the later start need not wait for the work done here.
          // `args` holds its own copies and outlives the connection's buffer, which `drop` has
          // freed.
          if (args && !refusing && on_handover) on_handover(std::move(*args));
          continue;
        }
        if (c.received.size() > kMaxHandover) {
          drop(fd);
          continue;
        }
      }
      if (now >= c.deadline) drop(fd);
    }
  }
  for (auto& [fd, c] : open) ::close(fd);
}

}  // namespace zavo::shell
