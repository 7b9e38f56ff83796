/*
 * Each function turns one kind of report into JSON and emits it on the page channel under a fixed
 * event name, returning the channel's result. No state is kept between calls, and some senders
 * share a name, so the page must tell those records apart by their content.
 */
#include "apps/desktop/page/page_events.hpp"

#include <string>

namespace zavo::page {

Result<void> send_engine_event(shell::PageChannel& page, const EngineEvent& event) {
  auto json = engine_event_json(event);
  // The writer's error is only a text, so it is wrapped as Invalid, and the channel is not
  // touched.
  if (!json) return fail(CoreError::invalid(json.error()));
  return page.emit(kEngineEvent, *json);
}

Result<void> send_program_warning(shell::PageChannel& page, std::string_view message) {
  return page.emit(kEngineEvent, program_warning_json(message));
}

Result<void> send_hotkeys_not_in_force(shell::PageChannel& page, const desktop::IdleBindings& idle) {
  return page.emit(kHotkeysEvent, hotkeys_not_in_force_json(idle));
}

Result<void> send_ui_action(shell::PageChannel& page, std::string_view action) {
  return page.emit(kUiActionEvent, nlohmann::ordered_json(std::string(action)));
}

Result<void> send_install_progress(shell::PageChannel& page, const installer::InstallProgress& progress) {
  return page.emit(kInstallProgressEvent, install_progress_json(progress));
}

Result<void> send_export_progress(shell::PageChannel& page, const ExportProgress& progress) {
  return page.emit(kExportProgressEvent, export_progress_json(progress));
}

Result<void> send_upload_progress(shell::PageChannel& page, const upload::UploadProgress& progress) {
  return page.emit(kUploadProgressEvent, upload_progress_json(progress));
}

Result<void> send_auto_upload_progress(shell::PageChannel& page, const upload::UploadProgress& progress,
                                       const AutoUploadStage& stage) {
  // Uses the name of the page's own uploads; the record's "auto" member carries the stage.
  return page.emit(kUploadProgressEvent, auto_upload_progress_json(progress, stage));
}

}  // namespace zavo::page
