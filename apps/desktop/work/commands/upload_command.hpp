// The page command `upload`: one library item to one upload target, with
// progress events while the file goes, and an upload record
// on the item. Every check (target, item, secret, the uploader's own) comes
// before any request; a `UiJob` is held for the whole body (a pool task). One
// item goes to one target once at a time: a second request while it goes
// waits for the first one's outcome and sends nothing.
//
// When the item cannot take the record afterwards (deleted meanwhile, the
// index not writable) the link is on the remote side already: the command
// replies the outcome all the same, so that the page can show and copy it,
// and logs warn "could not record the upload of {}: {}" under
// "zavo_lib::commands".
//
// The upload itself (`upload_held`) and the wait of `zavo_wait_ready`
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
#include <utility>
#include <variant>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/platform/credential_store.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/server_copy.hpp"
#include "core/upload/upload_target.hpp"

namespace zavo::commands {

// The uploads running now, each by its library item and upload target. Who
// uploads an item to a target either begins a run or, when one runs for the
// same item and target, joins it and takes its outcome. A page that becomes
// ready is told of every run (`announce`), since it cannot know of uploads
// begun before it loaded. Thread-safe; it outlives every hold and join.
class RunningUploads {
 public:
  struct Run;  // one upload: its last progress report, whether a page was told of it, its end

  // The beginner's hold on its run. `end` (once) takes the run off the list
  // and hands the outcome to those who joined it; a hold dropped without an
  // end ends its run as Cancelled.
  class Hold {
   public:
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The run's newest progress report: what a page that becomes ready is told.
    void report(const upload::UploadProgress& progress);
    upload::UploadProgress last() const;
    // Ends the run with `outcome`. True when a page was told of the run by
    // `announce`: that page follows it as an upload it did not ask for.
    bool end(const Result<upload::UploadOutcome>& outcome);

   private:
    friend class RunningUploads;
    Hold(RunningUploads& owner, std::shared_ptr<Run> run) : owner_(&owner), run_(std::move(run)) {}
    RunningUploads* owner_;
    std::shared_ptr<Run> run_;
  };

  // A wait for a run somebody else began.
  class Joined {
   public:
    // The details the run sends (title, description, game, tags, visibility).
    const upload::UploadMeta& meta() const;
    // The run's outcome once it ends; Cancelled when `stop` is asked first.
    Result<upload::UploadOutcome> wait(std::stop_token stop) const;

   private:
    friend class RunningUploads;
    explicit Joined(std::shared_ptr<Run> run) : run_(std::move(run)) {}
    std::shared_ptr<Run> run_;
  };

  RunningUploads();
  ~RunningUploads();

  // A new run of the item to the target sending `meta`, or a join of the one
  // that runs.
  std::variant<Hold, Joined> begin(const std::string& id, const std::string& target_id, upload::UploadMeta meta);
  // A new run only when no upload of the item runs, to any target.
  std::optional<Hold> begin_if_idle(const std::string& id, const std::string& target_id, upload::UploadMeta meta);
  // Whether an upload of the item runs, to any target.
  bool running(const std::string& id) const;
  // Calls `tell` with the newest report of every run (zero bytes of zero
  // before the first) and marks the runs told. `tell` runs under the list's
  // lock, so whatever a run's end sends after `Hold::end` comes after it.
  void announce(const std::function<void(const upload::UploadProgress&)>& tell);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Run>> runs_;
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
  // The uploads running in this program: one list for every copy of these
  // facilities, so the upload commands, the automatic upload and the page's
  // ready call see the same runs.
  std::shared_ptr<RunningUploads> running = std::make_shared<RunningUploads>();
};

struct UploadRequest {
  std::string id;         // the library item
  std::string target_id;  // an upload target's id, byte for byte
  upload::UploadMeta meta;
};

// The body of `upload` after its arguments are read, holding a UiJob for the
// whole of it. When an upload of the item to the target runs already (the
// automatic upload of a new clip, or an earlier request), nothing new is
// sent: the answer is that upload's outcome once it ends (Cancelled when the
// quit comes first). To a clip server, whose copy carries the details, only
// a request with the running upload's own title, description, game, tags and
// visibility joins it; one with other details is refused (Invalid "This clip
// is already being uploaded to {label} with other details. Upload it again
// once that upload is done."), so that nobody is handed a link made with
// details they did not choose. A bucket keeps none of them: any request joins. Else the upload runs as `upload_held` on a run of its
// own in `facilities.running`; when a page was told of that run at its ready
// (the page that asked is gone), its end goes to the page as an automatic
// upload's does (`page::auto_upload_progress_json`, "uploaded" or "failed").
// `app`'s state and engine are registered. Blocks: a pool worker only.
Result<upload::UploadOutcome> upload_item(app::App& app, const UploadFacilities& facilities,
                                          const UploadRequest& request, const upload::UploadProgressState::Emit& emit);

// One upload on the run `hold` has begun, holding a UiJob: the target, the
// item, the stored secret and the uploader's checks come before any request
// (Invalid "That upload target no longer exists.", the library's text, the
// texts of `upload::missing_secret_text`, the uploader's); each progress
// report goes to `emit` and to the run; the quit (`app.stop_work`) aborts the
// transfer as Cancelled. The outcome is recorded on the item; when that fails
// it is returned all the same (the warn record above). The caller ends the
// run. Blocks: a pool worker only.
Result<upload::UploadOutcome> upload_held(app::App& app, const UploadFacilities& facilities,
                                          const UploadRequest& request, const upload::UploadProgressState::Emit& emit,
                                          RunningUploads::Hold& hold);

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
