// The loopback HTTP double: one scripted HTTP/1.1 server on 127.0.0.1 with
// one answer per path (or per "METHOD path"), over plain TCP or over TLS with
// a certificate for 127.0.0.1 made by `openssl req` (a child process; not for
// the unit tier). It stands in for the download host and the clip server.
//
// An answer may be a status with a body (Content-Length or chunked) and
// headers, a redirect, a delay before the head, a head held until `release`,
// a body sent in drips, a body that pauses until `release`, silence (no head
// at all), or a drop (the connection closed without an answer). Unknown paths answer 404. Every
// request is kept in a journal with its raw bytes as they arrived (head and
// body, read by Content-Length). A request that carries "Expect:
// 100-continue" is told "HTTP/1.1 100 Continue" before its body is read.
// `stop_reading_after` makes the double stop reading every request body
// after that many bytes (the client's writes then stall) until `release`.
//
// Clip-server mode (`clip_server`): every request must carry
// "Authorization: Bearer {key}" (else 401 "UNAUTHORIZED"), and a request that
// carries the device headers must verify as the client signs: the Ed25519
// signature (checked with OpenSSL, not the client's libsodium) over
// "ZAVO-SIG-V1", the method, the request line's path and query, the
// timestamp and the SHA-256 of the body as received; a wrong one answers 401
// with the code "DEVICE_BAD_SIGNATURE". `require_signature` refuses unsigned
// requests the same way. Connections are served on threads of their own, all
// joined when the double goes.
//
// Its account endpoints: "/v1/health" and "/v1/games" are public (no key; a
// signature, when sent, is still verified), "/v1/auth/device" and
// "/v1/auth/register" take no key but must be signed; everything else under
// "/v1/me" needs the key like the rest. Unscripted, "/v1/health" answers 200
// and "PATCH /v1/me" echoes the members it was sent under "data"; a scripted
// answer changes either (any status, a delay, silence).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zavo::test {

class DownloadDouble {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool chunked = false;  // else Content-Length
    std::string location;  // sent as Location when not empty
    std::size_t chunk_size = 64 * 1024;
    std::chrono::milliseconds drip{0};         // pause before each chunk after the first
    std::optional<std::size_t> pause_after;    // bytes of body, then wait for `release`
    bool silent = false;                       // read the request, answer nothing
    bool drop = false;                         // read the request, close the connection
    std::chrono::milliseconds delay{0};        // before the head
    bool hold = false;                         // the head waits for `release` (the request is journaled first)
    std::vector<std::pair<std::string, std::string>> headers;  // sent after the standard ones
  };
  struct Request {
    std::string path;  // the request target as it stood on the request line
    std::string user_agent;
    std::string method;
    std::string raw;   // the head (with its blank line) and the body, as received
    std::string body;
    // Clip-server mode: whether the device headers were present and verified.
    bool signed_request = false;
    bool signature_ok = false;
    bool bearer = false;  // carried "Authorization: Bearer {key}"
    // A header's value (first of that name, case-insensitive); "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
  };

  explicit DownloadDouble(bool tls = false);
  ~DownloadDouble();
  DownloadDouble(const DownloadDouble&) = delete;
  DownloadDouble& operator=(const DownloadDouble&) = delete;

  // `key` is a path, or a method and a path ("POST /v1/clips"); a request
  // whose target has a query also finds the method and its bare path.
  void answer(const std::string& key, Answer answer);
  // Answers in turn to the same key; the last one repeats.
  void answer_sequence(const std::string& key, std::vector<Answer> answers);
  // S3 mode: a bucket that takes presigned PUTs (path style, or virtual host
  // "{bucket}.localhost") and checks each SigV4 query signature with code of
  // its own: the scope, X-Amz-Date and X-Amz-Expires against `now`, the Host
  // header; a refusal is 403 with S3's XML ("SignatureDoesNotMatch",
  // "AccessDenied"), another bucket 404 "NoSuchBucket". A stored body is
  // served by GET "/public/{key}". A scripted answer for "PUT {path}" is
  // given in place of storing, after the checks. With `hash_only` a PUT body
  // is read in pieces and hashed, never kept (neither in `stored` nor in the
  // journal): `digest` gives its length and SHA-256. With `hold_answers` the
  // answer to a stored PUT waits for `release` (the object is stored first).
  struct S3Bucket {
    std::string bucket;
    std::string access_key;
    std::string secret_key;
    std::string region = "auto";
    std::chrono::system_clock::time_point now;  // the double's time; unset: the system clock at each request
    bool hash_only = false;
    bool hold_answers = false;
  };
  struct Digest {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
    bool operator==(const Digest&) const = default;
  };
  void s3(S3Bucket bucket);
  std::optional<std::string> stored(const std::string& key) const;
  std::optional<Digest> digest(const std::string& key) const;
  // Request bodies are read up to `bytes`, then not at all until `release`.
  void stop_reading_after(std::size_t bytes);
  // Clip-server mode with the account key the requests must carry. Paths
  // under "/storage/" are the server's upload storage: no key, no signature.
  void clip_server(std::string key, bool require_signature = false);
  // "/{name}/{n}" redirects to "/{name}/{n-1}" …, "/{name}/1" to `target`;
  // returns the first path.
  std::string redirect_chain(const std::string& name, int count, const std::string& target);

  std::string url(const std::string& path) const;
  // The certificate to trust (TLS only).
  const std::filesystem::path& ca_file() const { return cert_; }
  std::vector<Request> requests() const;
  // Paused answers go on.
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  struct Tls;
  bool tls_;
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::unique_ptr<Tls> tls_state_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::pair<std::vector<Answer>, std::size_t>> sequences_;
  std::optional<std::string> clip_key_;
  std::optional<S3Bucket> s3_;
  std::map<std::string, std::string> s3_objects_;
  std::map<std::string, Digest> s3_digests_;
  std::optional<std::size_t> stop_reading_after_;
  bool require_signature_ = false;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace zavo::test
