// The page command `upload`: one library item to one upload target, with
// "clips://upload-progress" events while the file goes, and an upload record
// on the item. Every check (target, item, secret, the uploader's own) comes
// before any request; a `UiJob` is held for the whole body (a pool task).
//
// When the item cannot take the record afterwards (deleted meanwhile, the
// index not writable) the link is on the remote side already: the command
// replies the outcome all the same, so that the page can show and copy it,
// and logs warn "could not record the upload of {}: {}" under
// "zavo_lib::commands".
#pragma once

#include <functional>
#include <memory>

#include "apps/desktop/app/app_state.hpp"
#include "apps/desktop/commands/command_frame.hpp"
#include "apps/desktop/shell/dispatcher.hpp"
#include "core/platform/credential_store.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/upload_target.hpp"

namespace zavo::commands {

struct UploadServices {
  std::shared_ptr<platform::CredentialStore> credentials;
  // The device key for server uploads (none: requests go unsigned); empty:
  // the program's key (the keyring, else "device.key").
  std::function<Result<std::shared_ptr<const upload::DeviceKey>>()> device_key;
  const Clock* clock = nullptr;  // none: the real clock
  upload::HttpLimits limits;
  // The waits between status requests; empty: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

nlohmann::ordered_json upload_outcome_json(const upload::UploadOutcome& outcome);

// Registers `upload`, `zavo_wait_ready` and `zavo_remove_upload` when there
// is a credential store.
void register_upload_command(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                             UploadServices services);

// One rename of the copy `remote_id` on the clip server `target`, as a pool
// job nobody waits for (`rename_server_copy`).
void rename_server_copy_later(BlockingPool& pool, const TargetConfig::Zavo& target, std::string remote_id,
                              std::string title, const UploadServices& services);

// After `library_rename` renamed `item`: one pool job nobody waits for per
// record with a remote id whose target is a configured clip server
// (`rename_server_copy`); other records are skipped without a word.
void start_server_renames(BlockingPool& pool, const Settings& settings, const LibraryItem& item,
                          const std::string& title, const UploadServices& services);

}  // namespace zavo::commands
