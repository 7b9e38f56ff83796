/*
 * Turns an HttpRequest into one blocking libcurl transfer and its outcome into values that callers
 * can judge. HttpClient::send checks the headers and the scheme, fills a fresh easy handle and
 * gives libcurl a stack-held Exchange that its callbacks share: on_read pulls the file body,
 * on_body gathers the answer, on_transfer_info ends the transfer after a stop. The result becomes
 * an HttpResponse or an HttpFailure, which check_response, read_json and http_error take further.
 * Separate helpers open a clip as a body and check or join server addresses.
 */
#include "core/upload/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace zavo::upload {

namespace {

// Folds only A to Z, so the locale plays no part. The length test comes first because the loop
// indexes b by a's size.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// curl_easy_init would set libcurl up on demand, but not thread-safely everywhere, so the client's
// constructor does it once before any send.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of one transfer. libcurl holds raw pointers to it, so it must stay in place until
// curl_easy_perform returns.
struct Exchange {
  HttpResponse response;
  std::size_t cap = 0;
  FileBody* file = nullptr;
  // Tells a failed file read from a stop, as both end in CURLE_ABORTED_BY_CALLBACK.
  bool read_failed = false;
  std::stop_token stop;
  std::chrono::steady_clock::duration grace{};
  // When the stop was asked (steady clock, since its epoch); set by the
  // stop's callback on the asking thread.
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
};

// Non-zero aborts the transfer (CURLE_ABORTED_BY_CALLBACK). A file body not
// sent to its end is given up at once (nothing of it is stored); a request
// that has gone out whole waits for its answer for the grace.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
  auto* x = static_cast<Exchange*>(user);
  if (!x->stop.stop_requested()) return 0;
  if (x->file && uploaded < upload_total) return 1;
  const auto stopped_at = x->stopped_at.load();
  if (stopped_at == 0) return 0;  // the stop's callback is about to note the time
  const auto since =
      std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(stopped_at);
  // With a grace of 2000 ms, a call 1.5 s after the stop returns 0 and the transfer goes on; one
  // at 2 s returns 1.
  return since >= x->grace ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The min keeps the subtraction from wrapping. With a cap of 10 and 8 bytes held, room is 2: a
  // block of 2 fits and is not a cut, a block of 5 adds 2 and sets cut.
  const std::size_t room = x->cap - std::min(x->cap, x->response.body.size());
  if (n > room) {
    x->response.body.append(data, room);
    x->response.cut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  x->response.body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto n = x->file->pull(buffer, size * count);
  if (!n) {
    x->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

}  // namespace

FileBody::FileBody(int fd, std::uint64_t total, std::shared_ptr<const ProgressCallback> progress)
    : fd_(fd), total_(total), progress_(std::move(progress)) {}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Reading moves the file offset and nothing rewinds it, so a body serves one send; another attempt
// needs a new one from file_body.
std::optional<std::size_t> FileBody::pull(char* buffer, std::size_t capacity) {
  const std::size_t want = std::min(capacity, kBodyChunk);
  ssize_t n;
  do n = ::read(fd_, buffer, want);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  if (n > 0) {
    sent_ += static_cast<std::uint64_t>(n);
    // Both checks are needed: file_body wraps even an empty callback in a shared pointer, and
    // calling an empty std::function throws.
    if (progress_ && *progress_) (*progress_)(sent_, total_);
  }
  return static_cast<std::size_t>(n);
}

void HttpRequest::set_header(std::string name, std::string value) {
  // The first match is overwritten in place and keeps its position and the spelling of its name.
  for (auto& h : headers)
    if (same_name(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  headers.push_back({std::move(name), std::move(value)});
}

// The pointer leads into headers, so it holds only until that vector changes.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return &h.value;
  return nullptr;
}

bool header_value_ok(std::string_view value) {
  for (char ch : value) {
    // CR and LF lie below 0x20, so a value cannot end its line and begin another header. An empty
    // value passes.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) { global_init(); }

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  for (const auto& h : request.headers)
    if (!header_value_ok(h.value) || !header_value_ok(h.name) || h.name.find(':') != std::string::npos)
      return std::unexpected(HttpFailure{std::string(kBadHeaderText)});
  if (request.url.scheme != "http" && request.url.scheme != "https")
    return std::unexpected(HttpFailure{curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)});

  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpFailure{curl_easy_strerror(CURLE_FAILED_INIT)});
  CURL* e = easy.get();
  const std::string address = request.url.serialize();
  if (limits_.stop.stop_requested()) return std::unexpected(HttpFailure{"Cancelled.", true});
  Exchange x;
  x.cap = limits_.answer_cap;
  x.stop = limits_.stop;
  x.grace = limits_.answer_grace;

  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl copies string options, so this temporary may die at once; CURLOPT_POSTFIELDS below is
  // the exception.
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  // The transfer fails when it stays below 1 byte per second for the time set next. That time is
  // in whole seconds, so the stall is rounded up: 1500 ms gives 2. A 0 would switch the limit off,
  // hence the floor of 1.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((limits_.stall.count() + 999) / 1000)));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  // libcurl calls the transfer callback only when NOPROGRESS is 0.
  if (x.stop.stop_possible()) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_transfer_info);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  std::unique_ptr<curl_slist, ListCleanup> list;
  // curl_slist_append returns the head, which from the second line on is the pointer already
  // owned. Without the release, reset would free the very list it is given.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  // libcurl takes "Name:" as an order to leave that header out, so an empty value is written
  // "Name;", which sends the header empty.
  for (const auto& h : request.headers) add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  add("Expect:");  // the body goes at once, without waiting for "100 Continue"
  const bool has_type = request.header("Content-Type") != nullptr;

  const std::string& method = request.method;
  if (const auto* file = std::get_if<std::shared_ptr<FileBody>>(&request.body)) {
    x.file = file->get();
    // UPLOAD makes libcurl send a PUT and pull the body through on_read; CUSTOMREQUEST then
    // changes only the verb.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>((*file)->total()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
    const auto* bytes = std::get_if<std::string>(&request.body);
    if (bytes || method == "POST" || method == "PUT" || method == "PATCH") {
      static const char kEmpty[] = "";
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
      // libcurl keeps this pointer without copying, so the bytes must outlive the transfer: they
      // belong to the request, and kEmpty is static.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes ? bytes->data() : kEmpty);
      if (!has_type) add("Content-Type:");  // libcurl would name a form type
    }
    // POSTFIELDS turned the method into POST, so even a GET with bytes needs its verb set again.
    // HEAD needs NOBODY, as a changed verb alone would leave libcurl waiting for a body.
    if (method == "HEAD")
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (method != "GET" || bytes)
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  CURLcode result;
  {
    // Registered before the check below: an earlier stop runs this at once in the constructor, a
    // later one is noted during the transfer. Leaving the block waits for a callback still running
    // on another thread, so x is not written afterwards.
    const std::stop_callback stopped(x.stop, [&x] {
      x.stopped_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
    });
    if (x.stop.stop_requested()) return std::unexpected(HttpFailure{"Cancelled.", true});  // nothing went out
    result = curl_easy_perform(e);
  }
  // Only an exchange that the stop ended is cancelled: one that was answered
  // meanwhile stands, whatever its answer.
  if (result == CURLE_ABORTED_BY_CALLBACK && !x.read_failed && x.stop.stop_requested())
    return std::unexpected(HttpFailure{"Cancelled.", true});
  // The 0 that on_body returns at the cap is reported as a write error; cut tells it from others.
  if (result == CURLE_WRITE_ERROR && x.response.cut) {
    // The answer went beyond the cap: what was read stands, marked as cut.
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    return std::unexpected(HttpFailure{std::string(kTimedOutText)});
  } else if (result != CURLE_OK) {
    return std::unexpected(HttpFailure{curl_easy_strerror(result)});
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  x.response.status = static_cast<std::uint16_t>(code);
  return std::move(x.response);
}

Result<HttpClient> http_client(HttpLimits limits) { return HttpClient(limits); }

CoreError http_error(const HttpFailure& failure) {
  if (failure.cancelled) return CoreError::cancelled();
  return CoreError::http(failure.text);
}

Result<std::shared_ptr<FileBody>> file_body(const std::filesystem::path& path, ProgressCallback progress) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the cause is kept first.
    const int err = errno;
    ::close(fd);
    return fail(CoreError::from_errno(err));
  }
  return std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size),
                                    std::make_shared<const ProgressCallback>(std::move(progress)));
}

std::string_view content_type_for(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return "video/mp4";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "video/mp4";
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return "video/mp4";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{{
      {"ts", "video/mp2t"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
  }};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "video/mp4";
}

namespace {

// The false argument makes a parse error yield a discarded value instead of an exception. Text
// after the first value is an error too.
std::optional<nlohmann::json> parse_one(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> error_code(std::string_view body) {
  auto value = parse_one(body);
  if (!value) return std::nullopt;
  const auto pointer = nlohmann::json::json_pointer("/error/code");
  // Looked up first because operator[] on a non-const value would add missing members.
  if (!value->contains(pointer)) return std::nullopt;
  const auto& code = (*value)[pointer];
  if (!code.is_string()) return std::nullopt;
  return code.get<std::string>();
}

std::string error_message(std::string_view body) {
  if (auto value = parse_one(body)) {
    const nlohmann::json* taken = nullptr;
    // The first path present wins whatever it holds: an empty "/error/message" does not lead on to
    // "/message" but to the whole text.
    for (const char* p : {"/error/message", "/message"}) {
      const auto pointer = nlohmann::json::json_pointer(p);
      if (value->contains(pointer)) {
        taken = &(*value)[pointer];
        break;
      }
    }
    if (taken && taken->is_string() && !taken->get_ref<const std::string&>().empty()) return taken->get<std::string>();
  }
  std::string text = trim_unicode(body);
  if (text.size() > 500) {
    // Keeps the end of the text, moving past UTF-8 continuation bytes (10xxxxxx) so that it does
    // not begin inside a character.
    std::size_t start = text.size() - 500;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text = text.substr(start);
  }
  if (text.empty()) return "Request failed.";
  return text;
}

Result<HttpResponse> check_response(HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  // Bad bytes become U+FFFD first, including a character split by the answer cap, so they neither
  // fail the JSON parse nor reach the error text.
  const std::string text = utf8_decode_lossy(response.body);
  const auto code = error_code(text);
  std::string message = error_message(text);
  if (code && code->starts_with("DEVICE_")) return fail(CoreError::device(std::move(message)));
  return fail(CoreError::api(response.status, std::move(message)));
}

std::expected<nlohmann::json, HttpFailure> read_json(const HttpResponse& response) {
  // Cut text may still parse, as "12" left from "123", so this test must precede the parse.
  if (response.cut) return std::unexpected(HttpFailure{std::string(kTooLargeText)});
  auto value = parse_one(response.body);
  if (!value) return std::unexpected(HttpFailure{"error decoding response body"});
  return std::move(*value);
}

Result<Url> validate_server_url(std::string_view text) {
  auto url = parse_url(trim_unicode(text));
  if (!url) return fail(CoreError::invalid(fmt::format("Enter a valid URL: {}", url.error())));
  // Query and fragment are tested for presence, so a bare "?" or "#" at the end is refused too.
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return fail(CoreError::invalid(
        "The URL must use http or https, include a host, and have no credentials, query or fragment."));
  return std::move(*url);
}

Result<std::string> server_endpoint(std::string_view base, std::string_view path) {
  TRY(validate_server_url(base));
  // Built from the trimmed text, not the parsed URL, so capitals in the host stay. The path must
  // bring its own "/".
  std::string joined = trim_unicode(base);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  return joined;
}

}  // namespace zavo::upload
