// What the upload command needs around the uploaders: the page's
// `UploadMeta` record, the progress rule of an upload's reports, and
// the uploader built for a target from its secret, with the checks in their
// order before any request.
//
// Threads: `UploadProgressState::report` may be called from any thread (an
// atomic and the emitter only); the rest is pure or blocks only inside the
// device-key source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json_read.hpp"
#include "core/settings/target_config.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/uploader.hpp"

namespace zavo::upload {

// title (missing: ""), description and gameSlug (missing: null), tags
// (missing: []), visibility "public" or "unlisted" (missing: "public").
json::Read<void> read_json(json::Value v, UploadMeta& meta);
json::Read<UploadMeta> upload_meta_from_value(const nlohmann::json& value);

// One report of an upload's progress.
struct UploadProgress {
  std::string id;         // the library item
  std::string target_id;  // the upload target
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const UploadProgress&) const = default;
};

// One upload's progress: a report for every change of the 200-step
// fraction, the first report always, and every report at or past the total.
class UploadProgressState {
 public:
  using Emit = std::function<void(const UploadProgress& progress)>;
  UploadProgressState(std::string item_id, std::string target_id, Emit emit)
      : item_id_(std::move(item_id)), target_id_(std::move(target_id)), emit_(std::move(emit)) {}
  void report(std::uint64_t uploaded, std::uint64_t total);

 private:
  std::string item_id_;
  std::string target_id_;
  Emit emit_;
  std::atomic<std::uint64_t> last_step_{UINT64_MAX};
};

// The uploader of `target` with its stored secret. Clip server: the client
// with the device key when there is one (unsigned without). S3: the
// endpoint's URL error, then "Enter the bucket's public base URL (http or
// https).", then "The bucket name, access key and secret key are required.",
// then "Invalid bucket settings: {reason}" for a bucket whose address
// `bucket_address` refuses.
Result<std::unique_ptr<Uploader>> make_uploader(const TargetConfig& target, const std::string& secret,
                                                std::shared_ptr<const DeviceKey> device_key,
                                                const Clock& clock = real_clock(), HttpLimits limits = {});

// The texts when a target has no stored secret.
std::string missing_secret_text(const TargetConfig& target);

}  // namespace zavo::upload
