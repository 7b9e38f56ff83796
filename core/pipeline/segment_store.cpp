#include "core/pipeline/segment_store.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/loopback_http.hpp"

namespace zavo {
namespace {

using platform::HttpConnection;
using platform::HttpRead;
using platform::HttpRequestHead;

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
  auto first = parse_u64(ascii_trim(rest.substr(0, dash)), 10);
  if (!first) return;  // the header is ignored
  request.range_first = first;
  if (dash != std::string_view::npos) request.range_last = parse_u64(ascii_trim(rest.substr(dash + 1)), 10);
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

struct MemStore::Impl {
  MemStoreOptions options;
  std::string token;
  std::string prefix;  // "/{token}/"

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
  std::once_flag stop_once;

  // Accepts and runs the connections; each request comes to `handle`.
  std::unique_ptr<platform::LoopbackHttpServer> http;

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

  // One request whose head has been read; false: the connection ends.
  bool handle(HttpConnection& c, const HttpRequestHead& head) {
    if (!is_valid_utf8(head.line)) return false;
    Request request;
    // Method and target: the first two words.
    std::string_view rest = head.line;
    std::string_view words[2];
    for (auto& word : words) {
      while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_ascii_space(rest[n])) ++n;
      word = rest.substr(0, n);
      rest.remove_prefix(n);
    }
    request.method = ascii_upper(words[0]);
    std::string_view target = words[1];
    if (target.starts_with(prefix) && valid_name(target.substr(prefix.size()))) {
      request.name = std::string(target.substr(prefix.size()));
    }

    std::optional<std::string> range;
    for (const platform::HttpHeader& h : head.headers) {
      if (h.name == "content-length") {
        request.content_length = parse_u64(h.value, 10);
      } else if (h.name == "transfer-encoding") {
        request.chunked = ascii_lower(h.value).find("chunked") != std::string::npos;
      } else if (h.name == "expect") {
        request.expect_continue = ascii_lower(h.value).find("100") != std::string::npos;
      } else if (h.name == "connection") {
        request.close = ascii_lower(h.value) == "close";
      } else if (h.name == "range") {
        if (h.value.starts_with("bytes=")) range = h.value;
      }
    }
    if (range) parse_range(*range, request);

    if (!request.name) {
      c.send(kNotFoundClose);
      return false;
    }
    if (request.method == "PUT" || request.method == "POST") return handle_upload(c, request);
    if (request.method == "GET" || request.method == "HEAD") return handle_download(c, request);
    c.send(kNotAllowed);
    return false;
  }

  // Reads one body into the list text or a new segment. False: the
  // connection ends without a reply.
  bool handle_upload(HttpConnection& c, const Request& request) {
    if (request.expect_continue && !c.send(kContinue)) return false;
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
        if (c.read_piece(static_cast<std::size_t>(std::min<std::uint64_t>(count, kPiece)), piece) != HttpRead::Ok) {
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
        if (c.read_line(size_line) != HttpRead::Ok) return false;
        std::string_view size_text = size_line;
        size_text = ascii_trim(size_text.substr(0, size_text.find(';')));
        auto size = parse_u64(size_text, 16);
        if (!size) return false;
        if (*size == 0) {
          // Trailers, ignored, up to a blank line or the end of the stream.
          while (true) {
            std::string trailer;
            auto g = c.read_line(trailer);
            if (g == HttpRead::Error || g == HttpRead::TooLong) return false;
            if (g == HttpRead::End || ascii_trim(trailer).empty()) break;
          }
          break;
        }
        if (!read_exact(*size)) return false;
        std::string after;  // the line end that follows the data
        const auto got_after = c.read_line(after);
        if (got_after == HttpRead::Error || got_after == HttpRead::TooLong) return false;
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
    if (!c.send(kStored)) return false;
    return !request.close;
  }

  bool handle_download(HttpConnection& c, const Request& request) {
    SegmentBytes bytes = get(*request.name);
    if (!bytes) return c.send(kNotFound);
    const std::uint64_t total = bytes->size();
    std::uint64_t start = 0, end = total;
    std::string head;
    // A range whose last byte lies before its first is ignored.
    bool ranged = request.range_first && !(request.range_last && *request.range_last < *request.range_first);
    if (ranged) {
      if (*request.range_first >= total) {
        return c.send(fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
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
    if (!c.send(head)) return false;
    if (request.method == "GET" && end > start) {
      std::string_view body(reinterpret_cast<const char*>(bytes->data()) + start, end - start);
      if (!c.send(body)) return false;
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
      // New connections are refused from here on; open ones go on.
      http->stop_accepting();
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
  // Ends the connections still open and joins their threads. When the last
  // holder let go inside the list callback, on a connection's thread, that
  // thread is not waited for: it keeps the shared state until it ends.
  impl_->http->close();
}

Result<std::shared_ptr<MemStore>> MemStore::start(MemStoreOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->token = new_ulid();
  impl->prefix = fmt::format("/{}/", impl->token);
  platform::LoopbackHttpOptions http{
      .strict = false,
      .max_line_bytes = impl->options.max_line_bytes,
      .read_idle = impl->options.idle_limit,
      .write_idle = impl->options.idle_limit,
      .backlog = 128,
      .head_too_large = std::string(kHeadTooLarge),
  };
  // Each request holds the shared state while it is answered, so that a
  // last holder letting go inside the list callback leaves it whole.
  impl->http = TRY(platform::LoopbackHttpServer::start(
      std::move(http), [weak = std::weak_ptr<Impl>(impl)](HttpConnection& c, const HttpRequestHead& head) {
        const std::shared_ptr<Impl> self = weak.lock();
        return self && self->handle(c, head);
      }));
  return std::shared_ptr<MemStore>(new MemStore(std::move(impl)));
}

const std::string& MemStore::token() const { return impl_->token; }
std::uint16_t MemStore::port() const { return impl_->http->port(); }

std::string MemStore::url(std::string_view name) const {
  return fmt::format("http://127.0.0.1:{}/{}/{}", port(), impl_->token, name);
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
