// The clip server's copy of an uploaded item after the upload: the wait for
// a clip still processing, the deletion of the copy when its link is
// removed, and the rename of the copy when the item's title changes.
//
// Threads: every function blocks its blocking-pool worker (requests, the
// credential store, the waits through the client's sleep). Log records go to
// "zavo_lib::commands".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/library/library_item.hpp"
#include "core/platform/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/server_target.hpp"

namespace zavo::upload {

enum class WaitOutcome { Ready, Failed, Timeout };
std::string_view wait_outcome_text(WaitOutcome outcome);  // "ready", "failed", "timeout"

// The remote id goes into every path as one encoded segment (`clip_path`);
// one that cannot be one is refused before any request.

// GET "/v1/clips/{remote id}" at once, then every poll interval until
// "READY" (with a share link), "FAILED" or 404, or the processing deadline
// on the client's monotonic clock.
Result<WaitOutcome> wait_until_processed(const ClipServerClient& client, std::string_view remote_id);

// Where a removed link's copy lives: the server target of a record with a
// remote id, or none (only the local link goes).
std::optional<ServerTarget> server_of(const Settings& settings, const UploadRecord& record);

// DELETE "/v1/clips/{remote id}" with the target's stored key (Invalid "Sign
// in to {label} again to remove clips from it." without one); 404 is done.
Result<void> delete_server_copy(const ServerTarget& target, const UploadRecord& record, platform::CredentialStore& store,
                                std::shared_ptr<const DeviceKey> device_key, const Clock& clock = real_clock(),
                                HttpLimits limits = {});

// The title trimmed and cut to its first 160 scalar values.
std::string server_title(std::string_view title);

// PATCH "/v1/clips/{remote id}" {"title"}; nothing sent without a stored
// key or with a blank title; 404 is done; failures are logged as "renaming
// the Zavo copy failed: {}" and nothing else.
void rename_server_copy(const std::string& target_id, const ServerTarget& target, const std::string& remote_id,
                        std::string_view title, platform::CredentialStore& store,
                        const std::function<std::shared_ptr<const DeviceKey>()>& device_key,
                        const Clock& clock = real_clock(), HttpLimits limits = {});

}  // namespace zavo::upload
