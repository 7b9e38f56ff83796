// S3Uploader: one upload of a library item's file into an S3-compatible
// bucket, by a single presigned PUT (the signature in the query string, no
// Authorization header), and the public link of the stored object.
//
// The object key is "{prefix}/{item id}.{extension}" ("{item id}.{extension}"
// without a prefix); the link is the public base URL, "/", and the key with
// its segments percent-encoded. The secret key lives only in the uploader
// and is wiped when the uploader goes. A PUT that was answered is the
// outcome even after a stop of the limits (HttpLimits::answer_grace): the
// object is in the bucket, so the upload is recorded.
//
// Threads: `upload` blocks its blocking-pool worker; one upload per uploader.
#pragma once

#include <memory>
#include <string>

#include "core/base/time.hpp"
#include "core/upload/sigv4.hpp"
#include "core/upload/uploader.hpp"

namespace zavo::upload {

struct S3Target {
  std::string id;
  std::string label;
  Url endpoint;  // checked by `validate_server_url`
  bool path_style = false;
  std::string bucket;           // trimmed
  std::string region;           // trimmed; "auto" when empty
  std::string access_key;       // trimmed
  std::string public_base_url;  // trimmed, trailing "/" removed
  std::string prefix;           // trimmed of white space, then of "/" at both ends
};

// The extension of the item's file for its key: "mp4" without a usable
// one, lower-cased otherwise ("clip." gives "").
std::string key_extension(const std::filesystem::path& path);
std::string object_key(std::string_view prefix, std::string_view item_id, const std::filesystem::path& path);
// "{public base}/{key with its segments encoded}".
std::string public_url(std::string_view public_base, std::string_view key);

class S3Uploader final : public Uploader {
 public:
  S3Uploader(S3Target target, std::string secret_key, const Clock& clock = real_clock(), HttpLimits limits = {});
  const std::string& id() const override { return target_.id; }
  const std::string& label() const override { return target_.label; }
  Result<UploadOutcome> upload(const LibraryItem& item, const UploadMeta& meta, ProgressCallback progress) override;

 private:
  S3Target target_;
  S3Credentials credentials_;
  const Clock& clock_;
  HttpClient http_;
};

}  // namespace zavo::upload
