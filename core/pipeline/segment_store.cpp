#include "core/pipeline/segment_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/loopback_peer.hpp"

namespace zavo {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

constexpr std::string_view kNotFoundClose =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kStored = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An unsigned 64-bit number in base 10 or 16: one optional "+", at least one
// digit, digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A 64 KiB buffered reader over a connected socket.
class Reader {
 public:
  enum class Got { Ok, End, Error, TooLong };

  Reader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line), buf_(kPiece) {}

  // Appends bytes up to and including "\n" (or up to the end of the stream)
  // to `line`. End: the stream ended before any byte of the line. TooLong:
  // the line has more than the limit before its "\n".
  Got read_line(std::string& line) {
    bool any = false;
    while (true) {
      if (pos_ == len_) {
        Got g = fill();
        if (g == Got::Error) return g;
        if (g == Got::End) return any ? Got::Ok : Got::End;
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      any = true;
      // The limit counts the line without its "\r\n".
      if (line.size() > max_line_ + 2) return Got::TooLong;
      if (nl) return Got::Ok;
    }
  }

  // The next piece of at most min(`max`, 64 KiB) bytes; End at the end of
  // the stream.
  Got read_piece(std::size_t max, std::string_view& piece) {
    if (pos_ == len_) {
      Got g = fill();
      if (g != Got::Ok) return g;
    }
    std::size_t take = std::min(max, len_ - pos_);
    piece = std::string_view(buf_.data() + pos_, take);
    pos_ += take;
    return Got::Ok;
  }

 private:
  Got fill() {
    while (true) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return Got::Ok;
      }
      if (n == 0) return Got::End;
      if (errno != EINTR) return Got::Error;
    }
  }

  int fd_;
  std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct Request {
  std::string method;
  std::optional<std::string> name;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  bool close = false;
  std::optional<std::uint64_t> range_first;
  std::optional<std::uint64_t> range_last;
};

// The value of the last "range" header that begins with "bytes=".
void parse_range(std::string_view value, Request& request) {
  std::string_view rest = value.substr(6);
  auto dash = rest.find('-');
  auto first = parse_u64(trim(rest.substr(0, dash)), 10);
  if (!first) return;  // the header is ignored
  request.range_first = first;
  if (dash != std::string_view::npos) request.range_last = parse_u64(trim(rest.substr(dash + 1)), 10);
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

SegmentData::~SegmentData() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

SegmentData::SegmentData(SegmentData&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SegmentData& SegmentData::operator=(SegmentData&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SegmentData::remap(std::size_t capacity) {
  if (capacity == capacity_) return;
  if (capacity == 0) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  void* mapped = data_ == nullptr
                     ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                     : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(mapped);
  capacity_ = capacity;
}

void SegmentData::reserve(std::size_t bytes) {
  if (bytes > capacity_) remap(whole_pages(bytes));
}

void SegmentData::append(const void* bytes, std::size_t count) {
  if (count == 0) return;
  // Pages that are mapped but never written take no memory, so growing
  // twofold costs address space only.
  if (size_ + count > capacity_) reserve(std::max(size_ + count, capacity_ * 2));
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void SegmentData::shrink_to_fit() { remap(whole_pages(size_)); }

struct MemStore::Impl : std::enable_shared_from_this<MemStore::Impl> {
  MemStoreOptions options;
  std::string token;
  std::string prefix;  // "/{token}/"
  std::uint16_t port = 0;
  int listen_fd = -1;

  mutable std::mutex text_mutex;
  std::string list_text;

  mutable std::mutex map_mutex;
  std::map<std::string, SegmentBytes, std::less<>> segments;
  std::uint64_t held = 0;  // under map_mutex

  std::map<std::string, int, std::less<>> uploading;  // under map_mutex: bodies being received

  std::mutex before_store_mutex;
  std::mutex store_mutex;  // held by `store` from its room to its insert
  std::function<void(std::uint64_t)> before_store;

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop_flag{false};

  std::thread accept_thread;
  std::once_flag stop_once;

  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex connections_mutex;
  std::list<std::unique_ptr<Connection>> connections;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (auto& c : connections) ::close(c->fd);
  }

  // Marks a body of `name` as being received for as long as it lives.
  struct Receiving {
    Impl& impl;
    std::string name;
    Receiving(Impl& i, std::string n) : impl(i), name(std::move(n)) {
      std::lock_guard lock(impl.map_mutex);
      ++impl.uploading[name];
    }
    ~Receiving() {
      std::lock_guard lock(impl.map_mutex);
      impl.done_receiving(name);
    }
  };
  void done_receiving(const std::string& name) {  // under map_mutex
    auto it = uploading.find(name);
    if (it != uploading.end() && --it->second == 0) uploading.erase(it);
  }

  // Stores a finished body (its receiving mark goes after this, so a reader
  // that asks first whether it is received, then for its bytes, never misses
  // both).
  void store(const std::string& name, SegmentBytes shared) {
    // One store at a time from the room it makes to its insert: two uploads
    // finishing together must not both fit into the same room.
    std::lock_guard storing(store_mutex);
    std::function<void(std::uint64_t)> make_room;
    {
      std::lock_guard lock(before_store_mutex);
      make_room = before_store;
    }
    if (make_room) make_room(shared->size());
    SegmentBytes old;  // released after the lock
    std::lock_guard lock(map_mutex);
    auto [it, inserted] = segments.try_emplace(name, shared);
    if (!inserted) {
      held -= it->second->size();
      old = std::exchange(it->second, shared);
    }
    held += shared->size();
  }

  void append_list(std::string_view piece) {
    {
      std::lock_guard lock(text_mutex);
      list_text.append(piece);
    }
    if (options.on_list_append) options.on_list_append();
  }

  // Joins the connection threads that have ended and closes their sockets.
  void reap_connections() {
    std::list<std::unique_ptr<Connection>> ended;
    {
      std::lock_guard lock(connections_mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done.load()) {
          ended.push_back(std::move(*it));
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : ended) {
      c->thread.join();
      ::close(c->fd);
    }
  }

  void serve() {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_flag.load()) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      if (stop_flag.load()) {
        ::close(fd);
        return;
      }
      reap_connections();
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      Connection* raw = connection.get();
      try {
        // The thread keeps the shared state alive for as long as it runs.
        raw->thread = std::thread([self = shared_from_this(), raw] {
          try {
            self->handle_connection(raw->fd);
          } catch (...) {
            // Out of memory or the like: only this connection ends.
          }
          // Our end goes at once, so the client sees the close; the number is
          // given back when the thread is joined.
          ::shutdown(raw->fd, SHUT_RDWR);
          raw->done.store(true);
        });
      } catch (...) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(connections_mutex);
      connections.push_back(std::move(connection));
    }
  }

  void handle_connection(int fd) {
    if (!platform::loopback_peer_is_own_user(fd)) return;
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return;
    // An idle client ends its connection: a read or a write that makes no
    // progress for the limit fails.
    const auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(options.idle_limit).count();
    timeval idle{.tv_sec = static_cast<time_t>(idle_us / 1000000), .tv_usec = static_cast<suseconds_t>(idle_us % 1000000)};
    if (idle_us > 0 && (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
                        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle) != 0)) {
      return;
    }
    Reader reader(fd, options.max_line_bytes);
    while (true) {
      Request request;
      std::string line;
      auto got = reader.read_line(line);
      if (got == Reader::Got::TooLong) {
        send_all(fd, kHeadTooLarge);
        return;
      }
      if (got != Reader::Got::Ok) return;  // quietly at the end, or a read error
      if (!is_valid_utf8(line)) return;

      // Method and target: the first two words.
      std::string_view rest = line;
      std::string_view words[2];
      for (auto& word : words) {
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && !is_space(rest[n])) ++n;
        word = rest.substr(0, n);
        rest.remove_prefix(n);
      }
      request.method = ascii_upper(words[0]);
      std::string_view target = words[1];
      if (target.starts_with(prefix) && valid_name(target.substr(prefix.size()))) {
        request.name = std::string(target.substr(prefix.size()));
      }

      // Headers, up to a blank line.
      std::optional<std::string> range;
      while (true) {
        std::string header;
        const auto got_header = reader.read_line(header);
        if (got_header == Reader::Got::TooLong) {
          send_all(fd, kHeadTooLarge);
          return;
        }
        if (got_header != Reader::Got::Ok) return;
        std::string_view h = trim(header);
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = ascii_lower(trim(h.substr(0, colon)));
        std::string_view value = trim(h.substr(colon + 1));
        if (key == "content-length") {
          request.content_length = parse_u64(value, 10);
        } else if (key == "transfer-encoding") {
          request.chunked = ascii_lower(value).find("chunked") != std::string::npos;
        } else if (key == "expect") {
          request.expect_continue = ascii_lower(value).find("100") != std::string::npos;
        } else if (key == "connection") {
          request.close = ascii_lower(value) == "close";
        } else if (key == "range") {
          if (value.starts_with("bytes=")) range = std::string(value);
        }
      }
      if (range) parse_range(*range, request);

      if (!request.name) {
        send_all(fd, kNotFoundClose);
        return;
      }
      bool keep;
      if (request.method == "PUT" || request.method == "POST") {
        keep = handle_upload(fd, reader, request);
      } else if (request.method == "GET" || request.method == "HEAD") {
        keep = handle_download(fd, request);
      } else {
        send_all(fd, kNotAllowed);
        return;
      }
      if (!keep) return;
    }
  }

  // Reads one body into the list text or a new segment. False: the
  // connection ends without a reply.
  bool handle_upload(int fd, Reader& reader, const Request& request) {
    if (request.expect_continue && !send_all(fd, kContinue)) return false;
    const bool is_list = *request.name == kListName;
    std::optional<Receiving> mark;
    if (!is_list) mark.emplace(*this, *request.name);
    // A body of known length goes straight into its exact buffer; a chunked
    // one grows its buffer as it comes and gives back the pages it did not
    // fill at its end, so a stored segment takes its own length (in whole
    // pages) and nothing more.
    SegmentData body;
    std::uint64_t length = 0;
    bool too_large = false;

    auto take = [&](std::string_view piece) {
      if (is_list) {
        append_list(piece);
        return;
      }
      received.fetch_add(piece.size());
      if (too_large) return;
      if (length + piece.size() > options.max_segment_bytes) {
        too_large = true;
        body = {};
        return;
      }
      length += piece.size();
      body.append(piece.data(), piece.size());
    };
    // Exactly `count` bytes of body, in pieces.
    auto read_exact = [&](std::uint64_t count) {
      while (count > 0) {
        std::string_view piece;
        if (reader.read_piece(static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece)), piece) !=
            Reader::Got::Ok) {
          return false;
        }
        take(piece);
        count -= piece.size();
      }
      return true;
    };

    if (request.chunked) {
      while (true) {
        std::string size_line;
        if (reader.read_line(size_line) != Reader::Got::Ok) return false;
        std::string_view size_text = size_line;
        size_text = trim(size_text.substr(0, size_text.find(';')));
        auto size = parse_u64(size_text, 16);
        if (!size) return false;
        if (*size == 0) {
          // Trailers, ignored, up to a blank line or the end of the stream.
          while (true) {
            std::string trailer;
            auto g = reader.read_line(trailer);
            if (g == Reader::Got::Error || g == Reader::Got::TooLong) return false;
            if (g == Reader::Got::End || trim(trailer).empty()) break;
          }
          break;
        }
        if (!read_exact(*size)) return false;
        std::string after;  // the line end that follows the data
        const auto got_after = reader.read_line(after);
        if (got_after == Reader::Got::Error || got_after == Reader::Got::TooLong) return false;
      }
    } else if (request.content_length) {
      if (!is_list && *request.content_length <= options.max_segment_bytes) body.reserve(*request.content_length);
      if (!read_exact(*request.content_length)) return false;
    }

    if (!is_list && !too_large) {
      body.shrink_to_fit();
      store(*request.name, std::make_shared<const SegmentData>(std::move(body)));
    }
    mark.reset();  // before the reply: the client may ask at once
    if (!send_all(fd, kStored)) return false;
    return !request.close;
  }

  bool handle_download(int fd, const Request& request) {
    SegmentBytes bytes = get(*request.name);
    if (!bytes) return send_all(fd, kNotFound);
    const std::uint64_t total = bytes->size();
    std::uint64_t start = 0, end = total;
    std::string head;
    // A range whose last byte lies before its first is ignored.
    bool ranged = request.range_first && !(request.range_last && *request.range_last < *request.range_first);
    if (ranged) {
      if (*request.range_first >= total) {
        return send_all(fd, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
                                        "Content-Length: 0\r\n\r\n",
                                        total));
      }
      start = *request.range_first;
      end = request.range_last && *request.range_last < total ? *request.range_last + 1 : total;
      head = fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", start, end - 1, total);
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += fmt::format("Content-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\n\r\n", end - start);
    if (!send_all(fd, head)) return false;
    if (request.method == "GET" && end > start) {
      std::string_view body(reinterpret_cast<const char*>(bytes->data()) + start, end - start);
      if (!send_all(fd, body)) return false;
    }
    return !request.close;
  }

  SegmentBytes get(std::string_view name) const {
    std::lock_guard lock(map_mutex);
    auto it = segments.find(name);
    return it == segments.end() ? nullptr : it->second;
  }

  void stop() {
    std::call_once(stop_once, [this] {
      stop_flag.store(true);
      // Wakes the accept thread, which sees the flag and ends; new
      // connections are refused from here on.
      ::shutdown(listen_fd, SHUT_RDWR);
      if (accept_thread.joinable()) {
        if (accept_thread.get_id() == std::this_thread::get_id()) {
          accept_thread.detach();
        } else {
          accept_thread.join();
        }
      }
      ::close(listen_fd);
      listen_fd = -1;
      std::map<std::string, SegmentBytes, std::less<>> dropped;
      {
        std::lock_guard lock(map_mutex);
        dropped.swap(segments);
        held = 0;
      }
    });
  }
};

MemStore::MemStore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MemStore::~MemStore() {
  impl_->stop();
  std::list<std::unique_ptr<Impl::Connection>> open;
  {
    std::lock_guard lock(impl_->connections_mutex);
    open.swap(impl_->connections);
  }
  for (auto& c : open) {
    ::shutdown(c->fd, SHUT_RDWR);  // wakes a thread blocked in a read
    if (c->thread.get_id() == std::this_thread::get_id()) {
      // The last holder let go inside the list callback, on this very
      // connection's thread, which cannot join itself: it keeps the shared
      // state (and its own record, put back) until it ends.
      c->thread.detach();
      std::lock_guard lock(impl_->connections_mutex);
      impl_->connections.push_back(std::move(c));
      continue;
    }
    c->thread.join();
    ::close(c->fd);
  }
}

Result<std::shared_ptr<MemStore>> MemStore::start(MemStoreOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->token = new_ulid();
  impl->prefix = fmt::format("/{}/", impl->token);

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail(CoreError::from_errno(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(CoreError::from_errno(errno));
  }
  if (::listen(impl->listen_fd, 128) != 0) return fail(CoreError::from_errno(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(CoreError::from_errno(errno));
  }
  impl->port = ntohs(addr.sin_port);

  Impl* raw = impl.get();
  try {
    impl->accept_thread = std::thread([raw] { raw->serve(); });
  } catch (const std::system_error& e) {
    return fail(CoreError::from_error_code(e.code()));
  }
  return std::shared_ptr<MemStore>(new MemStore(std::move(impl)));
}

const std::string& MemStore::token() const { return impl_->token; }
std::uint16_t MemStore::port() const { return impl_->port; }

std::string MemStore::url(std::string_view name) const {
  return fmt::format("http://127.0.0.1:{}/{}/{}", impl_->port, impl_->token, name);
}

SegmentBytes MemStore::get(std::string_view name) const { return impl_->get(name); }

void MemStore::remove(std::string_view name) {
  SegmentBytes dropped;  // released after the lock
  std::lock_guard lock(impl_->map_mutex);
  auto it = impl_->segments.find(name);
  if (it == impl_->segments.end()) return;
  impl_->held -= it->second->size();
  dropped = std::move(it->second);
  impl_->segments.erase(it);
}

std::string MemStore::list_since(std::uint64_t offset) const {
  std::lock_guard lock(impl_->text_mutex);
  if (offset >= impl_->list_text.size()) return {};
  return impl_->list_text.substr(static_cast<std::size_t>(offset));
}

std::uint64_t MemStore::received() const { return impl_->received.load(); }

bool MemStore::receiving(std::string_view name) const {
  std::lock_guard lock(impl_->map_mutex);
  return impl_->uploading.contains(name);
}

void MemStore::set_before_store(std::function<void(std::uint64_t)> callback) {
  std::function<void(std::uint64_t)> old;  // released after the lock
  std::lock_guard lock(impl_->before_store_mutex);
  old = std::exchange(impl_->before_store, std::move(callback));
}

std::uint64_t MemStore::held_bytes() const {
  std::lock_guard lock(impl_->map_mutex);
  return impl_->held;
}

std::size_t MemStore::segment_count() const {
  std::lock_guard lock(impl_->map_mutex);
  return impl_->segments.size();
}

void MemStore::stop() { impl_->stop(); }

}  // namespace zavo
