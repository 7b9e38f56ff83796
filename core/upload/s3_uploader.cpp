/*
 * Uploads an item's file by building its object key, signing a PUT link for that key and sending
 * the file to it. The same key then gives the public link and the remote id in the outcome. An
 * error at any step ends the upload and is returned to the caller.
 */
#include "core/upload/s3_uploader.hpp"

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace zavo::upload {

std::string key_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // In ".." the last dot is at index 1, so the check below would let it through with an empty
  // extension.
  if (name.empty() || name == "..") return "mp4";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "mp4";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "mp4";
  // Only ASCII letters change; bytes of longer UTF-8 sequences stay as they are.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string object_key(std::string_view prefix, std::string_view item_id, const std::filesystem::path& path) {
  const std::string ext = key_extension(path);
  if (prefix.empty()) return fmt::format("{}.{}", item_id, ext);
  return fmt::format("{}/{}.{}", prefix, item_id, ext);
}

std::string public_url(std::string_view public_base, std::string_view key) {
  return fmt::format("{}/{}", public_base, uri_encode(key, true));
}

// credentials_ reads target_.access_key, so target_ must stay declared before it. The clock is
// held by reference and must outlive the uploader.
S3Uploader::S3Uploader(S3Target target, std::string secret_key, const Clock& clock, HttpLimits limits)
    : target_(std::move(target)),
      credentials_(target_.access_key, std::move(secret_key)),
      clock_(clock),
      http_(limits) {}

Result<UploadOutcome> S3Uploader::upload(const LibraryItem& item, const UploadMeta&, ProgressCallback progress) {
  const std::string key = object_key(target_.prefix, item.id, item.path);
  HttpRequest put;
  put.method = "PUT";
  put.url = presign("PUT", {target_.endpoint, target_.path_style, target_.bucket, target_.region, key}, credentials_,
                    clock_.now_system(), std::chrono::seconds(3600));
  // An unreadable file returns here, before anything is sent.
  put.body = TRY(file_body(item.path, std::move(progress)));
  put.set_header("Content-Type", std::string(content_type_for(item.path)));
  auto sent = http_.send(put);
  if (!sent) return fail(http_error(sent.error()));
  TRY(check_response(std::move(*sent)));
  return UploadOutcome{public_url(target_.public_base_url, key), key, false};
}

}  // namespace zavo::upload
