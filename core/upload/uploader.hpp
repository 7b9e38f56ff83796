// Uploader: an upload target made ready for one upload (an S3 bucket or a
// clip server). The upload command builds one, runs one `upload` on a
// blocking-pool worker and drops it; an uploader keeps no state between
// uploads. `upload` blocks until the file is sent and the answer judged; the
// progress callback is called on that worker, one call at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/library/library_item.hpp"
#include "core/upload/http.hpp"

namespace zavo::upload {

// What the user gave for one upload.
struct UploadMeta {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> game_slug;
  std::vector<std::string> tags;
  std::string visibility = "unlisted";  // or "public"
};

struct UploadOutcome {
  std::string url;
  std::string remote_id;
  bool processing = false;
  bool operator==(const UploadOutcome&) const = default;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& label() const = 0;
  virtual Result<UploadOutcome> upload(const LibraryItem& item, const UploadMeta& meta,
                                       ProgressCallback progress) = 0;
};

}  // namespace zavo::upload
