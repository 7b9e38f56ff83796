// AWS Signature Version 4 in the query string (presigned URLs), for the
// S3-compatible bucket.
//
// `presign` builds the request URL of one object: path style puts the
// bucket after the endpoint's own path ("https://host/s3" gives
// "/s3/{bucket}/{key}"; no path: "/{bucket}/{key}"); virtual-host style puts
// "{bucket}." in front of the host and the key after the endpoint's path.
// Bucket and key segments are percent-encoded once (RFC 3986 unreserved
// characters and "/" stay). The query carries X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires and X-Amz-SignedHeaders
// ("host") in order, then X-Amz-Signature last; the payload is
// "UNSIGNED-PAYLOAD"; the signed Host has a port only when it is not the
// scheme's default. HMAC-SHA-256 and SHA-256 come from libsodium.
//
// `S3Credentials` overwrites its secret with zeros (its whole capacity)
// before the memory goes. Pure functions otherwise; any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/base/time.hpp"
#include "core/upload/url.hpp"

namespace zavo::upload {

class S3Credentials {
 public:
  S3Credentials(std::string access_key, std::string secret_key)
      : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}
  ~S3Credentials();
  S3Credentials(const S3Credentials&) = delete;
  S3Credentials& operator=(const S3Credentials&) = delete;
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }

 private:
  std::string access_key_;
  std::string secret_key_;
};

struct S3Object {
  Url endpoint;        // as `validate_server_url` gave it
  bool path_style = false;
  std::string bucket;
  std::string region;  // "auto" when empty
  std::string key;
};

// "%XX" for every byte but A-Z a-z 0-9 - . _ ~ (and "/" when `keep_slash`).
std::string uri_encode(std::string_view text, bool keep_slash);

// The checked address of a bucket, before any request: the endpoint with the
// bucket put in as `presign` puts it (path style "{endpoint path}/{bucket}/",
// virtual host "{bucket}.{endpoint host}" with the endpoint's path). The
// bucket name may hold only ASCII letters, digits, ".", "-" and "_" (anything
// else could move the address), the formed address must parse again, and its
// host must be exactly "{bucket}.{endpoint host}" (virtual host; the bucket
// lower-cased as hosts are) or the endpoint's host (path style, whose path
// must come back unchanged, so "." and ".." cannot climb out). The error is
// the reason, a sentence for "Invalid bucket settings: {}".
std::expected<Url, std::string> bucket_address(const Url& endpoint, bool path_style, std::string_view bucket);

// The presigned URL of `method` on the object, signed at `time`, valid for `expires`.
Url presign(std::string_view method, const S3Object& object, const S3Credentials& credentials, SystemTime time,
            std::chrono::seconds expires);

}  // namespace zavo::upload
