// The HTTP layer of every sharing request: our request and response types
// over libcurl, the streamed file body, and the helpers that judge answers
// and turn failures into CoreErrors.
//
// Rules that hold for every request of this client:
// * only http and https (libcurl is told so: an upload address could
//   otherwise be a "file:" URL that libcurl would write to);
// * no redirect is followed: a 3xx is an answer like any other non-2xx, so a
//   key never travels to another address;
// * every request is bounded: a connection within `connect` (20 s), no
//   `stall` (60 s) without a byte moving, and, without a file body, `total`
//   (120 s) in all; a limit reached is Http "The server did not answer in time.";
// * an answer is read up to `answer_cap` (1 MiB); the rest is not read and the
//   response says it was cut (`read_json` then fails, `check_response` judges
//   the first part);
// * a header value holding a control character other than tab, or a byte
//   above 0x7E, fails before anything is sent;
// * failure texts are libcurl's short descriptions (`curl_easy_strerror`),
//   never texts that name the address: a presigned link or a server address
//   never reaches an error or the log through this layer.
//
// Threads: `HttpClient::send` blocks the calling thread (a blocking-pool
// worker) until the exchange ends; one client may send from several threads
// at once. The progress callback of a file body runs on the sending thread,
// one call at a time. Everything else is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/upload/url.hpp"

namespace zavo::upload {

inline constexpr std::string_view kUserAgent = "zavo/0.1.0";
inline constexpr std::size_t kBodyChunk = 262144;  // a file body is read in chunks of at most this
inline constexpr std::string_view kTimedOutText = "The server did not answer in time.";
inline constexpr std::string_view kTooLargeText = "The server's answer is too large.";
inline constexpr std::string_view kBadHeaderText = "A request header holds characters that cannot be sent.";

struct HttpLimits {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds stall{60000};  // no byte moving for this long
  std::chrono::milliseconds total{120000};  // the whole exchange, without a file body
  std::size_t answer_cap = 1024 * 1024;
  // How long an exchange whose request has gone out whole (a file body sent
  // to its last byte) goes on after a stop: the server may have taken it
  // already, so an answer on its way is still read and used. Short enough
  // that a quit (which waits 5 s for the page's work) sees the upload
  // recorded or cancelled.
  std::chrono::milliseconds answer_grace{2000};
  // A stop asked of this ends an exchange as `cancelled`: before it starts,
  // at once while a file body is still being sent, and once `answer_grace`
  // has passed while the answer is awaited (libcurl looks at it as bytes
  // move, and at least once a second while none do). An answer that has
  // arrived is the exchange's result, stop or not. None: never.
  std::stop_token stop;
};

// The bytes sent so far and the total; shared by the uploader and its body.
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// A clip file streamed as a request body: opened by `file_body`, read in
// chunks of at most kBodyChunk bytes while the request pulls it. Each chunk
// of n bytes adds n to `sent` and calls the progress callback before it is
// handed on; end of file ends the body.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t total, std::shared_ptr<const ProgressCallback> progress);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t total() const { return total_; }
  // Reads up to min(capacity, kBodyChunk) bytes; 0 at the end; none on a read error.
  std::optional<std::size_t> pull(char* buffer, std::size_t capacity);

 private:
  int fd_;
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::shared_ptr<const ProgressCallback> progress_;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  Url url;
  std::vector<HttpHeader> headers;
  // No body, bytes, or a streamed file.
  std::variant<std::monostate, std::string, std::shared_ptr<FileBody>> body;

  // Replaces a header of the same name (ASCII case-insensitive) or appends it.
  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;       // at most the client's answer cap
  bool cut = false;       // the answer went on beyond the cap and was not read
};

// A failure of the HTTP client: a one-line description without the address.
struct HttpFailure {
  std::string text;
  bool cancelled = false;  // ended by a stop of the limits' `stop`
};

class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits = {});
  const HttpLimits& limits() const { return limits_; }
  // Sends the request and reads the answer (up to the cap).
  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

 private:
  HttpLimits limits_;
};

// The client every uploader and clip-server client makes for itself:
// User-Agent "zavo/0.1.0", the limits above. Http when it cannot be made.
Result<HttpClient> http_client(HttpLimits limits = {});
// Http with the failure's text; Cancelled for an exchange that a stop ended.
CoreError http_error(const HttpFailure& failure);

// The clip at `path` as a streamed body; Io when it cannot be opened or its
// length read.
Result<std::shared_ptr<FileBody>> file_body(const std::filesystem::path& path, ProgressCallback progress);

// "video/mp2t", "video/quicktime", "video/x-matroska", "video/webm", else "video/mp4".
std::string_view content_type_for(const std::filesystem::path& path);

// A 2xx passes unchanged; otherwise Device (the message) when "/error/code"
// begins with "DEVICE_", else Api (status, message).
Result<HttpResponse> check_response(HttpResponse response);
std::optional<std::string> error_code(std::string_view body);
std::string error_message(std::string_view body);

// The answer as one JSON value (white space around it allowed); a cut
// answer or a parse failure is an HTTP client failure.
std::expected<nlohmann::json, HttpFailure> read_json(const HttpResponse& response);

// Trims and parses a server or bucket address: Invalid "Enter a valid URL: {}"
// or "The URL must use http or https, include a host, and have no
// credentials, query or fragment.".
Result<Url> validate_server_url(std::string_view text);
// The checked base, trimmed, without trailing "/", followed by `path`.
Result<std::string> server_endpoint(std::string_view base, std::string_view path);

// True when every byte is tab or visible ASCII (space to "~").
bool header_value_ok(std::string_view value);

}  // namespace zavo::upload
