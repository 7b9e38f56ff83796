/*
 * Starts child processes, feeds and drains their pipes, and ends and reaps them. A spawn prepares
 * all strings and descriptors in the calling thread, queues a request to the spawner thread, and
 * blocks until that thread has forked and learned through a report pipe whether the exec worked.
 * The resulting process object shares one mutex between reaping and killing, so that a signal
 * never goes to a number the system has handed on. The run functions at the end build on this:
 * they poll both outputs against one deadline, then turn the end of the child into a status, a
 * text or an error.
 */
#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/unicode.hpp"

extern char** environ;

namespace zavo {
namespace {

constexpr std::size_t kTailBytes = 2000;
constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

using Fd = UniqueFd;

// Keeps a descriptor clear of 0, 1 and 2 so that the child's dup2 calls
// cannot overwrite one source with another.
Result<void> lift(Fd& f) {
  if (f.fd >= 3) return {};
  // Takes the lowest free number from 3 up; the copy is close-on-exec too, which a plain dup would
  // not be.
  int moved = fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(CoreError::from_errno(errno));
  f = Fd(moved);
  return {};
}

// The first of the pair is the read end and the second the write end, the order in which pipe2
// fills its array.
Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(CoreError::from_errno(errno));
  std::pair<Fd, Fd> ends{Fd(p[0]), Fd(p[1])};
  TRY(lift(ends.first));
  TRY(lift(ends.second));
  return ends;
}

// Gives -1 when the system call is unknown at build time or fails at run time; `wait_for` then
// sleeps in short steps instead of polling.
int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // pidfds are close-on-exec from birth.
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Expects the status of a child that has ended, which holds because the waitpid calls here do not
// ask for stopped children.
ExitStatus status_from_wait(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus::signaled(WTERMSIG(raw));
  return ExitStatus::exited(static_cast<std::uint32_t>(WEXITSTATUS(raw)));
}

// 1500 ms becomes "1.500" and then "1.5". Whole seconds return early, so the loop that strips
// zeros always meets another digit before the point.
std::string seconds_text(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  return text;
}

// The test for a regular file is needed because folders usually pass the X_OK check as well.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return fail(CoreError::from_errno(ENOENT));
  // Nothing is checked here; a bad path shows up as a failed exec. A relative one is resolved
  // after the child's chdir, so it counts from the child's working folder.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int first_error = ENOENT;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = fmt::format("{}/{}", dir, program);
      if (is_executable_file(candidate)) return candidate;
      // A file that is there but cannot be run only changes the error; the search goes on, and a
      // runnable one in a later entry still wins.
      if (first_error == ENOENT && ::access(candidate.c_str(), F_OK) == 0) first_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(CoreError::from_errno(first_error));
}

// Ignored signals and the mask survive an exec, so without this the new program would start with
// SIGPIPE ignored, as it is here. The system refuses to change SIGKILL and SIGSTOP, and those
// errors are passed over.
void reset_signals_for_exec() {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// ---------------------------------------------------------------------------
// ExitStatus

std::string ExitStatus::describe() const {
  if (kind == Kind::Signaled) {
    const char* abbrev = sigabbrev_np(static_cast<int>(code));
    if (abbrev) return fmt::format("signal: {} (SIG{})", code, abbrev);
    return fmt::format("signal: {}", code);
  }
  if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

// ---------------------------------------------------------------------------
// ChildPipe

ChildPipe& ChildPipe::operator=(ChildPipe&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ChildPipe::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close, such as the destructor's, do nothing instead of
  // hitting a descriptor that has since reused it.
  fd_ = -1;
}

Result<void> ChildPipe::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(CoreError::from_errno(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::from_errno(errno));
    }
    // A write may take only part: if 4 of 10 bytes go out, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The buffer must not be empty, since a read of no bytes returns 0 and would look like the end of
// output.
Result<std::size_t> ChildPipe::read_some(std::span<char> buffer) {
  if (fd_ < 0) return fail(CoreError::from_errno(EBADF));
  while (true) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(CoreError::from_errno(errno));
  }
}

// ---------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;
  ChildPipe in, out, err;
  mutable std::mutex mutex;  // guards `status` against a kill racing the reap
  // Set once, by the reap. From then on `pid` no longer names our child and must not be signalled.
  std::optional<ExitStatus> status;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps the child if it has ended; never blocks.
  Result<std::optional<ExitStatus>> reap_if_done() {
    // Held over both waitpid and the store to `status`; otherwise a kill could slip in between and
    // signal a number already released.
    std::lock_guard lock(mutex);
    if (status) return status;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(CoreError::from_errno(errno));
    // With WNOHANG, 0 means that the child still runs.
    if (r == 0) return std::optional<ExitStatus>{};
    status = status_from_wait(raw);
    return status;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child is ended before its state is replaced, as the destructor would do. The object
    // moved from keeps a null state, so it may only be destroyed or assigned to.
    if (state_ && !exit_status()) {
      kill();
      (void)wait();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  // No status means not reaped, which includes a child that has ended unnoticed; the kill does no
  // harm to it and the wait collects it.
  if (!exit_status()) {
    kill();
    (void)wait();
  }
}

Result<ChildProcess> ChildProcess::spawn(const ChildCommand& command, const ChildStdio& stdio) {
  return ProcessSpawner::shared().spawn(command, stdio);
}

pid_t ChildProcess::pid() const { return state_->pid; }
ChildPipe ChildProcess::take_stdin() { return std::move(state_->in); }
ChildPipe ChildProcess::take_stdout() { return std::move(state_->out); }
ChildPipe ChildProcess::take_stderr() { return std::move(state_->err); }

void ChildProcess::kill() {
  // The lock keeps a reap in another thread from releasing the number between the test and the
  // signal.
  std::lock_guard lock(state_->mutex);
  if (state_->status) return;
  // Not yet reaped: the number is still ours, as is the group it leads.
  if (::kill(-state_->pid, SIGKILL) != 0) ::kill(state_->pid, SIGKILL);
}

std::optional<ExitStatus> ChildProcess::exit_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

Result<ExitStatus> ChildProcess::wait() {
  // Each round tries to reap first. The waitid below only blocks and leaves the ended child in
  // place, so the next round collects it under the mutex.
  while (true) {
    if (auto done = TRY(state_->reap_if_done())) return *done;
    // Wait for the end without reaping, so that a concurrent kill never
    // reaches a number that has been handed on.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
    if (r != 0 && errno != EINTR) {
      // ECHILD: another thread reaped it in the meantime.
      if (errno == ECHILD) {
        if (auto st = exit_status()) return *st;
      }
      return fail(CoreError::from_errno(errno));
    }
  }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return state_->reap_if_done(); }

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto done = TRY(state_->reap_if_done())) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after the reap, so a limit of zero still notices a child that has already ended.
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (state_->pidfd >= 0) {
      pollfd p{state_->pidfd, POLLIN, 0};
      // A pidfd becomes readable when its process ends. The cast above rounds down, so 4.7 ms left
      // counts as 4 and polls for 5, not waking just before the deadline. The cap keeps the value
      // within int; a longer wait simply goes round again.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno != EINTR) return fail(CoreError::from_errno(errno));
    } else {
      // Without a pidfd the end of the child is noticed up to about 5 ms late.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// ---------------------------------------------------------------------------
// ProcessSpawner

namespace {

// Everything the child needs, made before fork: after fork the child may only
// make async-signal-safe calls.
struct Prepared {
  std::string path;
  std::vector<std::string> arg_store;
  // Points into `arg_store` and ends with a null, as execve requires; `envp` does the same with
  // `env_store`. The stores must not change once these are filled.
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::string working_dir;
  std::optional<mode_t> umask;
  int child_fd[3] = {-1, -1, -1};  // the child's stdin, stdout, stderr; -1: inherit
};

// A nonzero `error` means that no child is left: `pid` and `pidfd` are then -1.
struct Forked {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;  // errno of a failed start
};

// Runs the set-up steps in order until one fails, then sends that step's errno through `report_fd`
// and exits. A successful exec sends nothing, because it closes the pipe.
[[noreturn]] void child_after_fork(const Prepared& p, pid_t parent, int report_fd) {
  // Default signal handling for the new program: nothing ignored, nothing blocked.
  reset_signals_for_exec();

  int err = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  // The signal is only sent for a parent that ends after the prctl. One that ended earlier is
  // caught here, as the parent's id has then changed, so this test must come second.
  if (err == 0 && ::getppid() != parent) ::_exit(127);
  if (err == 0 && ::setpgid(0, 0) != 0) err = errno;
  // Descriptors that a library opened without close-on-exec do not pass on
  // either (the report pipe stays open until the exec).
  ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
  // The sources are 3 or higher, so no dup2 overwrites a later source. The copies at 0 to 2 lose
  // close-on-exec and survive the exec, while the sources close with it.
  for (int target = 0; target < 3 && err == 0; ++target) {
    int src = p.child_fd[target];
    if (src < 0) continue;
    if (::dup2(src, target) < 0) err = errno;
  }
  if (p.umask) ::umask(*p.umask);
  if (err == 0 && !p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) err = errno;
  if (err == 0) {
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    // Reached only when execve fails, since a successful one does not return.
    err = errno;
  }
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

Forked fork_child(const Prepared& p) {
  Forked result;
  int report[2];
  // Close-on-exec is what signals success: the exec closes the child's write end. The parent must
  // close its own copy before reading, or the read would never end.
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return result;
  }
  if (pid == 0) {
    ::close(report[0]);
    child_after_fork(p, parent, report[1]);
  }
  ::close(report[1]);
  // Also from this side, so that a kill of the group made right after the
  // spawn cannot miss a child that has not got to its own setpgid yet.
  ::setpgid(pid, pid);
  result.pid = pid;
  result.pidfd = pidfd_open_compat(pid);

  int child_error = 0;
  ssize_t n;
  do {
    // Blocks until the child has got through its exec or given up: 0 bytes after an exec, a whole
    // int after a failed step.
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    // The exec failed: the child has exited with 127; reap it.
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (result.pidfd >= 0) ::close(result.pidfd);
    result.pidfd = -1;
    result.pid = -1;
    result.error = child_error != 0 ? child_error : EIO;
  }
  return result;
}

}  // namespace

struct ProcessSpawner::Impl {
  // Lives on the stack of `spawn`, which waits for `done` before it returns, so the queue can hold
  // plain pointers.
  struct Request {
    const Prepared* prepared;
    std::promise<Forked> done;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Request*> queue;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and nothing left to start
      Request* request = queue.front();
      queue.pop_front();
      // Other threads can queue requests during a fork; the starts themselves run one after
      // another.
      lock.unlock();
      // The caller may return as soon as the value is set, so `request` is not used after this.
      request->done.set_value(fork_child(*request->prepared));
      lock.lock();
    }
  }
};

ProcessSpawner::ProcessSpawner() : impl_(std::make_unique<Impl>()) {
  // A child that has gone must not end the program when we write to it.
  ::signal(SIGPIPE, SIG_IGN);
  // The thread holds a plain pointer to Impl, which stays valid because the destructor joins
  // before `impl_` is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ProcessSpawner::~ProcessSpawner() {
  {
    // Setting the flag under the mutex keeps the thread from testing it, missing the notification
    // and sleeping on, which would hang the join.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

ProcessSpawner& ProcessSpawner::shared() {
  // Built on the first call; the language makes that happen once even when several threads arrive
  // together.
  static ProcessSpawner spawner;
  return spawner;
}

Result<ChildProcess> ProcessSpawner::spawn(const ChildCommand& command, const ChildStdio& stdio) {
  Prepared p;
  p.path = TRY(resolve_program(command.program));
  p.arg_store.reserve(command.args.size() + 1);
  // The child sees the name as it was given in argv[0], not the path found on PATH.
  p.arg_store.push_back(command.program);
  for (const auto& a : command.args) p.arg_store.push_back(a);
  // Pointers are taken only after the last push_back, because a growing vector moves its strings
  // and would leave them dangling.
  for (auto& a : p.arg_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without "=" counts as a name in full, since substr then takes everything.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : command.env) {
      if (k == name) replaced = true;
    }
    if (!replaced) p.env_store.emplace_back(entry);
  }
  // Same names were left out above, so ours "LANG=C" and a given LANG of "de" leave just
  // "LANG=de".
  for (const auto& [k, v] : command.env) p.env_store.push_back(fmt::format("{}={}", k, v));
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.working_dir = command.working_dir.string();
  p.umask = command.umask;

  // The child's ends (closed here once the child has them) and ours.
  Fd child_end[3];
  ChildPipe ours[3];
  Fd null_fd;
  const ChildStream modes[3] = {stdio.in, stdio.out, stdio.err};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case ChildStream::Inherit: break;
      case ChildStream::Null:
        // One descriptor serves every stream that asks for Null, opened for reading and writing
        // because it may be input and output at once.
        if (null_fd.fd < 0) {
          null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (null_fd.fd < 0) return fail(CoreError::from_errno(errno));
          TRY(lift(null_fd));
        }
        p.child_fd[i] = null_fd.fd;
        break;
      case ChildStream::Pipe: {
        auto [r, w] = TRY(make_pipe());
        // The child reads from its standard input and writes to the other two, so the ends swap
        // roles.
        if (i == 0) {
          child_end[i] = std::move(r);
          ours[i] = ChildPipe(w.release());
        } else {
          child_end[i] = std::move(w);
          ours[i] = ChildPipe(r.release());
        }
        p.child_fd[i] = child_end[i].fd;
        break;
      }
    }
  }

  Impl::Request request{&p, {}};
  auto future = request.done.get_future();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(&request);
  }
  impl_->wake.notify_one();
  // Waits until the exec has succeeded or failed, so `p` and the child's ends stay alive while the
  // fork copies them.
  Forked forked = future.get();
  if (forked.error != 0) return fail(CoreError::from_errno(forked.error));

  auto state = std::make_unique<ChildProcess::State>();
  state->pid = forked.pid;
  state->pidfd = forked.pidfd;
  state->in = std::move(ours[0]);
  state->out = std::move(ours[1]);
  state->err = std::move(ours[2]);
  return ChildProcess(std::move(state));
}

// ---------------------------------------------------------------------------
// command_output and its texts

std::string stderr_tail(std::string_view stderr_bytes) {
  std::string decoded = utf8_decode_lossy(stderr_bytes);
  std::string_view text = trim_end_unicode(trim_start_unicode(decoded));
  // Measured after decoding, where a replaced byte takes 3. With 2005 bytes the cut starts at 5
  // and moves forward to a character boundary, so the tail may be shorter than the limit but not
  // longer.
  if (text.size() > kTailBytes) text.remove_prefix(ceil_char_boundary(text, text.size() - kTailBytes));
  return std::string(text);
}

std::string child_failure_text(std::string_view stderr_bytes, const ExitStatus& status) {
  std::string tail = stderr_tail(stderr_bytes);
  if (!tail.empty()) return tail;
  return fmt::format("FFmpeg exited with {}.", status.describe());
}

std::string time_limit_text(std::chrono::milliseconds time_limit, std::string_view stderr_bytes) {
  std::string text = fmt::format("FFmpeg did not finish within {} s and was stopped.", seconds_text(time_limit));
  std::string tail = stderr_tail(stderr_bytes);
  if (!tail.empty()) {
    text += '\n';
    text += tail;
  }
  return text;
}

namespace {

Result<ChildRun> run_child_to_end(const ChildCommand& command, std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  // Taken before the spawn, so the time needed to start counts against the limit.
  const auto deadline = Clock::now() + time_limit;
  // Declared before `on_stop`, so that the callback is destroyed first. Its destructor waits for a
  // kill running in another thread, and the lambda never meets a dead `child`.
  ChildProcess child = TRY(ChildProcess::spawn(
      command, ChildStdio{.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Pipe}));
  // A stop ends the child: its outputs close and the wait below returns.
  const std::stop_callback on_stop(command.stop, [&child] { child.kill(); });
  ChildPipe pipes[2] = {child.take_stdout(), child.take_stderr()};
  ChildRun run;
  std::string* collected[2] = {&run.stdout_bytes, &run.stderr_bytes};
  char buffer[16384];

  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0LL : left;
  };
  auto timed_out = [&]() -> Result<ChildRun> {
    child.kill();
    (void)child.wait();
    // An empty status is how the caller recognises a timeout; the output read so far stays in
    // `run`.
    run.status.reset();
    return std::move(run);
  };

  // Drain both outputs until each reaches its end.
  while (pipes[0].is_open() || pipes[1].is_open()) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i].is_open()) continue;
      fds[count] = pollfd{pipes[i].fd(), POLLIN, 0};
      // Maps a poll slot back to its pipe: once stdout is closed, stderr sits in slot 0 and
      // which[0] is 1.
      which[count++] = i;
    }
    long long left = left_ms();
    // Also ends a run whose child has gone but left a process of its own holding the outputs open.
    if (left == 0) return timed_out();
    int r = ::poll(fds, count, static_cast<int>(std::min(left, 1LL << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      child.kill();
      (void)child.wait();
      return fail(CoreError::from_errno(e));
    }
    for (nfds_t k = 0; k < count; ++k) {
      // A hang-up is read like data, because bytes may still wait in the pipe; only a read of 0 or
      // an error closes it.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& pipe = pipes[which[k]];
      auto n = pipe.read_some(buffer);
      if (!n || *n == 0) {
        pipe.close();
        continue;
      }
      collected[which[k]]->append(buffer, *n);
    }
  }

  // Closed outputs do not prove that the child has ended, so this wait is bound by what is left of
  // the same deadline.
  auto status = TRY(child.wait_for(std::chrono::milliseconds(left_ms())));
  if (!status) return timed_out();
  run.status = *status;
  return run;
}

}  // namespace

Result<ChildRun> run_to_end(const ChildCommand& command, std::chrono::milliseconds time_limit) {
  if (command.stop.stop_requested()) return fail(CoreError::cancelled());
  Result<ChildRun> run = run_child_to_end(command, time_limit);
  // A child killed by a stop comes back as an ordinary signalled run; this second look turns it
  // into Cancelled. A stop that arrives just as the child finishes also wins over its result.
  if (command.stop.stop_requested()) return fail(CoreError::cancelled());
  return run;
}

Result<CommandOutput> command_output(const ChildCommand& command, std::chrono::milliseconds time_limit) {
  ChildRun run = TRY(run_to_end(command, time_limit));
  // No status means the time limit passed, so this must come before `run.status` is read below.
  if (!run.status) return fail(CoreError::ffmpeg(time_limit_text(time_limit, run.stderr_bytes)));
  if (run.status->success()) {
    return CommandOutput{run.status->code, std::move(run.stdout_bytes), std::move(run.stderr_bytes)};
  }
  return fail(CoreError::ffmpeg(child_failure_text(run.stderr_bytes, *run.status)));
}

}  // namespace zavo
