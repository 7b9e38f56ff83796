/*
 * Asks a server for a newer version, downloads its package with libcurl and checks the package's
 * minisign signature with libsodium. `check` turns the server's JSON into an `UpdateInfo`;
 * `download_and_verify` takes that, writes the package to a file and returns its path only once
 * `verify_minisign` accepts it. Acceptance rests on the public key in the configuration, not on
 * what the server says. Both network steps block the calling thread until the transfer ends.
 */
#include "apps/desktop/host/shell/updater.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace zavo::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxReply = 1 << 20;
constexpr size_t kMaxLegacySigned = 512u << 20;  // "Ed" signatures need the whole file in memory

// Called by the constructor and by `verify_minisign`, so that a signature can be checked without
// an `Updater`. call_once makes other threads wait until both libraries are ready. sodium_init
// returns 1 when it was already done, so only a negative result is fatal.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // enough; it is cut to the real length afterwards.
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  // Spaces and line breaks are skipped. With no end pointer given, libsodium reports an error if
  // characters are left over, so text with a foreign tail is refused instead of being half
  // decoded.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Empty lines are dropped and a closing carriage return is cut, so callers count only lines with
// content: "a", a blank line and "b" give b at index 1.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

size_t to_string_cb(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Returning fewer bytes than were given makes libcurl stop the transfer with a write error, so a
  // reply above 1 MiB fails in `check` instead of filling memory.
  if (out->size() + size * n > kMaxReply) return 0;
  out->append(data, size * n);
  return size * n;
}

size_t to_file_cb(char* data, size_t size, size_t n, void* user) {
  // fwrite counts items while libcurl expects bytes, hence the product. A short write, as on a
  // full disk, differs from what was given and stops the transfer.
  return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() { curl_easy_cleanup(h); }
};

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Sockets are opened here to add SOCK_CLOEXEC, so programs started during a transfer do not
  // inherit them.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Settings for both requests. No total time limit is set here, because a large package may take
// long; `check` adds its own.
void common_options(CURL* h, const std::string& url) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use http, but a redirect is followed only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // Together with the next line: gives up after 60 s below one byte per second. A slow download
  // goes on, a stalled one ends.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Zavo updater");
}

CoreError transfer_error(CURLcode code) {
  return CoreError::network(fmt::format("The update server could not be reached: {}", curl_easy_strerror(code)));
}

// A missing member and one that is not a text both give an empty string, so callers have a single
// case to test.
std::string text_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json UpdateInfo::to_page_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["currentVersion"] = current_version;
  j["date"] = date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(date);
  j["body"] = body.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(body);
  // The way through text turns the ordered object into the plain `json` type of the result, which
  // sorts its keys.
  return nlohmann::json::parse(j.dump());
}

Updater::Updater(UpdaterConfig config, std::string current_version)
    : config_(std::move(config)), current_version_(std::move(current_version)) {
  global_init();
}

// Three outcomes: an error, an empty optional when there is nothing newer, or the update. Nothing
// is verified here; the signature is only carried along for `download_and_verify`.
Result<std::optional<UpdateInfo>> Updater::check() {
  if (config_.endpoint.empty()) return fail(CoreError::invalid("This build has no update server."));
  const std::string url = update_url(config_.endpoint, update_target(), update_arch(), current_version_);
  Curl curl;
  std::string reply;
  common_options(curl.h, url);
  curl_easy_setopt(curl.h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, to_string_cb);
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &reply);
  if (CURLcode rc = curl_easy_perform(curl.h); rc != CURLE_OK) return fail(transfer_error(rc));
  long status = 0;
  // libcurl counts an HTTP error page as a successful transfer here, so the status needs its own
  // check.
  curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 204) return std::optional<UpdateInfo>();
  if (status != 200) return fail(CoreError::http(fmt::format("The update server answered HTTP {}.", status)));

  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object()) return fail(CoreError::invalid("The update server's answer is not valid JSON."));
  UpdateInfo u;
  u.version = text_member(j, "version");
  // "v1.4.0" becomes "1.4.0", the form used for the page and the file name.
  if (!u.version.empty() && u.version.front() == 'v') u.version.erase(0, 1);
  u.current_version = current_version_;
  u.date = text_member(j, "pub_date");
  u.body = text_member(j, "notes");
  u.url = text_member(j, "url");
  u.signature = text_member(j, "signature");
  // Read only if the top level names no url. Url and signature are then both replaced, so they
  // come from the same entry.
  if (auto p = j.find("platforms"); u.url.empty() && p != j.end() && p->is_object()) {
    auto entry = p->find(fmt::format("{}-{}", update_target(), update_arch()));
    if (entry != p->end() && entry->is_object()) {
      u.url = text_member(*entry, "url");
      u.signature = text_member(*entry, "signature");
    }
  }
  if (u.version.empty()) return fail(CoreError::invalid("The update server's answer names no version."));
  // The same or an older version counts as no update, so the server cannot offer a step back.
  if (!version_is_newer(u.version, current_version_)) return std::optional<UpdateInfo>();
  // The signature may come as plain minisign text or wrapped in Base64; the comment line tells
  // them apart. Text that cannot be decoded stays as it is and is refused later by
  // `verify_minisign`, which wants that line first.
  if (u.signature.find("untrusted comment:") == std::string::npos) {
    if (auto decoded = base64_decode(u.signature)) u.signature.assign(decoded->begin(), decoded->end());
  }
  return std::optional<UpdateInfo>(std::move(u));
}

Result<fs::path> Updater::download_and_verify(const UpdateInfo& update, const fs::path& folder) {
  if (config_.pubkey.empty()) return fail(CoreError::invalid("This build has no key to verify updates with."));
  if (update.signature.empty()) return fail(CoreError::invalid("The update is not signed."));
  if (update.url.empty()) return fail(CoreError::invalid("The update server named no package."));
  std::error_code ec;
  // The error is not read: if the folder is missing, the fopen below fails and reports it.
  fs::create_directories(folder, ec);
  const fs::path file = folder / fmt::format("zavo-{}.update", update.version);
  // "w" empties a file left by an earlier attempt, and "e" is glibc's close-on-exec flag.
  FILE* out = std::fopen(file.c_str(), "wbe");
  if (!out) return fail(CoreError::from_errno(errno));
  Curl curl;
  common_options(curl.h, update.url);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, to_file_cb);
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, out);
  CURLcode rc = curl_easy_perform(curl.h);
  long status = 0;
  curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
  // Closed before any check, so the file is released on every path. Closing also writes out what
  // stdio still buffers; `verify_minisign` opens the file anew and would otherwise miss its end.
  const bool closed = std::fclose(out) == 0;
  auto drop = [&](CoreError e) -> Result<fs::path> {
    fs::remove(file, ec);
    return fail(std::move(e));
  };
  // Tested before the status, since a transfer that broke off halfway may still have answered 200.
  if (rc != CURLE_OK) return drop(transfer_error(rc));
  if (status != 200) return drop(CoreError::http(fmt::format("The update download answered HTTP {}.", status)));
  if (!closed) return drop(CoreError::from_errno(errno));
  // Every failure from here back to the transfer goes through `drop`, so no refused package stays
  // on disk. On success the file is the caller's.
  if (auto v = verify_minisign(file, update.signature, config_.pubkey); !v) return drop(v.error());
  return file;
}

// Two signatures must hold: one over the file, or its hash, and a second over the first signature
// plus the trusted comment. The untrusted comment is covered by neither.
Result<void> verify_minisign(const fs::path& file, std::string_view signature_text, std::string_view pubkey_base64) {
  global_init();
  auto bad = [](std::string what) { return fail(CoreError::invalid(std::move(what))); };

  // The public key: a minisign key file, itself in Base64.
  auto key_file = base64_decode(pubkey_base64);
  if (!key_file) return bad("The update key is not valid Base64.");
  auto key_lines = lines_of(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (key_lines.size() < 2) return bad("The update key is not a minisign public key.");
  auto key = base64_decode(key_lines[1]);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return bad("The update key is not a minisign public key.");
  const unsigned char* key_id = key->data() + 2;
  const unsigned char* pk = key->data() + 10;

  auto sig_lines = lines_of(signature_text);
  if (sig_lines.size() < 4 || sig_lines[0].rfind("untrusted comment:", 0) != 0 ||
      sig_lines[2].rfind("trusted comment: ", 0) != 0)
    return bad("The update's signature is not a minisign signature.");
  auto sig = base64_decode(sig_lines[1]);
  auto global = base64_decode(sig_lines[3]);
  // 74 bytes: 2 for the algorithm, 8 for the key's id and 64 for the signature, which therefore
  // starts at offset 10.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return bad("The update's signature is not a minisign signature.");
  // "ED" signs a BLAKE2b hash of the file, "Ed" the file's bytes themselves. The key is marked
  // "Ed" in both cases.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return bad("The update's signature uses an unknown algorithm.");
  // The id is no proof, it only allows a clearer message; the proof is the signature check below.
  if (sodium_memcmp(sig->data() + 2, key_id, 8) != 0) return bad("The update was signed with another key.");
  const unsigned char* signature = sig->data() + 10;

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Reads the whole file through `take`; false on a read error.
  auto read_all = [fd](auto&& take) {
    // Reads on from the descriptor's current position, so it can be used only once per opening.
    // The 64 KiB buffer is reused, so `take` must consume the bytes before it returns.
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      take(buf.data(), static_cast<size_t>(n));
    }
  };
  int ok;
  if (prehashed) {
    crypto_generichash_state state;
    // No key and the full 64 bytes of output: the signer hashes in the same way, and another
    // length would give another digest.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    if (!read_all([&](const unsigned char* p, size_t n) { crypto_generichash_update(&state, p, n); }))
      return fail(CoreError::from_errno(errno));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    ok = crypto_sign_verify_detached(signature, digest.data(), digest.size(), pk);
  } else {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // Tested before reading, because the whole file is about to be held in memory. Exactly 512 MiB
    // still passes.
    if (ec || size > kMaxLegacySigned) return bad("The update is too large for its signature form.");
    std::vector<unsigned char> whole;
    whole.reserve(static_cast<size_t>(size));
    if (!read_all([&](const unsigned char* p, size_t n) { whole.insert(whole.end(), p, p + n); }))
      return fail(CoreError::from_errno(errno));
    ok = crypto_sign_verify_detached(signature, whole.data(), whole.size(), pk);
  }
  if (ok != 0) return bad("The update's signature does not match: the download was refused.");

  // Only the text after the 17 characters of the prefix is signed.
  const std::string trusted = sig_lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed bytes are the 64 of the file's signature followed by the comment, so a comment
  // taken from another package's signature does not pass.
  std::vector<unsigned char> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), pk) != 0)
    return bad("The update's signature comment does not match: the download was refused.");
  return {};
}

// Compares numbers first, so 1.10.0 is newer than 1.9.3, which a comparison as text would get
// wrong. Equal versions give false.
bool version_is_newer(std::string_view candidate, std::string_view current) {
  auto split = [](std::string_view v) {
    std::string_view pre;
    // "1.2.0-beta.1+45" gives the numbers 1.2.0 and the pre-release "beta.1". What follows a plus
    // is ignored, so 1.2.0+45 equals 1.2.0.
    if (auto dash = v.find_first_of("-+"); dash != std::string_view::npos) {
      if (v[dash] == '-') pre = v.substr(dash + 1);
      v = v.substr(0, dash);
      if (auto plus = pre.find('+'); plus != std::string_view::npos) pre = pre.substr(0, plus);
    }
    // Missing parts stay 0, so 1.2 equals 1.2.0; a fourth part is not read.
    std::array<unsigned long, 3> n{};
    for (size_t i = 0; i < 3 && !v.empty(); ++i) {
      auto dot = v.find('.');
      auto part = v.substr(0, dot);
      unsigned long x = 0;
      // Characters that are not digits are skipped, so "v2" counts as 2.
      for (char c : part) x = c >= '0' && c <= '9' ? x * 10 + static_cast<unsigned long>(c - '0') : x;
      n[i] = x;
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return std::pair{n, pre};
  };
  auto [a, apre] = split(candidate);
  auto [b, bpre] = split(current);
  if (a != b) return a > b;
  if (apre.empty() != bpre.empty()) return apre.empty();  // a release is newer than its pre-release
  // Compared as text: beta.2 is newer than beta.1, and rc.1 newer than beta.2.
  return apre > bpre;
}

}  // namespace zavo::shell
