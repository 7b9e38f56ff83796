/*
 * Serves the page's commands for sending a library item to an upload target, waiting until a clip
 * server has processed it, and removing an upload again. Each command handler reads its arguments,
 * checks that there is an engine and then blocks its pool worker in the body. Requests for the
 * same item and target meet in `RunningUploads`: the first gets a `Hold` and sends, later ones get
 * a `Joined` and wait on the shared `Run`. Where the list's mutex and a run's mutex are both held,
 * the list's is taken first. Registration also installs the hook that uploads newly saved clips.
 */
#include "apps/desktop/work/commands/upload_command.hpp"

#include <condition_variable>

#include "apps/desktop/page/page_events.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "core/engine/engine.hpp"
#include "core/base/log.hpp"
#include "core/upload/device_key.hpp"
#include "core/upload/secrets.hpp"
#include "core/upload/server_copy.hpp"
#include "apps/desktop/work/commands/auto_upload.hpp"

namespace zavo::commands {

namespace {

using shell::Reply;

json::Read<upload::UploadMeta> read_meta(const nlohmann::json& v) { return upload::upload_meta_from_value(v); }

// Unreadable arguments and a missing engine are answered through `Reply::reject`, while a failure
// of the upload itself goes through `command_error`, so the page gets the two in different shapes.
Reply run_upload(app::App& app, const UploadFacilities& s, const Args& args) {
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  auto target_id = args.required<std::string>("targetId");
  if (!target_id) return Reply::reject(target_id.error());
  auto meta = args.required<upload::UploadMeta>("meta", read_meta);
  if (!meta) return Reply::reject(meta.error());
  // `upload_item` and `upload_held` dereference `app.state` and its engine without testing them;
  // this check is what entitles them to.
  std::shared_ptr<app::AppState> state = app.state;
  if (!state || !state->engine) return Reply::reject(state_missing_text(args.command()));
  // The callback serves only a request that does the sending. One that joins a running upload
  // never calls it, because the progress events already come from the first request's callback.
  auto outcome = upload_item(app, s, {std::move(*id), std::move(*target_id), std::move(*meta)},
                             [&app](const upload::UploadProgress& progress) {
                               (void)page::send_upload_progress(app.shell, progress);
                             });
  if (!outcome) return command_error(outcome.error());
  return Reply::resolve(page::upload_outcome_json(*outcome));
}

// A `device_key` function in the facilities wins over the program's own key. Without one,
// `credentials` is dereferenced, so it must be set.
std::shared_ptr<const upload::DeviceKey> key_or_log(const UploadFacilities& s) {
  return upload::device_key_or_log(s.device_key ? s.device_key() : upload::device_key(*s.credentials));
}

Reply wait_ready(app::App& app, const UploadFacilities& s, const Args& args) {
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  auto target_id = args.required<std::string>("targetId");
  if (!target_id) return Reply::reject(target_id.error());
  auto remote_id = args.required<std::string>("remoteId");
  if (!remote_id) return Reply::reject(remote_id.error());
  auto url = args.required<std::string>("url");
  if (!url) return Reply::reject(url.error());
  std::shared_ptr<app::AppState> state = app.state;
  if (!state || !state->engine) return Reply::reject(state_missing_text(args.command()));
  auto outcome = wait_until_ready(app, s, *id, *target_id, *remote_id, *url);
  if (!outcome) return command_error(outcome.error());
  return Reply::resolve(std::string(upload::wait_outcome_text(*outcome)));
}

// Deletes the server's copy first and the local record second. If the server refuses, the record
// stays on the item, so the link is not lost and the removal can be tried again.
Reply remove_upload(app::App& app, const UploadFacilities& s, const Args& args) {
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  auto url = args.required<std::string>("url");
  if (!url) return Reply::reject(url.error());
  std::shared_ptr<app::AppState> state = app.state;
  if (!state || !state->engine) return Reply::reject(state_missing_text(args.command()));
  const auto& library = state->engine->library();
  auto item = library->get(*id);
  if (!item) return command_error(item.error());
  // The url must match exactly, and the first record that has it supplies the target and remote id
  // for the deletion.
  const auto record = std::find_if(item->uploads.begin(), item->uploads.end(),
                                   [&](const UploadRecord& r) { return r.url == *url; });
  if (record == item->uploads.end()) return command_error(CoreError::invalid("That link is no longer on this clip."));
  // `server_of` gives nothing for a record that belongs to no configured clip server, such as a
  // bucket's or one whose target was deleted. Then only the local record is removed and no request
  // is made.
  if (auto server = upload::server_of(state->engine->settings(), *record)) {
    const Clock& clock = s.clock ? *s.clock : real_clock();
    if (auto gone = upload::delete_server_copy(*server, *record, *s.credentials, key_or_log(s), clock, s.limits); !gone)
      return command_error(gone.error());
  }
  // Works by id and url rather than by writing back the `item` read above, since the server
  // request in between may have taken a while. The reply shows the item as this call returns it.
  auto updated = library->remove_upload(*id, *url);
  if (!updated) return command_error(updated.error());
  auto json = page::library_item_json(*updated);
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}

// Why `request` may not join the run that sends `running` (none: it may).
// The details are compared as the clip server gets them (an empty title is
// the item's, "public" or else unlisted).
std::optional<CoreError> join_refusal(const Engine& engine, const UploadRequest& request,
                                      const upload::UploadMeta& running) {
  const Settings settings = engine.settings();
  for (const auto& t : settings.targets) {
    if (t.id() != request.target_id) continue;
    // The details make no difference to what a bucket stores, so a request to one may join
    // whatever it asks for.
    if (!std::holds_alternative<TargetConfig::Zavo>(t.value)) return std::nullopt;
    auto item = engine.library()->get(request.id);
    if (!item) return std::nullopt;  // gone: the running upload's outcome tells
    // Both bodies are built from the same item and the same last two arguments, so only the two
    // metas can make them differ.
    if (upload::upload_url_body(*item, request.meta, "", 0) == upload::upload_url_body(*item, running, "", 0))
      return std::nullopt;
    return CoreError::invalid(fmt::format(
        "This clip is already being uploaded to {} with other details. Upload it again once that upload is done.",
        t.label()));
  }
  return std::nullopt;  // the target is gone: the running upload's outcome tells
}

}  // namespace

// Shared by the holder, the joiners and the list, and it lives until the last of them lets go. The
// mutex covers what changes between threads while the upload goes; `meta` is read without it,
// because it is filled in before the list's lock is released and anyone else can find the run.
struct RunningUploads::Run {
  explicit Run(upload::UploadProgress first) : last(std::move(first)) {}
  std::mutex mutex;
  // The `_any` variant is needed because `std::condition_variable` has no wait that takes a stop
  // token.
  std::condition_variable_any ended;
  upload::UploadProgress last;
  upload::UploadMeta meta;  // set when the run is made, never changed
  bool told = false;
  // Empty while the upload runs. Joiners wait for it to be filled, so a wakeup without an outcome
  // sends them back to waiting.
  std::optional<Result<upload::UploadOutcome>> outcome;
};

RunningUploads::RunningUploads() = default;
RunningUploads::~RunningUploads() = default;

// The source is left without owner and run, so its destructor does not end the run that has just
// moved on. `begin` relies on this when it returns a hold inside a variant.
RunningUploads::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), run_(std::move(other.run_)) {}

// Covers a holder that leaves early, by an exception for instance: without this the joiners would
// wait on and the item would stay listed as uploading. After `end` the owner is null and nothing
// happens here.
RunningUploads::Hold::~Hold() {
  if (owner_ && run_) (void)end(fail(CoreError::cancelled()));
}

void RunningUploads::Hold::report(const upload::UploadProgress& progress) {
  std::lock_guard lock(run_->mutex);
  run_->last = progress;
}

upload::UploadProgress RunningUploads::Hold::last() const {
  std::lock_guard lock(run_->mutex);
  return run_->last;
}

// Clearing `owner_` first makes a second call, or the destructor, do nothing. `run_` is kept, so
// `last` still works on an ended hold.
bool RunningUploads::Hold::end(const Result<upload::UploadOutcome>& outcome) {
  if (!owner_ || !run_) return false;
  RunningUploads& owner = *std::exchange(owner_, nullptr);
  bool told = false;
  {
    // `announce` takes the same lock, so a page is either told of the run before this point, and
    // `told` is true, or it no longer finds the run in the list. No page can be told of a run and
    // then miss its end.
    std::lock_guard list(owner.mutex_);
    // The key is rebuilt from the newest report, so a report must carry the id and target the run
    // was begun with; otherwise the run would not be found and would stay in the list.
    const auto key = std::pair(run_->last.id, run_->last.target_id);
    if (auto it = owner.runs_.find(key); it != owner.runs_.end() && it->second == run_) owner.runs_.erase(it);
    std::lock_guard lock(run_->mutex);
    run_->outcome = outcome;
    told = run_->told;
  }
  // Notifying after both locks are released lets a woken joiner take the run's mutex at once.
  // `run_` keeps the condition variable alive until then.
  run_->ended.notify_all();
  return told;
}

const upload::UploadMeta& RunningUploads::Joined::meta() const { return run_->meta; }

Result<upload::UploadOutcome> RunningUploads::Joined::wait(std::stop_token stop) const {
  std::unique_lock lock(run_->mutex);
  // The wait is false only when a stop was asked and there is still no outcome; an outcome that is
  // already there is returned even during a quit.
  if (!run_->ended.wait(lock, stop, [this] { return run_->outcome.has_value(); })) return fail(CoreError::cancelled());
  // Copied, not moved, since several joiners may take the same outcome.
  return *run_->outcome;
}

std::variant<RunningUploads::Hold, RunningUploads::Joined> RunningUploads::begin(const std::string& id,
                                                                                 const std::string& target_id,
                                                                                 upload::UploadMeta meta) {
  std::lock_guard lock(mutex_);
  // The null placeholder avoids building a `Run` when one exists already. It is replaced before
  // the lock is released, so no other thread sees it.
  auto [it, made] = runs_.try_emplace({id, target_id}, nullptr);
  // The caller's `meta` is dropped here. Whether its details agree with the run's is for the
  // caller to check through `Joined::meta`, as `upload_item` does.
  if (!made) return Joined(it->second);
  it->second = std::make_shared<Run>(upload::UploadProgress{id, target_id, 0, 0});
  it->second->meta = std::move(meta);
  return Hold(*this, it->second);
}

std::optional<RunningUploads::Hold> RunningUploads::begin_if_idle(const std::string& id, const std::string& target_id,
                                                                  upload::UploadMeta meta) {
  std::lock_guard lock(mutex_);
  // Keys sort by item and then by target, and an empty target sorts first. With a run of
  // ("01ITEM", "s3"), the search for "01ITEM" lands on it; if the item has no run, it lands on a
  // later item or the end.
  if (auto it = runs_.lower_bound({id, std::string()}); it != runs_.end() && it->first.first == id) return std::nullopt;
  auto run = std::make_shared<Run>(upload::UploadProgress{id, target_id, 0, 0});
  run->meta = std::move(meta);
  runs_.emplace(std::pair(id, target_id), run);
  return Hold(*this, std::move(run));
}

// The answer may be out of date once the lock is released. To start an upload on the strength of
// it, use `begin_if_idle`, which looks and inserts under one lock.
bool RunningUploads::running(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.lower_bound({id, std::string()});
  return it != runs_.end() && it->first.first == id;
}

void RunningUploads::announce(const std::function<void(const upload::UploadProgress&)>& tell) {
  std::lock_guard list(mutex_);
  for (const auto& [key, run] : runs_) {
    upload::UploadProgress last;
    {
      std::lock_guard lock(run->mutex);
      run->told = true;
      last = run->last;
    }
    // The run's own lock is released by now, so its holder can go on reporting. The list's is
    // still held, so `tell` must not call back into this object: the mutex is not recursive.
    tell(last);
  }
}

Result<upload::UploadOutcome> upload_item(app::App& app, const UploadFacilities& s, const UploadRequest& request,
                                          const upload::UploadProgressState::Emit& emit) {
  app::UiJob job(app);
  auto begun = s.running->begin(request.id, request.target_id, request.meta);
  if (auto* joined = std::get_if<RunningUploads::Joined>(&begun)) {
    if (auto refused = join_refusal(*app.state->engine, request, joined->meta())) {
      log::info("zavo_lib::commands", "the upload of {} to {} runs already with other details: refused", request.id,
                request.target_id);
      return fail(std::move(*refused));
    }
    log::info("zavo_lib::commands", "the upload of {} to {} runs already: its outcome is the answer", request.id,
              request.target_id);
    // Waits with the program's stop token, so a quit frees this worker even if the running upload
    // takes longer to end.
    return joined->wait(app.stop_work.get_token());
  }
  auto& hold = std::get<RunningUploads::Hold>(begun);
  auto outcome = upload_held(app, s, request, emit, hold);
  const upload::UploadProgress last = hold.last();
  // A page told of this upload when it became ready is not the one that
  // asked for it: that page learns of its end as of an automatic upload's.
  if (hold.end(outcome)) {
    // A cancelled upload sends the page no closing event.
    if (outcome)
      (void)page::send_auto_upload_progress(app.shell, last, page::AutoUploadUploaded{*outcome});
    else if (outcome.error().kind() != CoreError::Kind::Cancelled)
      (void)page::send_auto_upload_progress(app.shell, last, page::AutoUploadFailed{outcome.error()});
  }
  return outcome;
}

Result<upload::UploadOutcome> upload_held(app::App& app, const UploadFacilities& s, const UploadRequest& request,
                                          const upload::UploadProgressState::Emit& emit, RunningUploads::Hold& hold) {
  const std::string& id = request.id;
  const std::string& target_id = request.target_id;
  const std::shared_ptr<Engine> engine = app.state->engine;
  app::UiJob job(app);

  // This copy must outlive `target`, which points into it. It also means that settings changed
  // during the transfer do not affect it.
  const Settings settings = engine->settings();
  const TargetConfig* target = nullptr;
  for (const auto& t : settings.targets)
    if (t.id() == target_id) {
      target = &t;
      break;
    }
  if (!target) return fail(CoreError::invalid("That upload target no longer exists."));
  auto item = engine->library()->get(id);
  if (!item) return fail(item.error());
  auto secret = upload::read_secret(*s.credentials, target_id);
  // Two failures are told apart: a credential store that could not be read gives its own error,
  // and a readable store without a secret for this target gives the text below.
  if (!secret) return fail(secret.error());
  if (!*secret) return fail(CoreError::invalid(upload::missing_secret_text(*target)));

  // Stays null for a bucket; only a clip server upload gets a device key.
  std::shared_ptr<const upload::DeviceKey> device_key;
  if (std::holds_alternative<TargetConfig::Zavo>(target->value))
    device_key = upload::device_key_or_log(s.device_key ? s.device_key() : upload::device_key(*s.credentials));
  const Clock& clock = s.clock ? *s.clock : real_clock();
  upload::HttpLimits limits = s.limits;
  // A quit ends the upload at its stop points, but an answer that came is
  // used: an upload the server took with its link known is recorded.
  limits.stop = app.stop_work.get_token();
  auto uploader = upload::make_uploader(*target, **secret, std::move(device_key), clock, limits);
  if (!uploader) return fail(uploader.error());

  // The upload callback shares ownership of this state, but `hold` and `emit` are captured by
  // reference, so no report may arrive after this function has returned.
  auto progress = std::make_shared<upload::UploadProgressState>(
      id, target_id, [&hold, &emit](const upload::UploadProgress& report) {
        // The run learns of the report before the page does, so a page that becomes ready in
        // between is not told an older state than the one last sent.
        hold.report(report);
        emit(report);
      });
  auto outcome = (*uploader)->upload(*item, request.meta, [progress](std::uint64_t sent, std::uint64_t total) {
    progress->report(sent, total);
  });
  if (!outcome) return fail(outcome.error());

  // The url and remote id are copied rather than moved because `outcome` is still returned below.
  UploadRecord record{target_id, outcome->url, {}, outcome->remote_id};
  if (auto added = engine->library()->add_upload(id, std::move(record)); !added)
    log::warn("zavo_lib::commands", "could not record the upload of {}: {}", id, added.error().fmt());
  return std::move(*outcome);
}

Result<upload::WaitOutcome> wait_until_ready(app::App& app, const UploadFacilities& s, const std::string& id,
                                             const std::string& target_id, const std::string& remote_id,
                                             const std::string& url, std::stop_token stop) {
  const std::shared_ptr<Engine> engine = app.state->engine;
  const Clock& clock = s.clock ? *s.clock : real_clock();
  upload::HttpLimits limits = s.limits;
  // A default token cannot be stopped, and then the stop token already in the facilities' limits
  // stays in force. `wait_ready` calls it that way.
  if (stop.stop_possible()) limits.stop = std::move(stop);
  auto client = TRY(upload::client_for_target(
      engine->settings(), target_id, *s.credentials,
      [&s] { return s.device_key ? s.device_key() : upload::device_key(*s.credentials); }, clock, limits));
  client.set_sleep(s.sleep);
  const upload::WaitOutcome outcome = TRY(upload::wait_until_processed(client, remote_id));
  // Only a failed clip loses its link. A wait that timed out says nothing final about the clip, so
  // its record is kept.
  if (outcome == upload::WaitOutcome::Failed)
    if (auto forgot = engine->library()->remove_upload(id, url); !forgot)
      log::warn("zavo_lib::commands", "could not forget the failed Zavo upload: {}", forgot.error().fmt());
  return outcome;
}

void rename_server_copy_later(BlockingPool& pool, const TargetConfig::Zavo& target, std::string remote_id,
                              std::string title, const UploadFacilities& facilities) {
  if (!facilities.credentials) return;
  // The job may run after the caller has returned, so it owns copies of the strings and
  // facilities; `start_server_renames` even passes a temporary target. The clock is copied as a
  // bare pointer and must outlive the job.
  pool.spawn(
      [s = facilities, target_id = target.id, server = upload::ServerTarget{target.label, target.base_url},
       remote_id = std::move(remote_id), title = std::move(title)] {
        upload::rename_server_copy(target_id, server, remote_id, title, *s.credentials, [&s] { return key_or_log(s); },
                                   s.clock ? *s.clock : real_clock(), s.limits);
      },
      [] {});
}

void start_server_renames(BlockingPool& pool, const Settings& settings, const LibraryItem& item,
                          const std::string& title, const UploadFacilities& facilities) {
  for (const auto& record : item.uploads) {
    auto server = upload::server_of(settings, record);
    if (!server) continue;
    // Dereferencing `remote_id` relies on `server_of` having given nothing for a record without
    // one.
    rename_server_copy_later(pool, TargetConfig::Zavo{record.target, server->label, server->base_url}, *record.remote_id,
                             title, facilities);
  }
}

void register_upload_command(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                             UploadFacilities facilities) {
  // Without a credential store none of the commands exist and `app.upload_new_clip` is left as it
  // was.
  if (!facilities.credentials) return;
  auto s = std::make_shared<const UploadFacilities>(std::move(facilities));
  // The tasks keep a bare pointer, so `app` must outlive each one of them that can still run.
  app::App* a = &app;
  auto automatic = std::make_shared<events::AutoUpload>(app, pool, s);
  app.upload_new_clip = [automatic](const LibraryItem& item) { automatic->clip_saved(item); };
  add_task(registry, pool, "upload", [a, s](const Args& args) { return run_upload(*a, *s, args); });
  add_task(registry, pool, "zavo_wait_ready", [a, s](const Args& args) { return wait_ready(*a, *s, args); });
  add_task(registry, pool, "zavo_remove_upload", [a, s](const Args& args) { return remove_upload(*a, *s, args); });
}

}  // namespace zavo::commands
