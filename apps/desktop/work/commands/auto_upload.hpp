// The automatic upload of new clips ("Upload new clips to Zavo
// automatically"): for every `clipSaved` the event pump hands over, whether
// a page is loaded or not, the clip goes to the clip server once, on the
// road of the page's `upload` command (upload_command.hpp).
//
// The rules, read when the clip is announced: the `ui` preference
// `zavoAutoUpload` of the desktop settings is "1" and the settings hold a
// clip-server target (the first one is taken); the visibility is "public"
// when the `ui` preference `zavoVisibility` is "public", else "unlisted"; the
// title is the clip's, with no description, game or tags. On the pool, the
// clip is skipped when it has a link on that target already, when an upload
// of it runs (the page's or an automatic one) or when it is gone. Without a
// stored key nothing is sent: that is said once per run of the program, not
// per clip. No link is copied.
//
// The page learns of an automatic upload from its progress reports, which
// carry one member more than a command's (`page::auto_upload_progress_json`):
// the stage the upload is at:
//   sending: a progress report while the file goes, and one for every
//     upload that runs when a page becomes ready (`take_pending_ui_action`),
//     so that a page loaded during an upload waits for it;
//   uploaded: the outcome (the members of the `upload` reply), recorded on
//     the item;
//   failed: the failure as the `upload` command replies it (a missing key
//     included; a quit's Cancelled sends none);
//   processed: the end of the wait for a clip the server was still
//     processing: "ready", "failed" (its link was removed from the item),
//     "timeout", or none when the wait itself failed.
// A failure, when no page is in view (the window hidden, minimised or not
// there), is a desktop notification as well: "Upload to Zavo failed" with
// "{clip title}: {message}", or "Not uploaded to Zavo" with the missing key's
// text. Failures are logged at warn under "zavo_lib::commands" as
// "automatic upload of {id} failed: {message}"; a finished upload and a
// skipped clip at info ("automatic upload of {id} done", "… skipped: {why}").
//
// Threads: `clip_saved` on the pump's thread; the upload on the command
// pool, holding a UiJob while the file goes (as the command does); the
// check of the page and the notifications on the main loop. Once the quit
// has asked `App::stop_work` to stop, no further upload is started and a
// running one ends at its next stop point.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "apps/desktop/page/page_records.hpp"
#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/work/commands/upload_command.hpp"
#include "core/library/library_item.hpp"
#include "core/settings/settings.hpp"

namespace zavo::events {

inline constexpr std::string_view kAutoUploadPref = "zavoAutoUpload";
inline constexpr std::string_view kVisibilityPref = "zavoVisibility";
inline constexpr std::string_view kUploadFailedTitle = "Upload to Zavo failed";
inline constexpr std::string_view kNotUploadedTitle = "Not uploaded to Zavo";

// Where and how a new clip goes.
struct AutoUploadPlan {
  TargetConfig::Zavo target;
  std::string visibility;  // "public" or "unlisted"
  bool operator==(const AutoUploadPlan&) const = default;
};

// None unless `ui` turns the automatic upload on and `settings` hold a
// clip-server target.
std::optional<AutoUploadPlan> auto_upload_plan(const std::map<std::string, std::string>& ui, const Settings& settings);

// Whether `item` has an upload record for the target.
bool has_link(const LibraryItem& item, std::string_view target_id);

class AutoUpload : public std::enable_shared_from_this<AutoUpload> {
 public:
  // `app` and `pool` outlive the object's calls (see the header comment of
  // `register_upload_command`).
  AutoUpload(app::App& app, commands::BlockingPool& pool,
             std::shared_ptr<const commands::UploadFacilities> facilities);
  AutoUpload(const AutoUpload&) = delete;
  AutoUpload& operator=(const AutoUpload&) = delete;

  // A clip was saved and the page told: by the rules, its upload is started
  // on the pool. Pump thread.
  void clip_saved(const LibraryItem& item);

 private:
  void run(const LibraryItem& item, const AutoUploadPlan& plan);
  void send(const upload::UploadProgress& progress, const page::AutoUploadStage& stage);
  // The page's toast when one is in view, else a desktop notification.
  void report(const LibraryItem& item, const CoreError& error, const upload::UploadProgress& progress,
              bool missing_key);

  app::App& app_;
  commands::BlockingPool& pool_;
  std::shared_ptr<const commands::UploadFacilities> facilities_;
  std::atomic<bool> key_notice_given_{false};

  std::mutex start_mutex_;  // a start and the quit's closing, one at a time
  bool closed_ = false;
  std::stop_token quit_;
  std::optional<std::stop_callback<std::function<void()>>> on_quit_;
};

}  // namespace zavo::events
