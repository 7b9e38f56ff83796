/*
 * Turns parsed HTTP request heads into file answers for paths that carry the server's token and
 * pass the scope. The loopback core calls Impl::handle with each head; parse_head makes a Request
 * of it, and answer checks method, token, scope and range in turn before it sends a head and
 * streams the file. The bool handed back through these calls tells whether the connection may take
 * another request. Scope and token are set before the core starts and only read afterwards, so
 * connection threads share them without a lock.
 */
#include "core/platform/asset_server.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/byte_text.hpp"
#include "core/base/percent.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/content_type.hpp"
#include "core/platform/loopback_http.hpp"

namespace zavo::platform {

namespace fs = std::filesystem;

namespace {

// Limits both a single line and the whole head, so one long request line may use up all of it.
constexpr size_t kMaxHead = 16 * 1024;

// Gathers the differences of all characters instead of stopping at the first, so for equal lengths
// the time taken does not depend on how much of the token matched. A difference in length is
// answered at once.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct Request {
  std::string method;
  std::string target;
  std::string range;  // the Range header's value, or empty
  bool keep_alive = true;
};

// "METHOD target HTTP/1.x"; HTTP/1.0 closes after its answer unless it asks
// to keep the connection. The last Range header counts.
std::optional<Request> parse_head(const HttpRequestHead& head) {
  Request r;
  std::string_view line = head.line;
  // The first and the last space delimit the target: in "GET /x HTTP/1.1" they are at 3 and 6,
  // which leaves "/x". A line with no space, or with just one, makes both searches agree and is
  // refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") r.keep_alive = false;
  else if (version != "HTTP/1.1") return std::nullopt;
  // Names are compared in lower case only, so the head has to deliver them that way.
  for (const HttpHeader& h : head.headers) {
    if (h.name == "range") r.range = h.value;
    else if (h.name == "connection") {
      // The value must be exactly one of the two words; anything else leaves the version's default
      // in place.
      std::string v = ascii_lower(h.value);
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
  // Accepts a number only when the digits fill the whole string. Empty text, a sign, trailing
  // characters and values beyond 64 bits all fail.
  auto num = [](std::string_view s, std::uint64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  // A suffix range counts from the end: "-3" of 1000 bytes gives 997 to 999. A suffix as long as
  // the file or longer starts at 0, which also keeps size - n from wrapping.
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!num(b, n)) return RangeResult::None;
    if (n == 0 || size == 0) return RangeResult::Unsatisfiable;
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!num(a, first)) return RangeResult::None;
    // For an empty file last is only a placeholder, as the check of first against size then
    // refuses the range.
    if (b.empty()) last = size == 0 ? 0 : size - 1;
    else if (!num(b, last) || last < first) return RangeResult::None;
    if (first >= size) return RangeResult::Unsatisfiable;
    // first < size holds here, so size is at least 1 and size - 1 cannot wrap. "900-5000" of 1000
    // bytes becomes 900 to 999.
    last = std::min(last, size - 1);
  }
  out = {first, last};
  return RangeResult::Ok;
}

// An answer with a short text body.
std::string simple_reply(int status, std::string_view reason, bool keep_alive, std::string_view extra = {}) {
  std::string body = fmt::format("{} {}\n", status, reason);
  // extra goes in as it is, so it must be empty or consist of whole header lines, each ending in
  // "\r\n". The length counts the body's newline: "404 Not Found" makes 14 bytes.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}Connection: {}\r\n\r\n{}",
      status, reason, body.size(), extra, keep_alive ? "keep-alive" : "close", body);
}

}  // namespace

// State shared between the server object and the connection threads, which reach it through a weak
// pointer.
struct AssetServer::Impl {
  std::shared_ptr<const AssetScope> scope;
  std::string token;
  std::unique_ptr<LoopbackHttpServer> http;

  bool handle(HttpConnection& c, const HttpRequestHead& head) const;
  bool answer(HttpConnection& c, const Request& r) const;
  bool simple(HttpConnection& c, int status, std::string_view reason, bool keep_alive,
              std::string_view extra = {}) const;
};

// True only when the reply went out and the connection may be kept; a failed send ends it whatever
// the request asked for.
bool AssetServer::Impl::simple(HttpConnection& c, int status, std::string_view reason, bool keep_alive,
                               std::string_view extra) const {
  return c.send(simple_reply(status, reason, keep_alive, extra)) && keep_alive;
}

bool AssetServer::Impl::handle(HttpConnection& c, const HttpRequestHead& head) const {
  auto request = parse_head(head);
  // Closes the connection, because after a head that does not parse there is no telling what the
  // client meant to follow.
  if (!request) return simple(c, 400, "Bad Request", false);
  return answer(c, *request);
}

bool AssetServer::Impl::answer(HttpConnection& c, const Request& r) const {
  const bool head_only = r.method == "HEAD";
  // Closes as well: a request with another method may carry a body, and nothing here reads one.
  if (r.method != "GET" && !head_only) return simple(c, 405, "Method Not Allowed", false, "Allow: GET, HEAD\r\n");

  std::string_view target = r.target;
  // A query or fragment is no part of the file name, so "?t=1" is dropped. A file name that
  // contains "?" or "#" must therefore arrive percent-encoded.
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  // Both slashes belong to the comparison, so a longer token that merely begins with the right one
  // does not match.
  const std::string prefix = "/" + token + "/";
  if (target.size() < prefix.size() || !same_token(target.substr(0, prefix.size()), prefix))
    return simple(c, 403, "Forbidden", r.keep_alive);
  // Starts at the prefix's closing slash to keep the path absolute: with "/tok123/", the target
  // "/tok123/home/a.mp4" gives "/home/a.mp4". Decoding comes before the lookup, so an encoded ".."
  // segment is seen as one.
  auto decoded = percent_decode(target.substr(prefix.size() - 1));
  if (!decoded) return simple(c, 403, "Forbidden", r.keep_alive);

  auto found = scope->lookup(fs::path(*decoded));
  if (found.verdict == AssetScope::Verdict::Forbidden) return simple(c, 403, "Forbidden", r.keep_alive);
  if (found.verdict == AssetScope::Verdict::Missing) return simple(c, 404, "Not Found", r.keep_alive);

  // The lookup saw a regular file, but the name may have been swapped since:
  // O_NONBLOCK makes a FIFO open at once instead of waiting for a writer, and
  // fstat then refuses whatever is not a regular file.
  UniqueFd file(::open(found.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return simple(c, 404, "Not Found", r.keep_alive);
  // Taken from the open descriptor, not from the name, so the length belongs to the very file that
  // is streamed below.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  ByteRange range;
  const RangeResult rr = r.range.empty() ? RangeResult::None : parse_range(r.range, size, range);
  if (rr == RangeResult::Unsatisfiable)
    return simple(c, 416, "Range Not Satisfiable", r.keep_alive, fmt::format("Content-Range: bytes */{}\r\n", size));

  std::uint64_t first = 0, length = size;
  std::string status = "200 OK", extra;
  if (rr == RangeResult::Ok) {
    first = range.first;
    // Both ends are inclusive, hence the + 1: bytes 2-5 are 4 bytes.
    length = range.last - range.first + 1;
    status = "206 Partial Content";
    extra = fmt::format("Content-Range: bytes {}-{}/{}\r\n", range.first, range.last, size);
  }
  // The type follows the canonical path, so for a link the extension of its target decides.
  // Content-Length is the same for HEAD as for GET.
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n{}"
      "Cache-Control: no-store\r\nConnection: {}\r\n\r\n",
      status, content_type_for_path(found.file.string()), length, extra, r.keep_alive ? "keep-alive" : "close");
  if (!c.send(head)) return false;
  if (head_only) return r.keep_alive;
  return c.send_file(file.fd, first, length) && r.keep_alive;
}

Result<std::unique_ptr<AssetServer>> AssetServer::start(std::shared_ptr<const AssetScope> scope, std::string token) {
  auto impl = std::make_shared<Impl>();
  impl->scope = std::move(scope);
  impl->token = token.empty() ? random_token() : std::move(token);
  // Lines end only at "\r\n"; the whole head has the limit.
  LoopbackHttpOptions options{
      .strict = true,
      .max_line_bytes = kMaxHead,
      .max_head_bytes = kMaxHead,
      .read_idle = std::chrono::milliseconds(60'000),
      .write_idle = {},  // a paused player takes no bytes for as long as it likes
      .backlog = 64,
      .head_too_large = simple_reply(431, "Request Header Fields Too Large", false),
  };
  // The core keeps the handler and Impl keeps the core, so a strong pointer in the handler would
  // form a cycle and neither would ever be freed. Locking it holds Impl for the length of one
  // request; once Impl is gone the handler returns false.
  impl->http = TRY(LoopbackHttpServer::start(
      std::move(options), [weak = std::weak_ptr<const Impl>(impl)](HttpConnection& c, const HttpRequestHead& head) {
        const std::shared_ptr<const Impl> self = weak.lock();
        return self && self->handle(c, head);
      }));
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

AssetServer::AssetServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes while impl_ still holds Impl, so that the core is shut down from here and not by a
// connection thread dropping the last reference.
AssetServer::~AssetServer() { impl_->http->close(); }

std::uint16_t AssetServer::port() const { return impl_->http->port(); }
const std::string& AssetServer::token() const { return impl_->token; }
std::string AssetServer::base_url() const { return fmt::format("http://127.0.0.1:{}/{}/", port(), impl_->token); }
std::string AssetServer::url_for(const fs::path& file) const { return base_url() + encode_path_segments(file.string()); }

// Leading slashes are dropped because base_url already ends in one; answer puts the path's root
// back when it decodes.
std::string encode_path_segments(const std::string& absolute_path) {
  std::string_view p = absolute_path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return percent_encode(p, kUnreservedMarksAndSlash);
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until all 16 are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // no random source: never serve with a guessable token
    got += static_cast<size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace zavo::platform
