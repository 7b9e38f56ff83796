// The clip server's client: the Bearer-authenticated requests of one target,
// each signed with this installation's device key when one is attached.
//
// What is signed (`canonical_string`): five lines joined by "\n", no final
// line feed: "ZAVO-SIG-V1", the method upper-cased, the request line's path
// and query (`Url::path_and_query` of the very URL that is sent, base path
// included), the timestamp (whole seconds since 1970 UTC, the same digits as
// "x-zavo-timestamp"), and the lower-case hex SHA-256 of the body bytes as
// sent. The Ed25519 signature (RFC 8032, pure) goes in "x-zavo-signature",
// the public key in "x-zavo-device", both base64url without padding.
//
// `DeviceKey` holds the 32-byte seed and libsodium's 64-byte secret key in
// one allocation shared read-only by every holder; the last release wipes
// both before the memory goes. The signing time comes from the client's
// `Clock`.
//
// Threads: a client is built and its key attached by one command; after that
// its requests may be built from any thread. Building a request does no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/upload/http.hpp"
#include "core/upload/uploader.hpp"

namespace zavo::upload {

inline constexpr std::string_view kBadKeyCharsText = "The Zavo key holds characters that cannot be sent.";
inline constexpr std::string_view kDamagedKeyText = "The stored device key is damaged.";

class DeviceKey {
 public:
  using Seed = std::array<unsigned char, 32>;
  // Derives the public key from the seed (RFC 8032).
  explicit DeviceKey(const Seed& seed);
  ~DeviceKey();  // wipes the seed and the secret key
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  // The 32-byte public key.
  std::string public_key() const;
  // The stored form: the seed in base64url without padding (43 characters).
  std::string stored_form() const;
  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  Seed seed_;
  std::array<unsigned char, 64> secret_;  // libsodium's form: seed and public key
  std::array<unsigned char, 32> public_;
};

// Trims, decodes base64url without padding to exactly 32 bytes; else Invalid
// "The stored device key is damaged.".
Result<std::shared_ptr<const DeviceKey>> decode_device_key(std::string_view text);
// A key from 32 bytes of the system's random source.
std::shared_ptr<const DeviceKey> new_device_key();

std::string sha256_hex(std::string_view bytes);
std::string canonical_string(std::string_view method, std::string_view path_and_query, std::string_view timestamp,
                             std::string_view body);
// Adds "x-zavo-device", "x-zavo-timestamp" and "x-zavo-signature" (each
// replacing one of the same name); unchanged without a key.
void sign_request(HttpRequest& request, const DeviceKey* key, const Clock& clock);

// The upload of a library item (`upload`): POST "/v1/clips/upload-url" with
// the item's meta, the file PUT to the returned address (no key, no
// signature), POST "/v1/clips/{id}/complete", then, without a share link in
// that answer, GET "/v1/clips/{id}" every poll interval until "READY" or
// "FAILED" (or 404), for at most the processing deadline on the client's
// monotonic clock. The waits go through the client's sleep.
//
// A stop of the client's limits (a quit) is honoured before each request
// and ends a wait between status requests at once (Cancelled), but an
// answer that arrived is used: a complete answer or a "READY" that carries
// the share link is the outcome, so the upload is recorded. A stop before
// the link is known leaves the clip as the server has it; no request undoes
// an earlier step.
class ClipServerClient final : public Uploader {
 public:
  // Checks the base address first, then the key: Invalid "Add a Zavo key for
  // this Zavo server." for a blank one.
  static Result<ClipServerClient> create(std::string id, std::string label, std::string_view base_url,
                                         std::string_view key, const Clock& clock = real_clock(),
                                         HttpLimits limits = {});

  const std::string& id() const override { return id_; }
  const std::string& label() const override { return label_; }
  Result<UploadOutcome> upload(const LibraryItem& item, const UploadMeta& meta, ProgressCallback progress) override;
  // The waits between status requests; empty: sleeps until the wait is over
  // or the limits' stop is asked.
  void set_sleep(std::function<void(std::chrono::milliseconds)> sleep) { sleep_ = std::move(sleep); }
  // One wait through the sleep above.
  void pause(std::chrono::milliseconds wait) const;
  const Clock& clock() const { return *clock_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::seconds poll_interval() const { return std::chrono::seconds(2); }
  std::chrono::seconds processing_deadline() const { return std::chrono::seconds(300); }
  const HttpClient& http() const { return http_; }

  // Attached once, right after building; none: requests go out unsigned.
  void attach_device_key(std::shared_ptr<const DeviceKey> key) { device_key_ = std::move(key); }
  const std::shared_ptr<const DeviceKey>& device_key() const { return device_key_; }

  // A request to `path` (beginning with "/") on the base address, with the
  // Bearer key, the compact JSON body (keys in ascending order) and its
  // Content-Type when given, signed when a key is attached.
  Result<HttpRequest> request(std::string_view method, std::string_view path,
                              const std::optional<nlohmann::json>& body = std::nullopt) const;
  // Sends a built request: its transport failure as Http (`http_error`).
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  ClipServerClient(std::string id, std::string label, std::string base, std::string key, const Clock& clock,
                   HttpClient http)
      : id_(std::move(id)), label_(std::move(label)), base_url_(std::move(base)), key_(std::move(key)),
        clock_(&clock), http_(std::move(http)) {}

  std::string id_;
  std::string label_;
  std::string base_url_;
  std::string key_;
  const Clock* clock_;
  HttpClient http_;
  std::shared_ptr<const DeviceKey> device_key_;
  std::function<void(std::chrono::milliseconds)> sleep_;
};

inline constexpr std::string_view kBadClipIdText = "That is not a valid Zavo clip id.";

// The path of one clip, "/v1/clips/{id}" and then `rest` (such as
// "/complete"), with the id percent-encoded as one path segment: every byte
// but A-Z a-z 0-9 "-" "." "_" "~" becomes "%XX", so "/", "?", "#", "%" and
// "\" stay inside the segment. An empty id, "." and "..", and ids holding a
// control character (C0, DEL or C1) are refused before any request with
// Invalid "That is not a valid Zavo clip id.".
Result<std::string> clip_path(std::string_view clip_id, std::string_view rest = {});

// The upload-address request's body: keys in ascending order.
nlohmann::json upload_url_body(const LibraryItem& item, const UploadMeta& meta, std::string_view content_type,
                               std::uint64_t size);

}  // namespace zavo::upload
