/*
 * Turns a seed into an Ed25519 key pair, puts that key's signature on requests, and carries a
 * video file through the server's upload steps. `upload` builds its server requests with
 * `request`, which fills in address, body and headers before `sign_request` hashes the result, and
 * passes them to `send`. The file PUT is assembled by hand instead, since its address comes from
 * the server's answer. A failure at one step returns at once through `TRY` or `fail`, so later
 * steps can rely on the earlier ones. Key material passes through short-lived buffers that are
 * wiped after use.
 */
#include "core/upload/clip_server.hpp"

#include <sodium.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/base/byte_text.hpp"
#include "core/base/unicode.hpp"
#include "core/upload/sigv4.hpp"

namespace zavo::upload {

namespace {

// libsodium wants its setup done before other calls. `call_once` makes threads that arrive
// together wait for the first, so none goes on with a half-finished setup.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sodium_init(); });
}

// The length is passed explicitly because keys and signatures are binary: a zero byte in the
// middle must not end the text.
std::string as_text(const unsigned char* bytes, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

// The same seed gives the same key pair, which is why storing the seed alone is enough to get the
// key back later.
DeviceKey::DeviceKey(const Seed& seed) : seed_(seed) {
  sodium_ready();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed_.data());
}

DeviceKey::~DeviceKey() {
  // `sodium_memzero` rather than `memset`, because a compiler may drop a plain write to memory
  // that is about to be freed. The public key holds no secret and is left as it is.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

std::string DeviceKey::public_key() const { return as_text(public_.data(), public_.size()); }

// The result contains the private seed itself, so it must be kept as carefully as the key.
// `decode_device_key` is the way back.
std::string DeviceKey::stored_form() const { return base64url_encode(as_text(seed_.data(), seed_.size())); }

std::string DeviceKey::sign(std::string_view message) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // The null argument is the optional output for the signature length, which is fixed at 64 bytes
  // for Ed25519.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return as_text(signature.data(), signature.size());
}

Result<std::shared_ptr<const DeviceKey>> decode_device_key(std::string_view text) {
  std::optional<std::string> bytes = base64url_decode(trim_unicode(text));
  // This size check is what makes the copy below fit the 32-byte seed. Text that decodes to
  // another length may still be part of a key, so it is wiped before the error is returned.
  if (!bytes || bytes->size() != 32) {
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return fail(CoreError::invalid(std::string(kDamagedKeyText)));
  }
  DeviceKey::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(seed.data()));
  // The constructor keeps its own copy of the seed, so both the decoded text and the local array
  // can be cleared without harming the key.
  sodium_memzero(bytes->data(), bytes->size());
  auto key = std::make_shared<const DeviceKey>(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::shared_ptr<const DeviceKey> new_device_key() {
  // Needed here although the constructor does it too: the random bytes are drawn before the
  // constructor runs.
  sodium_ready();
  DeviceKey::Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  auto key = std::make_shared<const DeviceKey>(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Both signer and verifier must build this text byte for byte alike. Upper-casing touches ASCII
// letters alone, independent of locale, so "get" and "GET" sign the same. Path and query go in
// unchanged, and the body enters through its hash, so an empty body still contributes a full
// 64-digit line.
std::string canonical_string(std::string_view method, std::string_view path_and_query, std::string_view timestamp,
                             std::string_view body) {
  std::string upper(method);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return fmt::format("ZAVO-SIG-V1\n{}\n{}\n{}\n{}", upper, path_and_query, timestamp, sha256_hex(body));
}

// Call this last, once method, URL and body are final: changing one of them afterwards makes the
// signature wrong.
void sign_request(HttpRequest& request, const DeviceKey* key, const Clock& clock) {
  if (!key) return;
  const auto since = clock.now_system().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Whole seconds, rounded down; a clock before 1970 gives 0.
  const std::int64_t floored = since.count() < 0 ? 0 : seconds;
  const std::string timestamp = fmt::format("{}", floored);
  // A body that is not a string gives null here, and the hash is then that of empty text.
  // `request` sets string bodies or none, so its signatures cover the real bytes.
  const std::string* bytes = std::get_if<std::string>(&request.body);
  const std::string canonical =
      canonical_string(request.method, request.url.path_and_query(), timestamp, bytes ? *bytes : std::string());
  request.set_header("x-zavo-device", base64url_encode(key->public_key()));
  request.set_header("x-zavo-timestamp", timestamp);
  request.set_header("x-zavo-signature", base64url_encode(key->sign(canonical)));
}

// The client keeps the address of `clock`, not a copy, so the clock must outlive it. The key is
// trimmed before the blank test, so "   " counts as missing.
Result<ClipServerClient> ClipServerClient::create(std::string id, std::string label, std::string_view base_url,
                                                  std::string_view key, const Clock& clock, HttpLimits limits) {
  TRY(validate_server_url(base_url));
  std::string trimmed_key = trim_unicode(key);
  if (trimmed_key.empty()) return fail(CoreError::invalid("Add a Zavo key for this Zavo server."));
  HttpClient http = TRY(http_client(limits));
  return ClipServerClient(std::move(id), std::move(label), trim_unicode(base_url), std::move(trimmed_key), clock,
                          std::move(http));
}

Result<HttpRequest> ClipServerClient::request(std::string_view method, std::string_view path,
                                              const std::optional<nlohmann::json>& body) const {
  const std::string address = TRY(server_endpoint(base_url_, path));
  auto url = parse_url(address);
  if (!url) return fail(CoreError::invalid("The Zavo server address is not a valid URL."));
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*url);
  if (body) {
    // `dump` throws when a string in the document is not valid UTF-8, for example in a title. The
    // exception is turned into an error value here so callers have one way to handle failure.
    try {
      request.body = body->dump();  // compact; nlohmann::json keeps object keys in ascending order
    } catch (const nlohmann::json::exception& e) {
      return fail(CoreError::from_json(e.what()));
    }
  }
  // A key that cannot stand in a header fails here, before any byte is sent.
  if (!header_value_ok(key_)) return fail(CoreError::http(std::string(kBadKeyCharsText)));
  request.set_header("Authorization", "Bearer " + key_);
  if (body) request.set_header("Content-Type", "application/json");
  // Signing comes after the URL and body are set, because it reads both.
  sign_request(request, device_key_.get(), *clock_);
  return request;
}

Result<std::string> clip_path(std::string_view clip_id, std::string_view rest) {
  bool control = false;
  for (std::size_t i = 0; i < clip_id.size(); ++i) {
    const auto c = static_cast<unsigned char>(clip_id[i]);
    // C1 controls take two bytes in UTF-8: 0xC2 followed by 0x80 to 0x9F. So C2 85 is refused,
    // while C2 A0 lies just outside the range and is percent-encoded like other text. The bound on
    // `i + 1` keeps a trailing C2 from reading past the end.
    const bool c1 = c == 0xC2 && i + 1 < clip_id.size() && static_cast<unsigned char>(clip_id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(clip_id[i + 1]) <= 0x9F;
    control = control || c < 0x20 || c == 0x7F || c1;
  }
  if (clip_id.empty() || clip_id == "." || clip_id == ".." || control)
    return fail(CoreError::invalid(std::string(kBadClipIdText)));
  // "." and ".." had to be refused above because encoding leaves dots alone, and a URL parser
  // would resolve them to another path. `rest` is appended unencoded, so it must already be valid
  // path text.
  return fmt::format("/v1/clips/{}{}", uri_encode(clip_id, false), rest);
}

nlohmann::json upload_url_body(const LibraryItem& item, const UploadMeta& meta, std::string_view content_type,
                               std::uint64_t size) {
  std::string title = trim_unicode(meta.title);
  // A title made of blanks falls back to the item's own title, which is used untrimmed.
  if (title.empty()) title = item.title;
  nlohmann::json body = nlohmann::json::object();
  body["content_type"] = content_type;
  // An empty description is sent as "" and an absent one as null. The game slug differs: empty and
  // absent both become null.
  body["description"] = meta.description ? nlohmann::json(*meta.description) : nlohmann::json(nullptr);
  body["file_size_bytes"] = size;
  body["game_slug"] =
      meta.game_slug && !meta.game_slug->empty() ? nlohmann::json(*meta.game_slug) : nlohmann::json(nullptr);
  body["tags"] = meta.tags;
  body["title"] = title;
  // The match is exact, so "Public" or an empty value gives "UNLISTED"; an unknown setting does
  // not publish the clip.
  body["visibility"] = meta.visibility == "public" ? "PUBLIC" : "UNLISTED";
  return body;
}

namespace {

// The pointer leads into `doc` and is valid while `doc` lives unchanged. `contains` is asked first
// because indexing a const document needs the member to exist.
const nlohmann::json* at(const nlohmann::json& doc, const char* pointer) {
  const auto p = nlohmann::json::json_pointer(pointer);
  return doc.contains(p) ? &doc[p] : nullptr;
}
std::optional<std::string> text_at(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json* v = at(doc, pointer);
  // A value of another type counts as absent, so a numeric id 5 gives nothing. An empty string
  // counts as present.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Result<UploadOutcome> ClipServerClient::upload(const LibraryItem& item, const UploadMeta& meta,
                                               ProgressCallback progress) {
  const std::string content_type(content_type_for(item.path));
  std::error_code ec;
  // Read before the first request, so a missing file fails without the server having made a clip.
  const std::uint64_t size = std::filesystem::file_size(item.path, ec);
  if (ec) return fail(CoreError::from_error_code(ec));

  auto send_json = [&](const HttpRequest& request) -> Result<nlohmann::json> {
    HttpResponse answer = TRY(check_response(TRY(send(request))));
    auto doc = read_json(answer);
    if (!doc) return fail(http_error(doc.error()));
    return std::move(*doc);
  };
  const nlohmann::json address_answer =
      TRY(send_json(TRY(request("POST", "/v1/clips/upload-url", upload_url_body(item, meta, content_type, size)))));
  const auto clip_id = text_at(address_answer, "/data/clip_id");
  if (!clip_id) return fail(CoreError::invalid("The server did not return a clip id."));
  const auto upload_url = text_at(address_answer, "/data/upload_url");
  if (!upload_url) return fail(CoreError::invalid("The server did not return an upload URL."));
  // The id names the clip in every later request (and in the library's
  // record): one that cannot be one path segment ends the upload here.
  const auto complete_path = clip_path(*clip_id, "/complete");
  if (!complete_path) return fail(CoreError::invalid("The server returned a clip id that cannot be used."));
  // Safe to dereference without a check: the same id has just passed the same test for
  // `complete_path`.
  const std::string status_path = *clip_path(*clip_id);

  HttpRequest put;
  put.method = "PUT";
  put.body = TRY(file_body(item.path, std::move(progress)));
  auto parsed = parse_url(*upload_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
    return fail(http_error(HttpFailure{"The upload address is not an http or https URL."}));
  put.url = std::move(*parsed);
  put.set_header("Content-Type", content_type);
  TRY(check_response(TRY(send(put))));

  const HttpResponse completed = TRY(check_response(TRY(send(TRY(request("POST", *complete_path))))));
  // An unreadable answer becomes a null document, not an error: the file is already uploaded, and
  // polling can still find the link.
  const nlohmann::json complete_doc = read_json(completed).value_or(nlohmann::json());
  if (auto share = text_at(complete_doc, "/data/share_url")) return UploadOutcome{*share, *clip_id, true};

  const MonotonicTime deadline = clock_->now_monotonic() + processing_deadline();
  for (;;) {
    // Sent without `check_response` because a 404 has its own meaning here and must not become a
    // general error.
    HttpResponse answer = TRY(send(TRY(request("GET", status_path))));
    std::optional<std::string> status;
    nlohmann::json doc;
    if (answer.status != 404) {
      answer = TRY(check_response(std::move(answer)));
      auto read = read_json(answer);
      if (!read) return fail(http_error(read.error()));
      doc = std::move(*read);
      status = text_at(doc, "/data/status");
    }
    if (status == "READY") {
      auto share = text_at(doc, "/data/share_url");
      if (!share) return fail(CoreError::invalid("The server did not return a share URL."));
      return UploadOutcome{*share, *clip_id, false};
    }
    if (answer.status == 404 || status == "FAILED")
      return fail(CoreError::api(422, "The server could not process this video."));
    // Checked after the request, so one last poll happens at the deadline itself: with 2-second
    // waits and 300 seconds, polls at 0, 2, ... 300 make 151.
    if (clock_->now_monotonic() >= deadline)
      return fail(CoreError::http("Uploaded, but the server did not finish processing within 5 minutes."));
    pause(poll_interval());
  }
}

void ClipServerClient::pause(std::chrono::milliseconds wait) const {
  if (sleep_) {
    sleep_(wait);
    return;
  }
  // A stop ends the wait at once; the next request then answers Cancelled.
  std::mutex mutex;
  // The `_any` variant is needed because it accepts a stop token.
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nobody notifies and the predicate stays false, so stray wake-ups are ignored: the wait ends by
  // timeout or by a stop, including one asked earlier.
  woken.wait_for(lock, http_.limits().stop, wait, [] { return false; });
}

// A refusing status such as 401 is still a success here; callers that care pass the answer to
// `check_response`.
Result<HttpResponse> ClipServerClient::send(const HttpRequest& request) const {
  auto response = http_.send(request);
  if (!response) return fail(http_error(response.error()));
  return std::move(*response);
}

}  // namespace zavo::upload
