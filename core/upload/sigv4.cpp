#include "core/upload/sigv4.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "core/base/byte_text.hpp"
#include "core/base/percent.hpp"
#include "core/upload/clip_server.hpp"

namespace zavo::upload {

namespace {

std::string hmac(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

void wipe(std::string& s) {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

std::string base_path_of(const Url& endpoint) {
  std::string path = endpoint.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The bucket's address without the key: path style ends in "{bucket}/",
// virtual host style in the endpoint's path and "/".
Url form_bucket_url(const Url& endpoint, bool path_style, std::string_view bucket) {
  Url url = endpoint;
  url.query.reset();
  url.fragment.reset();
  if (path_style) {
    url.path = base_path_of(endpoint) + "/" + uri_encode(bucket, false) + "/";
  } else {
    url.host = std::string(bucket) + "." + endpoint.host.value_or("");
    url.path = base_path_of(endpoint) + "/";
  }
  return url;
}

bool bucket_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<Url, std::string> bucket_address(const Url& endpoint, bool path_style, std::string_view bucket) {
  if (bucket.empty() || !std::all_of(bucket.begin(), bucket.end(), bucket_character))
    return std::unexpected(R"(a bucket name holds only letters, digits, ".", "-" and "_".)");
  const Url formed = form_bucket_url(endpoint, path_style, bucket);
  auto parsed = parse_url(formed.serialize());
  if (!parsed) return std::unexpected(fmt::format("the bucket's address is not a valid URL ({}).", parsed.error()));
  const std::string host = path_style ? endpoint.host.value_or("") : lowered(bucket) + "." + endpoint.host.value_or("");
  if (!parsed->host || *parsed->host != host || parsed->port != endpoint.port ||
      (path_style && parsed->path != formed.path))
    return std::unexpected("the bucket name would change the address of the endpoint.");
  return formed;
}

S3Credentials::~S3Credentials() { wipe(secret_key_); }

std::string uri_encode(std::string_view text, bool keep_slash) {
  return percent_encode(text, keep_slash ? kUnreservedMarksAndSlash : kUnreservedMarks);
}

Url presign(std::string_view method, const S3Object& object, const S3Credentials& credentials, SystemTime time,
            std::chrono::seconds expires) {
  const std::string region = object.region.empty() ? "auto" : object.region;
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[17], day[9];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);

  Url url = form_bucket_url(object.endpoint, object.path_style, object.bucket);
  url.path += uri_encode(object.key, true);
  const std::string host = url.port ? fmt::format("{}:{}", *url.host, *url.port) : *url.host;

  const std::string scope = fmt::format("{}/{}/s3/aws4_request", day, region);
  const std::string query = fmt::format(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}&X-Amz-SignedHeaders=host",
      uri_encode(credentials.access_key() + "/" + scope, false), stamp, expires.count());
  const std::string canonical =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, url.path, query, host);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256_hex(canonical));

  std::string seed = "AWS4" + credentials.secret_key();
  std::string k = hmac(seed, day);
  wipe(seed);
  std::string k_region = hmac(k, region);
  std::string k_service = hmac(k_region, "s3");
  std::string signing = hmac(k_service, "aws4_request");
  const std::string signature = hex_encode(hmac(signing, to_sign));
  for (std::string* s : {&k, &k_region, &k_service, &signing}) wipe(*s);
  url.query = query + "&X-Amz-Signature=" + signature;
  return url;
}

}  // namespace zavo::upload
