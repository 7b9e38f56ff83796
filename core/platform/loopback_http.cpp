/*
 * Runs a small HTTP server on the loopback interface, with one accept thread and one thread per
 * connection. `start` binds the socket and launches accept_loop, which records each new socket in
 * `open` and gives it to run_connection. There `serve` checks the peer, sets the timeouts and
 * alternates between read_head and the handler until one of them ends the connection. All threads
 * share one State: two atomic flags steer the shutdown, and `open_mutex` guards the set of
 * sockets. Shutdown has a fixed order: accepting ends first, then the open sockets are woken, then
 * their threads are joined.
 */
#include "core/platform/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/base/ascii.hpp"
#include "core/base/reaped_threads.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/fifo.hpp"
#include "core/platform/loopback_peer.hpp"

namespace zavo::platform {

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Zero or less leaves the socket without a timeout. Otherwise the limit is split for timeval: 1500
// ms is 1500000 µs, so 1 s and 500000 µs.
bool set_idle_limit(int fd, int option, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return true;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  const timeval idle{.tv_sec = static_cast<time_t>(us / 1000000), .tv_usec = static_cast<suseconds_t>(us % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &idle, sizeof idle) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------

HttpConnection::HttpConnection(int fd, const LoopbackHttpOptions& options)
    : fd_(fd), options_(options), buf_(kBuffer) {}

// Overwrites the buffer from its start, so it may be called only when `pos_ == len_`. An expired
// receive timeout arrives as EAGAIN and so counts as Error.
HttpRead HttpConnection::fill() {
  while (true) {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return HttpRead::Ok;
    }
    if (n == 0) return HttpRead::End;
    if (errno != EINTR) return HttpRead::Error;
  }
}

HttpRead HttpConnection::read_line(std::string& line) {
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      const HttpRead got = fill();
      if (got == HttpRead::Error) return got;
      // A last line without a line end is still returned as Ok; the next call then gives End.
      if (got == HttpRead::End) return any ? HttpRead::Ok : HttpRead::End;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    // Takes everything through the "\n", or the whole rest of the buffer when there is none, and
    // the loop then refills.
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    any = true;
    // The limit counts the line without its "\r\n".
    if (line.size() > options_.max_line_bytes + 2) return HttpRead::TooLong;
    // In strict mode a bare "\n" does not end the line, so "a\nb\r\n" is read as one. The test
    // looks at `line` and not at the buffer, so a "\r" and "\n" that came in separate reads still
    // match.
    if (nl && (!options_.strict || line.ends_with("\r\n"))) return HttpRead::Ok;
  }
}

// `piece` points into the buffer and holds only until the next read on this connection. Bytes left
// over from reading the head come first, before the socket is read again.
HttpRead HttpConnection::read_piece(std::size_t max, std::string_view& piece) {
  if (pos_ == len_) {
    const HttpRead got = fill();
    if (got != HttpRead::Ok) return got;
  }
  const std::size_t take = std::min(max, len_ - pos_);
  piece = std::string_view(buf_.data() + pos_, take);
  pos_ += take;
  return HttpRead::Ok;
}

HttpRead HttpConnection::read_head(HttpRequestHead& head) {
  std::size_t total = 0;
  bool first = true;
  while (true) {
    std::string text;
    const HttpRead got = read_line(text);
    if (got != HttpRead::Ok) return got;
    // The request line and the closing empty line count towards the total as well.
    total += text.size();
    if (total > options_.max_head_bytes) return HttpRead::TooLong;
    std::string_view line = text;
    if (line.ends_with("\r\n")) {
      line.remove_suffix(2);
    } else if (!options_.strict && line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    if (first) {
      head.line = std::string(line);
      first = false;
      continue;
    }
    if (options_.strict ? line.empty() : ascii_trim(line).empty()) return HttpRead::Ok;
    if (!options_.strict) line = ascii_trim(line);
    // The first colon splits the line, so "Host: localhost:80" gives "host" and "localhost:80".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (options_.strict) {
      value = trim_blanks(value);
    } else {
      name = ascii_trim(name);
      value = ascii_trim(value);
    }
    head.headers.push_back(HttpHeader{ascii_lower(name), std::string(value)});
  }
}

bool HttpConnection::send(std::string_view bytes) {
  // The kernel may take only part of the bytes, so the rest is offered again. An expired send
  // timeout ends it with false.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::send_file(int file, std::uint64_t offset, std::uint64_t length) {
  off_t at = static_cast<off_t>(offset);
  while (length > 0) {
    // At most 1 MiB per call: 2.5 MiB needs at least three. sendfile advances `at` and leaves the
    // file's own position alone.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20));
    const ssize_t n = ::sendfile(fd_, file, &at, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank or the peer went away
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------------------

struct LoopbackHttpServer::State : std::enable_shared_from_this<State> {
  State(LoopbackHttpOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  const LoopbackHttpOptions options;
  const Handler handler;
  UniqueFd listener;
  std::uint16_t port = 0;
  std::atomic<bool> accepting{true};
  // Separate from `accepting`, so that stop_accepting can leave open connections running; only
  // `close` sets this one.
  std::atomic<bool> closing{false};
  std::thread acceptor;  // ends once `accepting` is false and the listener is shut down
  std::once_flag stop_once;

  std::mutex open_mutex;
  std::set<int> open;  // the sockets of the open connections, under open_mutex
  ReapedThreads connections;

  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // stop_accepting clears the flag before it shuts the listener down, so a failure caused by
        // that is seen here as the end. Other failures go round again.
        if (!accepting.load()) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      if (!accepting.load()) {
        ::close(fd);
        return;
      }
      {
        std::lock_guard lock(open_mutex);
        // Must come before the thread starts. A quick connection could otherwise erase its number
        // first, and the late insert would leave a closed descriptor in the set.
        open.insert(fd);
      }
      try {
        // The thread keeps the state for as long as it runs.
        connections.start([self = shared_from_this(), fd] { self->run_connection(fd); });
      } catch (...) {
        end_connection(fd);
      }
    }
  }

  void run_connection(int fd) {
    try {
      serve(fd);
    } catch (...) {
      // Out of memory or the like: only this connection ends.
    }
    end_connection(fd);
  }

  // The socket goes as soon as its connection ends, under the lock, so that
  // `close` never shuts down a number given to another file meanwhile.
  void end_connection(int fd) {
    std::lock_guard lock(open_mutex);
    open.erase(fd);
    ::close(fd);
  }

  void serve(int fd) {
    // Comes before anything is read or sent, so a foreign peer never reaches the handler.
    if (!loopback_peer_is_own_user(fd)) return;
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
    if (!set_idle_limit(fd, SO_RCVTIMEO, options.read_idle) || !set_idle_limit(fd, SO_SNDTIMEO, options.write_idle)) {
      return;
    }
    // One object serves all requests of the connection, because its buffer may already hold the
    // start of the next one.
    HttpConnection connection(fd, options);
    while (!closing.load()) {
      HttpRequestHead head;
      const HttpRead got = connection.read_head(head);
      if (got == HttpRead::TooLong) {
        connection.send(options.head_too_large);
        return;
      }
      if (got != HttpRead::Ok) return;  // quietly at the end, or a read error
      if (!handler(connection, head)) return;
    }
  }

  void stop_accepting() {
    // A second caller waits here until the first is done, so the accept thread has ended whenever
    // this returns. The listener is reset only after the join, since accept_loop uses its
    // descriptor until then.
    std::call_once(stop_once, [this] {
      accepting.store(false);
      ::shutdown(listener.fd, SHUT_RDWR);  // wakes the accept thread, which sees the flag and ends
      if (acceptor.joinable()) acceptor.join();
      listener.reset();
    });
  }

  void close() {
    // Goes first, so that no socket can join `open` after the loop below has passed over it.
    stop_accepting();
    closing.store(true);
    {
      std::lock_guard lock(open_mutex);
      for (const int fd : open) ::shutdown(fd, SHUT_RDWR);  // wakes a thread blocked in a read or a write
    }
    // Runs without `open_mutex`: every connection thread needs that lock in end_connection before
    // it can finish, and holding it here would block both sides.
    connections.join_all();
  }
};

Result<std::unique_ptr<LoopbackHttpServer>> LoopbackHttpServer::start(LoopbackHttpOptions options, Handler handler) {
  ignore_sigpipe();  // sendfile has no MSG_NOSIGNAL
  auto state = std::make_shared<State>(std::move(options), std::move(handler));
  state->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->listener.fd < 0) return fail(CoreError::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below finds out which port it became.
  addr.sin_port = 0;
  if (::bind(state->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener.fd, state->options.backlog) != 0) {
    return fail(CoreError::from_errno(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(state->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(CoreError::from_errno(errno));
  }
  state->port = ntohs(addr.sin_port);
  try {
    // A plain pointer is enough, because `close` joins this thread before the server lets go of
    // the state. `port` is already set, so later readers need no lock.
    state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return fail(CoreError::from_error_code(e.code()));
  }
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(state)));
}

LoopbackHttpServer::LoopbackHttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackHttpServer::~LoopbackHttpServer() { close(); }

std::uint16_t LoopbackHttpServer::port() const { return state_->port; }

void LoopbackHttpServer::stop_accepting() { state_->stop_accepting(); }

void LoopbackHttpServer::close() { state_->close(); }

}  // namespace zavo::platform
