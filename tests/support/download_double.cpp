/*
 * Serves HTTP or HTTPS on a free loopback port and answers as the test scripted it, or as a small
 * signed storage bucket or clip server. `accept_loop` gives each connection a thread in `serve`,
 * which reads one request, settles its answer under `mutex_`, records the request and sends the
 * answer in pieces that can be delayed, held or cut off. The scripts, stored objects and recorded
 * requests are shared between these threads and the test under that mutex. `release` lets held
 * connections go on; the destructor ends and joins all the threads.
 */
#include "tests/support/download_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include "core/base/byte_text.hpp"
#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

namespace fs = std::filesystem;

// Owns the context from which `serve` makes each connection's SSL. As a member it goes only after
// the destructor's body has joined those threads.
struct DownloadDouble::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// One connection's byte stream, plain or TLS.
struct Stream {
  int fd;
  SSL* ssl = nullptr;
  // Owns `fd` as well as `ssl`: SSL_free does not close a descriptor given with SSL_set_fd. Any
  // return from `serve` ends the connection through here.
  ~Stream() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  bool send_all(std::string_view bytes) {
    // A send may take only part of the bytes, so the rest is offered again; false means the
    // connection can take no more.
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl) {
        n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the test
        // program.
        n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  ssize_t receive(char* buffer, std::size_t size) {
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
};

// Returns the first header of that name, in any letter case and without the spaces around its
// value. None means absent, which differs from present but empty; `header_value` gives an empty
// string for both.
std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");  // past the request line
  pos = pos == std::string_view::npos ? head.size() : pos + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    // The colon must follow the name directly, so "Host" does not match "Hostname: x"; the length
    // check keeps the index inside the line.
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) {
        std::string_view v = line.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        return std::string(v);
      }
    }
    pos = end + 2;
  }
  return std::nullopt;
}

std::string header_value(std::string_view head, std::string_view name) {
  return find_header(head, name).value_or(std::string());
}

std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Ed25519 verification with OpenSSL.
bool ed25519_ok(std::string_view public_key, std::string_view signature, std::string_view message) {
  // A raw Ed25519 public key has 32 bytes and a signature 64; other lengths are refused before
  // OpenSSL reads them.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes the whole message in one call and has no separate digest, so the digest type
  // stays null and there is no update step.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (ctx) EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Returns the raw bytes, not hex, because the signing chain in `serve` uses each result as the
// next key.
std::string hmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "a%2Fb" becomes "a/b". A percent sign with fewer than two characters after it is copied as
    // it is, and so is a plus sign.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string s3_error(std::string_view code, std::string_view message) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message></Error>",
                     code, message);
}

// "20240101T000000Z" as a time.
std::optional<std::chrono::system_clock::time_point> amz_time(std::string_view t) {
  if (t.size() != 16) return std::nullopt;
  std::tm tm{};
  if (!strptime(std::string(t).c_str(), "%Y%m%dT%H%M%SZ", &tm)) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string error_body(std::string_view code, std::string_view message) {
  // Doubled braces are fmt's spelling of one brace. Both texts go in unescaped, so they must hold
  // no quotes or backslashes.
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message);
}

}  // namespace

// Makes the certificate, if any, then the listening socket, and starts the thread last, since
// `accept_loop` and `serve` use all of these. Once it returns, `url` is valid and clients can
// connect. Throws when a step fails.
DownloadDouble::DownloadDouble(bool tls) : tls_(tls) {
  if (tls_) {
    char templ[] = "/tmp/zavo-download-double-XXXXXX";
    if (const char* t = std::getenv("TMPDIR"); t && *t) {
      // The process number and the object's address keep two doubles that are alive at once in
      // separate folders.
      dir_ = fs::path(t) / fmt::format("zavo-download-double-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
      fs::create_directories(dir_);
    } else {
      if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
      dir_ = templ;
    }
    cert_ = dir_ / "cert.pem";
    const fs::path key = dir_ / "key.pem";
    // The certificate is self-signed, so a client has to be told to trust `cert_`. Clients check
    // an IP address against subjectAltName, hence the extension, and `-nodes` leaves the key
    // without a passphrase, so it loads unattended.
    ChildCommand req{.program = "openssl",
                     .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", key.string(), "-out", cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1"}};
    auto made = command_output(req, std::chrono::seconds(30));
    if (!made) throw std::runtime_error("openssl req: " + made.error().fmt());
    tls_state_ = std::make_unique<Tls>();
    tls_state_->ctx = SSL_CTX_new(TLS_server_method());
    if (!tls_state_->ctx || SSL_CTX_use_certificate_file(tls_state_->ctx, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_state_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS context");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("download double: bind");
  // `sin_port` was left at 0, so the kernel chose a free port; it is read back here for `url`.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. `stopping_` is set first, so a waiting connection gives up instead of sending
// its answer. The shutdown then wakes the blocked accept, and the socket is closed only after the
// acceptor has been joined and can no longer use its number.
DownloadDouble::~DownloadDouble() {
  stopping_.store(true);
  release();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    // The threads are taken out under the lock but joined without it: they need `mutex_` to
    // finish, and joining under it would deadlock.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// A key is a path or a method and a path, such as "/a" or "PUT /a"; `serve` tries the one with the
// method first. A second call for the same key replaces the answer.
void DownloadDouble::answer(const std::string& key, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[key] = std::move(answer);
}

void DownloadDouble::answer_sequence(const std::string& key, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // The 0 is the position of the next answer, so setting a sequence again starts it from its
  // beginning.
  sequences_[key] = {std::move(answers), 0};
}

void DownloadDouble::s3(S3Bucket bucket) {
  std::lock_guard lock(mutex_);
  s3_ = std::move(bucket);
}

// Holds what accepted PUTs sent while `hash_only` was off; with it on, only `digest` knows the
// object. Both return copies, which stay valid while other uploads go on.
std::optional<std::string> DownloadDouble::stored(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = s3_objects_.find(key);
  if (it == s3_objects_.end()) return std::nullopt;
  return it->second;
}

std::optional<DownloadDouble::Digest> DownloadDouble::digest(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = s3_digests_.find(key);
  if (it == s3_digests_.end()) return std::nullopt;
  return it->second;
}

// Counts body bytes for each connection by itself. Call it before the upload starts, since `serve`
// reads the limit once, after the head. Clearing `released_` keeps an earlier `release` from
// letting the new stop pass.
void DownloadDouble::stop_reading_after(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  stop_reading_after_ = bytes;
  released_ = false;
}

// From this call on, `serve` checks key and signature of requests outside "/storage/".
void DownloadDouble::clip_server(std::string key, bool require_signature) {
  std::lock_guard lock(mutex_);
  clip_key_ = std::move(key);
  require_signature_ = require_signature;
}

std::string DownloadDouble::Request::header(std::string_view name) const {
  // `raw` also holds the body, so the search ends at the blank line; otherwise a body line could
  // pass for a header.
  return header_value(std::string_view(raw).substr(0, raw.find("\r\n\r\n")), name);
}

bool DownloadDouble::Request::has_header(std::string_view name) const {
  return find_header(std::string_view(raw).substr(0, raw.find("\r\n\r\n")), name).has_value();
}

// With name "r" and count 3, /r/1 leads to the target, /r/2 to /r/1 and /r/3 to /r/2, and "/r/3"
// is returned. The count must be at least 1 for the returned path to have an answer.
std::string DownloadDouble::redirect_chain(const std::string& name, int count, const std::string& target) {
  for (int n = 1; n <= count; ++n) {
    Answer a;
    a.status = 302;
    a.location = n == 1 ? target : fmt::format("/{}/{}", name, n - 1);
    answer(fmt::format("/{}/{}", name, n), a);
  }
  return fmt::format("/{}/{}", name, count);
}

std::string DownloadDouble::url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

std::vector<DownloadDouble::Request> DownloadDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DownloadDouble::release() {
  std::lock_guard lock(mutex_);
  // Stays set, so later holds pass at once too, until `stop_reading_after` clears it.
  released_ = true;
  released_cv_.notify_all();
}

void DownloadDouble::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      // These two concern a single call or connection, so accepting goes on; other errors end the
      // loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // A connection accepted while the destructor is already at work is closed unserved.
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one request: reads head and body, lets the clip server's and the bucket's checks settle
// an answer or looks one up in the scripts, then sends it. Each early return closes the
// connection, which the client sees as a broken transfer if an answer was due.
void DownloadDouble::serve(int fd) {
  Stream s{fd};
  if (tls_) {
    s.ssl = SSL_new(tls_state_->ctx);
    SSL_set_fd(s.ssl, fd);
    // A client that breaks off the handshake, for example over the certificate, leaves no recorded
    // request.
    if (SSL_accept(s.ssl) != 1) return;
  }
  // Waits until released, stopping, or the client has gone (false).
  auto wait_on = [&](bool for_release) {
    for (;;) {
      {
        // The lock is held only for this look, so `release` and other connections can get in
        // between. Stopping gives false even when released, and the callers then return.
        std::unique_lock lock(mutex_);
        if (stopping_.load() || (for_release && released_)) return !stopping_.load();
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char c;
        // MSG_PEEK leaves the bytes for the real reader; 0 means that the client has closed its
        // side.
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        // Unread bytes make poll return at once, so this sleep keeps the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  };

  std::string raw;
  char buffer[4096];
  // The head may come in several pieces, and the last of them may already hold the start of the
  // body.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = s.receive(buffer, sizeof buffer);
    if (n <= 0) return;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = raw.find("\r\n\r\n") + 4;
  const std::string head = raw.substr(0, head_end);
  std::size_t length = 0;
  // Without a Content-Length the body counts as empty.
  if (auto cl = find_header(head, "Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
  // "GET /a?b=1 HTTP/1.1" gives the method GET and the path "/a?b=1"; the query stays part of the
  // path.
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  Request request;
  request.method = head.substr(0, sp1);
  request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  request.user_agent = header_value(head, "User-Agent");

  std::string expect = header_value(head, "Expect");
  for (char& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A client that sends this header may hold its body back until it gets the 100, so the reply
  // must go out before the body is read.
  if (expect == "100-continue" && !s.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
  // The largest size there is: no byte count reaches it, and it leaves the minimum below
  // unchanged.
  constexpr std::size_t kNoStop = static_cast<std::size_t>(-1);
  std::size_t stop_after = kNoStop;
  bool hash_only = false;
  {
    // Copied once, so a change made while this request runs affects only later ones.
    std::lock_guard lock(mutex_);
    stop_after = stop_reading_after_.value_or(kNoStop);
    hash_only = s3_ && s3_->hash_only && request.method == "PUT";
  }
  // The body: kept in `raw`, or (hashing) fed to the digest piece by piece.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hasher(nullptr, &EVP_MD_CTX_free);
  // Large uploads are hashed in pieces of up to 1 MiB and dropped, so memory use does not grow
  // with their size.
  if (hash_only) {
    hasher.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr);
    // Body bytes that came with the head: with a length of 10 and 4 already here, 4 are hashed now
    // and 6 are still to be read.
    const std::size_t early = std::min(length, raw.size() - head_end);
    EVP_DigestUpdate(hasher.get(), raw.data() + head_end, early);
    raw.resize(head_end);
    std::vector<char> piece(1 << 20);
    std::size_t have = early;
    while (have < length) {
      // While nothing is read, the socket buffers fill up and the client's sending stalls, until
      // `release`.
      if (have >= stop_after) {
        if (!wait_on(true)) return;
        stop_after = kNoStop;
      }
      std::size_t want = std::min(piece.size(), length - have);
      // `have` is below `stop_after` here, so this cannot wrap. With a stop at 100 and 60 bytes
      // read, at most 40 more are taken.
      want = std::min(want, stop_after - have);
      const ssize_t n = s.receive(piece.data(), want);
      if (n <= 0) return;
      EVP_DigestUpdate(hasher.get(), piece.data(), static_cast<std::size_t>(n));
      have += static_cast<std::size_t>(n);
    }
  } else {
    while (raw.size() < head_end + length) {
      const std::size_t have = raw.size() - head_end;
      if (have >= stop_after) {
        if (!wait_on(true)) return;
        stop_after = kNoStop;
      }
      std::size_t want = std::min(sizeof buffer, head_end + length - raw.size());
      want = std::min(want, stop_after - have);
      const ssize_t n = s.receive(buffer, want);
      if (n <= 0) return;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = raw.substr(head_end, length);
  }
  request.raw = std::move(raw);
  const std::string path = request.path;

  Answer a;
  {
    std::lock_guard lock(mutex_);
    // Holds any answer the checks below settle, also the 200 for a stored or fetched object. When
    // set, it wins over the scripted answers.
    std::optional<Answer> refusal;
    if (clip_key_ && !path.starts_with("/storage/")) {
      // One of the three headers is enough to have the signature checked, so a half-signed request
      // is refused.
      const bool any_device = find_header(head, "x-zavo-device") || find_header(head, "x-zavo-timestamp") ||
                              find_header(head, "x-zavo-signature");
      const std::string bare = path.substr(0, path.find('?'));
      const bool public_path = bare == "/v1/health" || bare == "/v1/games";
      const bool auth_path = bare == "/v1/auth/device" || bare == "/v1/auth/register";
      request.bearer = header_value(head, "Authorization") == "Bearer " + *clip_key_;
      // Health and games need no key. The auth paths need none either, but their signature is
      // checked in the next branch in any case.
      if (!request.bearer && !public_path && !auth_path) {
        refusal = Answer{.status = 401, .body = error_body("UNAUTHORIZED", "Unknown key.")};
      } else if (any_device || require_signature_ || auth_path) {
        request.signed_request = any_device;
        const auto pub = base64url_decode(header_value(head, "x-zavo-device"));
        const auto sig = base64url_decode(header_value(head, "x-zavo-signature"));
        // The signed text has five lines: the version, the method, the path with its query, the
        // timestamp as sent, and the hex SHA-256 of the body.
        const std::string canonical = fmt::format("ZAVO-SIG-V1\n{}\n{}\n{}\n{}", request.method, request.path,
                                                  header_value(head, "x-zavo-timestamp"), hex_sha256(request.body));
        request.signature_ok = pub && sig && ed25519_ok(*pub, *sig, canonical);
        if (!request.signature_ok)
          refusal = Answer{.status = 401, .body = error_body("DEVICE_BAD_SIGNATURE", "The request signature does not match.")};
      }
    }
    if (s3_ && !refusal) {
      const S3Bucket& b = *s3_;
      const std::string host = header_value(head, "Host");
      const std::string target_path = path.substr(0, path.find('?'));
      const std::string query = path.find('?') == std::string::npos ? "" : path.substr(path.find('?') + 1);
      std::string bucket, key;
      // Two ways to name an object: host "clips.localhost:80" with path "/a/b.mp4", or path
      // "/clips/a/b.mp4" on another host. Both give bucket "clips" and key "a/b.mp4".
      if (const auto dot = host.find(".localhost"); dot != std::string::npos) {
        bucket = host.substr(0, dot);
        key = unescape(target_path.substr(1));
      } else {
        const auto slash = target_path.find('/', 1);
        bucket = target_path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        key = slash == std::string::npos ? "" : unescape(target_path.substr(slash + 1));
      }
      // Public reads need no signature; 8 is the length of "/public/".
      if (request.method == "GET" && target_path.starts_with("/public/")) {
        auto it = s3_objects_.find(unescape(target_path.substr(8)));
        refusal = it == s3_objects_.end() ? Answer{.status = 404, .body = s3_error("NoSuchKey", "No such key.")}
                                          : Answer{.status = 200, .body = it->second};
      } else if (bucket != b.bucket) {
        refusal = Answer{.status = 404, .body = s3_error("NoSuchBucket", "The specified bucket does not exist.")};
      } else {
        // The query without the signature, sorted by name, as signed.
        std::vector<std::pair<std::string, std::string>> params;
        std::string signature;
        std::size_t at = 0;
        while (at < query.size()) {
          std::size_t amp = query.find('&', at);
          if (amp == std::string::npos) amp = query.size();
          const std::string part = query.substr(at, amp - at);
          const auto eq = part.find('=');
          // Name and value stay percent-encoded, because the signature covers the encoded text. A
          // part without "=" gets an empty value.
          std::string name = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
          if (name == "X-Amz-Signature")
            signature = value;
          else
            params.emplace_back(name, value);
          at = amp + 1;
        }
        std::sort(params.begin(), params.end());
        // For lookups by name: a missing parameter reads as empty and so fails the checks below.
        std::map<std::string, std::string> p(params.begin(), params.end());
        std::string canonical_query;
        for (const auto& [n, v] : params) canonical_query += (canonical_query.empty() ? "" : "&") + n + "=" + v;
        const std::string credential = unescape(p["X-Amz-Credential"]);
        const std::string date = p["X-Amz-Date"];
        const std::string day = date.substr(0, 8);
        const std::string scope = fmt::format("{}/{}/s3/aws4_request", day, b.region);
        const auto signed_at = amz_time(date);
        // With 900, a link signed at 12:00:00 works up to and including 12:15:00. A missing value
        // counts as 0, and a default `b.now` means the system clock.
        const long expires = std::strtol(p["X-Amz-Expires"].c_str(), nullptr, 10);
        // Only the host header is signed, and the fixed last word takes the place of a body hash,
        // so the client can sign before it knows the body.
        const std::string canonical = fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", request.method,
                                                  target_path, canonical_query, host);
        const std::string to_sign =
            fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope, hex_sha256(canonical));
        // Each HMAC is the key of the next: the secret with the day, then the region, the service
        // and the closing word. A key made this way fits one day and region only.
        const std::string k = hmac(hmac(hmac(hmac("AWS4" + b.secret_key, day), b.region), "s3"), "aws4_request");
        std::string expected;
        for (unsigned char ch : hmac(k, to_sign)) expected += fmt::format("{:02x}", ch);
        // Scope, then time, then signature: a request with several faults gets the error of the
        // first.
        if (p["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256" || credential != b.access_key + "/" + scope ||
            p["X-Amz-SignedHeaders"] != "host") {
          refusal = Answer{.status = 403, .body = s3_error("AccessDenied", "Bad credential scope.")};
        } else if (const auto now = b.now == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : b.now;
                   !signed_at || now < *signed_at || now > *signed_at + std::chrono::seconds(expires)) {
          refusal = Answer{.status = 403, .body = s3_error("AccessDenied", "Request has expired.")};
        } else if (signature != expected) {
          refusal = Answer{.status = 403, .body = s3_error("SignatureDoesNotMatch",
                                                           "The request signature we calculated does not match.")};
        } else if (request.method == "PUT" && !answers_.count(request.method + " " + target_path)) {
          // Reached by a valid PUT for which the test scripted no answer under its method and bare
          // path. Other valid requests fall through to the scripts.
          if (hasher) {
            unsigned char sum[EVP_MAX_MD_SIZE];
            unsigned int sum_length = 0;
            EVP_DigestFinal_ex(hasher.get(), sum, &sum_length);
            Digest d{.size = length};
            for (unsigned int i = 0; i < sum_length; ++i) d.sha256 += fmt::format("{:02x}", sum[i]);
            s3_digests_[key] = std::move(d);
          } else {
            s3_objects_[key] = request.body;
          }
          // The object is stored before a held answer goes out, so a test can find it while the
          // client still waits.
          refusal = Answer{.status = 200, .hold = b.hold_answers};
        }
      }
    }
    // Recorded before the answer is sent, refused and dropped requests included, so a test that
    // has the answer also finds the request.
    requests_.push_back(request);
    auto sequence = sequences_.find(request.method + " " + path);
    if (sequence == sequences_.end()) sequence = sequences_.find(path);
    if (refusal) {
      a = *refusal;
    } else if (sequence != sequences_.end() && !sequence->second.first.empty()) {
      auto& [list, next] = sequence->second;
      // The last answer repeats: a list of A and B gives A, B, B, B.
      a = list[std::min(next, list.size() - 1)];
      ++next;
    } else if (auto it = answers_.find(request.method + " " + path); it != answers_.end()) {
      a = it->second;
    } else if (auto it2 = answers_.find(path); it2 != answers_.end()) {
      a = it2->second;
    } else if (auto it3 = answers_.find(request.method + " " + path.substr(0, path.find('?'))); it3 != answers_.end()) {
      a = it3->second;  // a signed query (presigned links) need not be scripted
    } else if (clip_key_ && request.method == "GET" && path == "/v1/health") {
      a.body = R"({"status":"ok"})";
    } else if (clip_key_ && request.method == "PATCH" && path == "/v1/me") {
      // With exceptions off, a body that is not JSON comes back as discarded, and the reply then
      // carries an empty object.
      nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
      a.body = nlohmann::json{{"data", sent.is_discarded() ? nlohmann::json::object() : sent}}.dump();
    } else {
      a.status = 404, a.body = "missing";
    }
  }
  if (a.drop) return;
  if (a.silent) {
    // Ends only when the client goes or the double stops; `release` has no effect on a silent
    // answer.
    wait_on(false);
    return;
  }
  // This sleep is not cut short, so the destructor waits for it to finish.
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  if (a.hold && !wait_on(true)) return;
  // The connection serves one request only, and the header tells the client not to use it again.
  std::string out = fmt::format("HTTP/1.1 {} Whatever\r\nConnection: close\r\n", a.status);
  if (!a.location.empty()) out += fmt::format("Location: {}\r\n", a.location);
  for (const auto& [name, value] : a.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (a.chunked)
    out += "Transfer-Encoding: chunked\r\n";
  else
    out += fmt::format("Content-Length: {}\r\n", a.body.size());
  out += "\r\n";
  if (!s.send_all(out)) return;

  std::size_t sent = 0;
  bool first = true;
  auto send_piece = [&](std::string_view piece) {
    // A chunk is its size in hex, the bytes and a line end: 26 bytes are announced as "1a".
    if (a.chunked) return s.send_all(fmt::format("{:x}\r\n", piece.size())) && s.send_all(piece) && s.send_all("\r\n");
    return s.send_all(piece);
  };
  while (sent < a.body.size()) {
    if (a.pause_after && sent >= *a.pause_after) {
      // After the release the pause is cleared, so the rest goes out without another stop.
      if (!wait_on(true)) return;
      a.pause_after.reset();
    }
    if (!first && a.drip.count() > 0) std::this_thread::sleep_for(a.drip);
    first = false;
    std::size_t n = std::min(a.chunk_size, a.body.size() - sent);
    // Cuts the piece at the pause: with a chunk size of 10 and a pause after 25, the pieces are
    // 10, 10 and 5, and then it waits.
    if (a.pause_after) n = std::min(n, *a.pause_after - sent);
    if (!send_piece(std::string_view(a.body).substr(sent, n))) return;
    sent += n;
  }
  // A pause set at the body's full length is not met inside the loop. Here the whole body is out,
  // but its end is held back.
  if (a.pause_after && sent >= *a.pause_after && !wait_on(true)) return;
  // The empty chunk marks the body as complete; the early returns above leave it out, so the
  // client can tell that the transfer was cut.
  if (a.chunked) s.send_all("0\r\n\r\n");
}

}  // namespace zavo::test
