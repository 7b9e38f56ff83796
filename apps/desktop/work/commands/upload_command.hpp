// The page command `upload`: one library item to one upload target, with
// progress events while the file goes, and an upload record
// on the item. Every check (target, item, secret, the uploader's own) comes
// before any request; a `UiJob` is held for the whole body (a pool task).
//
// When the item cannot take the record afterwards (deleted meanwhile, the
// index not writable) the link is on the remote side already: the command
// replies the outcome all the same, so that the page can show and copy it,
// and logs warn "could not record the upload of {}: {}" under
// "zavo_lib::commands".
//
// The command's body (`upload_item`) and the wait of `zavo_wait_ready`
// (`wait_until_ready`) are the one road of every upload: the automatic
// upload of new clips (apps/desktop/work/commands/auto_upload.hpp) takes them too,
// and registering the command starts it for the event pump
// (`App::upload_new_clip`).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/platform/credential_store.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/server_copy.hpp"
#include "core/upload/upload_target.hpp"

namespace zavo::commands {

// The uploads running now, by library item id: every upload holds its item
// while it runs. Thread-safe; it outlives every hold.
class RunningUploads {
 public:
  class Hold {
   public:
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    friend class RunningUploads;
    Hold(RunningUploads& owner, std::string id) : owner_(&owner), id_(std::move(id)) {}  // already counted
    RunningUploads* owner_;
    std::string id_;
  };
  Hold hold(std::string id);
  // A hold only when no upload of the item runs; none when one does.
  std::optional<Hold> hold_if_idle(const std::string& id);
  bool running(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> holds_;
};

// What an upload runs with: the keyring, the device key, the clock, the HTTP
// limits, the waits between status requests and the uploads running.
struct UploadFacilities {
  std::shared_ptr<platform::CredentialStore> credentials;
  // The device key for server uploads (none: requests go unsigned); empty:
  // the program's key (the keyring, else "device.key").
  std::function<Result<std::shared_ptr<const upload::DeviceKey>>()> device_key;
  const Clock* clock = nullptr;  // none: the real clock
  upload::HttpLimits limits;
  // The waits between status requests; empty: sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The uploads running in this program; empty: the registration makes one.
  std::shared_ptr<RunningUploads> running;
};

struct UploadRequest {
  std::string id;         // the library item
  std::string target_id;  // an upload target's id, byte for byte
  upload::UploadMeta meta;
};

// The body of `upload` after its arguments are read: holds a UiJob and the
// item in `facilities.running` for the whole of it; the target, the item, the
// stored secret and the uploader's checks come before any request (Invalid
// "That upload target no longer exists.", the library's text, the texts of
// `upload::missing_secret_text`, the uploader's); each progress report goes
// to `emit`; the quit (`app.stop_work`)
// aborts the transfer as Cancelled. The outcome is recorded on the item;
// when that fails it is returned all the same (the warn record above).
// `app`'s state and engine are registered. Blocks: a pool worker only.
Result<upload::UploadOutcome> upload_item(app::App& app, const UploadFacilities& facilities,
                                          const UploadRequest& request, const upload::UploadProgressState::Emit& emit);

// The body of `zavo_wait_ready`: the clip `remote_id` on the clip-server
// target `target_id` is asked after until it is ready, failed or the
// processing deadline passed; a failed clip's link `url` leaves the item `id`
// (a failure to write that is a warn record only). `stop` ends the wait at
// its next request as Cancelled. Blocks: a pool worker only.
Result<upload::WaitOutcome> wait_until_ready(app::App& app, const UploadFacilities& facilities,
                                             const std::string& id, const std::string& target_id,
                                             const std::string& remote_id, const std::string& url, std::stop_token stop = {});

// Registers `upload`, `zavo_wait_ready` and `zavo_remove_upload` when there
// is a credential store, and hands the automatic upload of new clips, on
// `pool`, to `app.upload_new_clip`; `pool` outlives every call of it that
// comes before `app.stop_work` is asked to stop.
void register_upload_command(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                             UploadFacilities facilities);

// One rename of the copy `remote_id` on the clip server `target`, as a pool
// job nobody waits for (`rename_server_copy`).
void rename_server_copy_later(BlockingPool& pool, const TargetConfig::Zavo& target, std::string remote_id,
                              std::string title, const UploadFacilities& facilities);

// After `library_rename` renamed `item`: one pool job nobody waits for per
// record with a remote id whose target is a configured clip server
// (`rename_server_copy`); other records are skipped without a word.
void start_server_renames(BlockingPool& pool, const Settings& settings, const LibraryItem& item,
                          const std::string& title, const UploadFacilities& facilities);

}  // namespace zavo::commands
