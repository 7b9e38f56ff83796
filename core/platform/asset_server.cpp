#include "core/platform/asset_server.hpp"
#include "core/base/unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/platform/content_type.hpp"
#include "core/platform/fifo.hpp"
#include "core/platform/loopback_peer.hpp"

namespace zavo::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr int kIdleMs = 60'000;

using Fd = UniqueFd;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Request {
  std::string method;
  std::string target;
  std::string range;  // the Range header's value, or empty
  bool keep_alive = true;
};

std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") r.keep_alive = false;
  else if (version != "HTTP/1.1") return std::nullopt;
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(h.substr(0, colon));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "range") r.range = std::string(value);
    else if (name == "connection") {
      std::string v = lower(value);
      if (v == "close") r.keep_alive = false;
      else if (v == "keep-alive") r.keep_alive = true;
    }
  }
  return r;
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};

enum class RangeResult { None, Ok, Unsatisfiable };

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges or a
// form that does not parse are ignored (the whole file is sent).
RangeResult parse_range(std::string_view value, std::uint64_t size, ByteRange& out) {
  if (value.substr(0, 6) != "bytes=") return RangeResult::None;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeResult::None;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!num(b, n)) return RangeResult::None;
    if (n == 0 || size == 0) return RangeResult::Unsatisfiable;
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!num(a, first)) return RangeResult::None;
    if (b.empty()) last = size == 0 ? 0 : size - 1;
    else if (!num(b, last) || last < first) return RangeResult::None;
    if (first >= size) return RangeResult::Unsatisfiable;
    last = std::min(last, size - 1);
  }
  out = {first, last};
  return RangeResult::Ok;
}

}  // namespace

struct AssetServer::Impl {
  std::shared_ptr<const AssetScope> scope;
  std::string token;
  std::uint16_t port = 0;
  Fd listener;
  Fd wake;  // eventfd that ends the accept loop
  std::atomic<bool> stopping{false};

  struct Connection {
    int fd;  // under `mutex`; -1 once the connection's thread has closed it
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mutex;
  std::list<Connection> connections;
  std::thread acceptor;

  void accept_loop();
  void serve(int fd);
  bool answer(int fd, const Request& r);
  bool simple(int fd, int status, std::string_view reason, bool keep_alive, std::string_view extra = {});
  void reap_locked();
};

bool AssetServer::Impl::simple(int fd, int status, std::string_view reason, bool keep_alive,
                               std::string_view extra) {
  std::string body = fmt::format("{} {}\n", status, reason);
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}Connection: {}\r\n\r\n",
      status, reason, body.size(), extra, keep_alive ? "keep-alive" : "close");
  return send_all(fd, head + body) && keep_alive;
}

bool AssetServer::Impl::answer(int fd, const Request& r) {
  const bool head_only = r.method == "HEAD";
  if (r.method != "GET" && !head_only) return simple(fd, 405, "Method Not Allowed", false, "Allow: GET, HEAD\r\n");

  std::string_view target = r.target;
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  const std::string prefix = "/" + token + "/";
  if (target.size() < prefix.size() || !same_token(target.substr(0, prefix.size()), prefix))
    return simple(fd, 403, "Forbidden", r.keep_alive);
  auto decoded = percent_decode(target.substr(prefix.size() - 1));
  if (!decoded) return simple(fd, 403, "Forbidden", r.keep_alive);

  auto found = scope->lookup(fs::path(*decoded));
  if (found.verdict == AssetScope::Verdict::Forbidden) return simple(fd, 403, "Forbidden", r.keep_alive);
  if (found.verdict == AssetScope::Verdict::Missing) return simple(fd, 404, "Not Found", r.keep_alive);

  // The lookup saw a regular file, but the name may have been swapped since:
  // O_NONBLOCK makes a FIFO open at once instead of waiting for a writer, and
  // fstat then refuses whatever is not a regular file.
  Fd file(::open(found.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return simple(fd, 404, "Not Found", r.keep_alive);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  ByteRange range;
  const RangeResult rr = r.range.empty() ? RangeResult::None : parse_range(r.range, size, range);
  if (rr == RangeResult::Unsatisfiable)
    return simple(fd, 416, "Range Not Satisfiable", r.keep_alive, fmt::format("Content-Range: bytes */{}\r\n", size));

  std::uint64_t first = 0, length = size;
  std::string status = "200 OK", extra;
  if (rr == RangeResult::Ok) {
    first = range.first;
    length = range.last - range.first + 1;
    status = "206 Partial Content";
    extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", range.first, range.last, size);
  }
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n{}"
      "Cache-Control: no-store\r\nConnection: {}\r\n\r\n",
      status, content_type_for_path(found.file.string()), length, extra, r.keep_alive ? "keep-alive" : "close");
  if (!send_all(fd, head)) return false;
  if (head_only) return r.keep_alive;

  off_t offset = static_cast<off_t>(first);
  std::uint64_t left = length;
  while (left > 0) {
    const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(left, 1 << 20));
    ssize_t n = ::sendfile(fd, file.fd, &offset, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank or the peer went away
    left -= static_cast<std::uint64_t>(n);
  }
  return r.keep_alive;
}

void AssetServer::Impl::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        simple(fd, 431, "Request Header Fields Too Large", false);
        return;
      }
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, kIdleMs);
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0 || stopping.load()) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    auto request = parse_head(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 4);  // requests without a body: GET and HEAD
    if (!request) {
      simple(fd, 400, "Bad Request", false);
      return;
    }
    if (!answer(fd, *request) || stopping.load()) return;
  }
}

void AssetServer::Impl::reap_locked() {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void AssetServer::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || stopping.load() || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!loopback_peer_is_own_user(fd)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mutex);
    reap_locked();
    auto& c = connections.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c, fd] {
      serve(fd);
      // The descriptor goes as soon as the connection ends; the thread is
      // joined at a later accept or by the destructor.
      std::lock_guard lock(mutex);
      ::close(c.fd);
      c.fd = -1;
      c.done.store(true);
    });
  }
}

Result<std::unique_ptr<AssetServer>> AssetServer::start(std::shared_ptr<const AssetScope> scope, std::string token) {
  // sendfile has no MSG_NOSIGNAL: a client that goes away while a file is
  // sent, or a connection ended by the destructor, must give EPIPE instead
  // of ending the program.
  ignore_sigpipe();
  auto impl = std::make_shared<Impl>();
  impl->scope = std::move(scope);
  impl->token = token.empty() ? random_token() : std::move(token);
  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.fd < 0) return fail(CoreError::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.fd, 64) != 0)
    return fail(CoreError::from_errno(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(CoreError::from_errno(errno));
  impl->port = ntohs(addr.sin_port);
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (impl->wake.fd < 0) return fail(CoreError::from_errno(errno));
  impl->acceptor = std::thread([raw = impl.get()] { raw->accept_loop(); });
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

AssetServer::AssetServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetServer::~AssetServer() {
  impl_->stopping.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wake.fd, &one, sizeof one);
  impl_->acceptor.join();
  std::list<Impl::Connection> open;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& c : impl_->connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);  // wakes a thread blocked in a read
    }
    open.splice(open.end(), impl_->connections);
  }
  for (auto& c : open) c.thread.join();
}

std::uint16_t AssetServer::port() const { return impl_->port; }
const std::string& AssetServer::token() const { return impl_->token; }
std::string AssetServer::base_url() const { return fmt::format("http://127.0.0.1:{}/{}/", impl_->port, impl_->token); }
std::string AssetServer::url_for(const fs::path& file) const { return base_url() + encode_path_segments(file.string()); }

std::string encode_path_segments(const std::string& absolute_path) {
  std::string out;
  std::string_view p = absolute_path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no random source: never serve with a guessable token
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace zavo::platform
