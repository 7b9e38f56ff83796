// The events the page hears, by name, and the one sender of each: the
// engine's events ("clips://event"), the UI action that the tray, a hotkey or
// a kept buffer asks of the page ("clips://ui-action"), the progress of an
// upload ("clips://upload-progress"), of the FFmpeg installer
// ("clips://ffmpeg-install") and of an export ("clips://export-progress"),
// and the hotkeys not in force ("clips://hotkeys").
// Nothing else in the program names them.
//
// Each sender writes its payload with the writers of page_records.hpp and
// hands it to the page channel. It returns the channel's failure (an event
// sent while no page is loaded is lost, which is no failure) or, for an event
// whose record cannot be written, Invalid with the writer's text; then
// nothing is sent.
//
// Threads: any (the page channel's `emit` may be called from any thread).
#pragma once

#include <string_view>

#include "apps/desktop/host/shell/shell.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "core/base/error.hpp"
#include "core/engine/engine_events.hpp"
#include "core/installer/installer.hpp"

namespace zavo::page {

inline constexpr std::string_view kEngineEvent = "clips://event";
inline constexpr std::string_view kUiActionEvent = "clips://ui-action";
inline constexpr std::string_view kUploadProgressEvent = "clips://upload-progress";
inline constexpr std::string_view kInstallProgressEvent = "clips://ffmpeg-install";
inline constexpr std::string_view kExportProgressEvent = "clips://export-progress";
inline constexpr std::string_view kHotkeysEvent = "clips://hotkeys";

// One engine event as its record (`engine_event_json`).
Result<void> send_engine_event(shell::PageChannel& page, const EngineEvent& event);
// A warning of the program's own, from outside the engine (a hotkey that
// could not be had, a tray action that failed): an engine event of type
// "warning" (`program_warning_json`).
Result<void> send_program_warning(shell::PageChannel& page, std::string_view message);
// The hotkeys set but not in force (`hotkeys_not_in_force_json`), each time
// that may have changed.
Result<void> send_hotkeys_not_in_force(shell::PageChannel& page, const desktop::IdleBindings& idle);
// The name of a UI action ("reviewBuffer"), as a bare text.
Result<void> send_ui_action(shell::PageChannel& page, std::string_view action);
// One report of the FFmpeg installer (`install_progress_json`).
Result<void> send_install_progress(shell::PageChannel& page, const installer::InstallProgress& progress);
// One report of an export (`export_progress_json`).
Result<void> send_export_progress(shell::PageChannel& page, const ExportProgress& progress);
// One report of an upload the page asked for (`upload_progress_json`), or of
// one the program started by itself (`auto_upload_progress_json`).
Result<void> send_upload_progress(shell::PageChannel& page, const upload::UploadProgress& progress);
Result<void> send_auto_upload_progress(shell::PageChannel& page, const upload::UploadProgress& progress,
                                       const AutoUploadStage& stage);

}  // namespace zavo::page
