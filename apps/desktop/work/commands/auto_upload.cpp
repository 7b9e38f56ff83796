/*
 * Uploads a newly saved clip to the first Zavo target when the user's preference asks for it. The
 * decision is made in clip_saved, which hands a job to the pool; run then looks at the item
 * afresh, claims the upload, sends the file and, if the server still has to process it, waits for
 * the outcome. The page hears of the stages through send, and failed uploads go through report.
 * Once claimed, the hold is ended before the page is told of a result, and closed_ bars new jobs
 * after the quit begins.
 */
#include "apps/desktop/work/commands/auto_upload.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "apps/desktop/page/page_events.hpp"
#include "core/base/log.hpp"
#include "core/engine/engine.hpp"
#include "core/upload/secrets.hpp"
#include "core/upload/upload_target.hpp"

namespace zavo::events {

namespace {

constexpr std::string_view kCommands = "zavo_lib::commands";

// Whether the user sees the page now: a loaded page in a shown window that
// is not minimised. Main thread.
bool page_in_view(app::App& app) {
  if (!app.state) return false;
  {
    std::lock_guard lock(app.state->pending_ui_mutex);
    if (!app.state->pending_ui.page_ready) return false;
  }
  if (!app.shell.window_exists()) return false;
  // A window state that cannot be read counts as out of view, so the user gets a notification
  // rather than nothing.
  const auto ws = app.shell.window_state();
  return ws && ws->visible && !ws->minimized;
}

}  // namespace

// Gives no plan unless the preference is exactly "1" and a Zavo target exists; with several, the
// first in the settings' order wins. Only the text "public" makes a clip public: a missing or
// different value gives "unlisted".
std::optional<AutoUploadPlan> auto_upload_plan(const std::map<std::string, std::string>& ui, const Settings& settings) {
  const auto on = ui.find(std::string(kAutoUploadPref));
  if (on == ui.end() || on->second != "1") return std::nullopt;
  for (const auto& target : settings.targets) {
    const auto* server = std::get_if<TargetConfig::Zavo>(&target.value);
    if (!server) continue;
    const auto visibility = ui.find(std::string(kVisibilityPref));
    const bool public_clip = visibility != ui.end() && visibility->second == "public";
    return AutoUploadPlan{*server, public_clip ? "public" : "unlisted"};
  }
  return std::nullopt;
}

bool has_link(const LibraryItem& item, std::string_view target_id) {
  return std::any_of(item.uploads.begin(), item.uploads.end(),
                     [&](const UploadRecord& record) { return record.target == target_id; });
}

AutoUpload::AutoUpload(app::App& app, commands::BlockingPool& pool,
                       std::shared_ptr<const commands::UploadFacilities> facilities)
    : app_(app),
      pool_(pool),
      facilities_(std::move(facilities)),
      quit_(app.stop_work.get_token()) {
  // Runs on the quitting thread, before the pool is told to finish: no job
  // is handed to the pool after that.
  on_quit_.emplace(quit_, std::function<void()>([this] {
                     // The same mutex is held in clip_saved from the check of closed_ through the
                     // spawn, so this waits for a spawn in progress and later ones see the flag.
                     std::lock_guard lock(start_mutex_);
                     closed_ = true;
                   }));
}

void AutoUpload::clip_saved(const LibraryItem& item) {
  std::shared_ptr<app::AppState> state = app_.state;
  if (!state || !state->engine || !facilities_->credentials) return;
  std::map<std::string, std::string> ui;
  {
    std::lock_guard lock(state->app_settings_mutex);
    // Copied, so the lock is not held while the engine is asked for its settings.
    ui = state->app_settings.ui;
  }
  std::optional<AutoUploadPlan> plan = auto_upload_plan(ui, state->engine->settings());
  if (!plan || has_link(item, plan->target.id)) return;
  std::lock_guard lock(start_mutex_);
  if (closed_) return;
  // The job holds self, which keeps this object alive until it is done, and its own copies of the
  // item and the plan. This needs the object to be owned by a shared_ptr.
  pool_.spawn([self = shared_from_this(), item, plan = std::move(*plan)] { self->run(item, plan); }, [] {});
}

void AutoUpload::run(const LibraryItem& announced, const AutoUploadPlan& plan) {
  std::shared_ptr<app::AppState> state = app_.state;
  if (!state || !state->engine) return;
  const std::string& id = announced.id;
  const std::string& target_id = plan.target.id;

  // The item as it is now: a link made meanwhile, or the item gone, ends it.
  auto item = state->engine->library()->get(id);
  if (!item) {
    log::info(kCommands, "automatic upload of {} skipped: {}", id, item.error().fmt());
    return;
  }
  if (has_link(*item, target_id)) {
    log::info(kCommands, "automatic upload of {} skipped: it has a link already", id);
    return;
  }
  upload::UploadMeta meta;
  meta.title = item->title;
  meta.visibility = plan.visibility;
  // Claims this item and target; an empty answer means an upload is running already, and this one
  // gives way.
  std::optional<commands::RunningUploads::Hold> idle = facilities_->running->begin_if_idle(id, target_id, meta);
  if (!idle) {
    log::info(kCommands, "automatic upload of {} skipped: an upload of it runs", id);
    return;
  }

  // Every end below ends the run first: a page told of the run when it
  // became ready hears of its end after that.
  const upload::UploadProgress before{id, target_id, 0, 0};
  // Two results in one: a failed read is an error, while a good read with no value means that no
  // key is stored. Only the second is reported as a missing key.
  auto secret = upload::read_secret(*facilities_->credentials, target_id);
  if (!secret) {
    idle->end(fail(secret.error()));
    return report(*item, secret.error(), before, false);
  }
  if (!*secret) {
    const CoreError missing = CoreError::invalid(upload::missing_secret_text(TargetConfig{plan.target}));
    idle->end(fail(missing));
    return report(*item, missing, before, true);
  }

  auto outcome = commands::upload_held(app_, *facilities_, {id, target_id, std::move(meta)},
                                       [this](const upload::UploadProgress& progress) {
                                         send(progress, page::AutoUploadSending{});
                                       },
                                       *idle);
  const upload::UploadProgress progress = idle->last();
  // The file is there (or the upload failed): a new upload of the item may start.
  idle->end(outcome);
  if (!outcome) {
    if (outcome.error().kind() == CoreError::Kind::Cancelled) return;  // the quit
    return report(*item, outcome.error(), progress, false);
  }
  log::info(kCommands, "automatic upload of {} done", id);
  send(progress, page::AutoUploadUploaded{*outcome});
  // With processing finished, or no remote id to ask about, there is nothing to wait for.
  if (!outcome->processing || outcome->remote_id.empty()) return;

  auto waited = commands::wait_until_ready(app_, *facilities_, id, target_id, outcome->remote_id, outcome->url, quit_);
  if (!waited && waited.error().kind() == CoreError::Kind::Cancelled) return;
  // Sent after a failed wait too: the page then gets the link with no outcome, which is not the
  // same as the outcome Failed.
  send(progress, page::AutoUploadProcessed{outcome->url, waited ? std::optional(*waited) : std::nullopt});
  if (!waited) {
    log::warn(kCommands, "the wait for the automatic upload of {} failed: {}", id, waited.error().fmt());
  } else if (*waited == upload::WaitOutcome::Failed) {
    log::warn(kCommands, "automatic upload of {} failed: the server could not process it", id);
    // The posted job captures the App pointer and the finished text, not this object, so it does
    // not rely on this object still being there. Whether the page is in view is judged when the
    // job runs.
    app::App* a = &app_;
    std::string body = fmt::format("{}: Zavo could not process this clip, so its link was removed", item->title);
    app_.shell.post([a, body = std::move(body)] {
      if (!page_in_view(*a)) app::notify(*a, kUploadFailedTitle, body);
    });
  }
}

void AutoUpload::send(const upload::UploadProgress& progress, const page::AutoUploadStage& stage) {
  (void)page::send_auto_upload_progress(app_.shell, progress, stage);
}

void AutoUpload::report(const LibraryItem& item, const CoreError& error, const upload::UploadProgress& progress,
                        bool missing_key) {
  log::warn(kCommands, "automatic upload of {} failed: {}", item.id, error.fmt());
  // The exchange sets the flag and returns its former value in one step, so of two jobs that lack
  // a key at the same moment only one goes on to tell the user. Other errors never touch the flag,
  // as && stops before it.
  if (missing_key && key_notice_given_.exchange(true)) return;  // said once per run
  send(progress, page::AutoUploadFailed{error});
  app::App* a = &app_;
  std::string title(missing_key ? kNotUploadedTitle : kUploadFailedTitle);
  // The missing-key text stands alone, while another error is led by the clip's title, as in
  // "title: error".
  std::string body = missing_key ? error.fmt() : fmt::format("{}: {}", item.title, error.fmt());
  app_.shell.post([a, title = std::move(title), body = std::move(body)] {
    if (!page_in_view(*a)) app::notify(*a, title, body);
  });
}

}  // namespace zavo::events
