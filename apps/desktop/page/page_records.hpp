// The page's records: the JSON of every reply and event payload the page reads
// (apps/desktop/web/src/bridge/types.ts declares them on the page's side).
//
// One writer per record, used by every event and reply, so an item in a
// `clipSaved` event, in the reply of `save_clip` and in a library listing is
// the same text. The records core keeps in files of its own (settings.json,
// app-settings.json, library.json) are written by core's writers of those
// files: the page reads the same keys. Objects keep their keys in a fixed order; absent optional
// values are null (only an upload's `remoteId` is left out); a number that is
// not finite is null. A path that is not valid UTF-8 anywhere in the record
// fails the whole write with "path contains invalid UTF-8 characters", so no
// partial record is ever sent.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "core/audio/app_sessions.hpp"
#include "core/capture/display.hpp"
#include "core/capture/preview_image.hpp"
#include "core/engine/engine_events.hpp"
#include "core/ffmpeg/tools.hpp"
#include "core/installer/installer.hpp"
#include "core/library/library_item.hpp"
#include "core/library/buffer_snapshot.hpp"
#include "core/library/export.hpp"
#include "core/platform/system.hpp"
#include "core/upload/server_copy.hpp"
#include "core/upload/upload_target.hpp"

namespace zavo::page {

// The text of a write that failed.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

template <class T>
using Written = std::expected<T, std::string>;

// The object of an event: "type" first, then its fields (a status event
// carries the 15 keys of the status directly).
Written<nlohmann::ordered_json> engine_event_json(const EngineEvent& event);
// A warning of the program's own (page_events.hpp): the event object of type
// "warning", its keys in the order "message", "type" (the engine's warnings
// put "type" first; the page reads either).
nlohmann::ordered_json program_warning_json(std::string_view message);
// The bare status object (the reply of get_status and the capture commands):
// the keys in field order ("capturing", "recording", "bufferedSeconds",
// "bufferBytes", "recordingSeconds", "displayId", "displays",
// "canChooseDisplays", "encoder", "audioTracks", "bufferStorage",
// "autoCaptureTrigger", "captureTarget", "captureSource", "error").
nlohmann::ordered_json engine_status_json(const EngineStatus& status);
Written<nlohmann::ordered_json> library_item_json(const LibraryItem& item);
Written<nlohmann::ordered_json> buffer_snapshot_json(const BufferSnapshot& snapshot);
// The `Tools` of `get_tools` and `refresh_tools`: {"ffmpeg", "ffprobe",
// "version", "encoders", "inputs"}, paths as text; a path that is not valid
// UTF-8 cannot be written.
Written<nlohmann::ordered_json> tools_json(const Tools& tools);

// One display of `list_displays`: {"id", "name", "width", "height", "x", "y",
// "primary"}.
nlohmann::ordered_json display_json(const Display& display);
// The reply of `list_displays`: `display_json` of each display, in order.
nlohmann::ordered_json displays_json(const std::vector<Display>& displays);

// One window of `list_windows`.
struct WindowEntry {
  std::string id;  // the X window id in decimal
  std::string title;
  std::string exe;
  std::string name;
  std::uint32_t width = 0;  // 0 when minimised
  std::uint32_t height = 0;
  bool minimised = false;
  bool operator==(const WindowEntry&) const = default;
};
// {"id", "title", "exe", "name", "width", "height", "minimised"}
nlohmann::ordered_json window_entry_json(const WindowEntry& entry);

// One program of `list_running_apps`.
struct RunningApp {
  std::string exe;
  std::string name;
  bool running = false;
  bool operator==(const RunningApp&) const = default;
};
// {"exe", "name", "running"}
nlohmann::ordered_json running_app_json(const RunningApp& app);
// One program of `list_audio_apps`: {"exe", "name", "active", "running"}
nlohmann::ordered_json audio_app_json(const AudioApp& app);
// The reply of `list_audio_devices`: {"inputs": [...], "outputs": [...]}.
nlohmann::ordered_json audio_devices_json(const std::vector<std::string>& inputs,
                                          const std::vector<std::string>& outputs);

// The reply of `auto_capture_support`: {"steamGames", "chosenApps",
// "fullscreenGames", "steamInstalled", "waylandSession", "screenCast",
// "globalShortcuts", "rememberedScreens"} (whether the session is a Wayland
// one; whether its desktop shares screens and areas through its screen-cast
// portal, without which they capture black there; whether its desktop portal
// offers global shortcuts; the ids of the displays that the desktop's
// remembered choice shares with no dialog).
nlohmann::ordered_json auto_capture_support_json(bool steam_installed, bool wayland_session, bool screen_cast,
                                                 bool global_shortcuts,
                                                 const std::vector<std::string>& remembered_screens = {});
// The reply of `hotkeys_not_in_force` and the payload of its event: each
// binding set but not in force by its `Hotkeys` key, {"accelerator",
// "reason"}; the others are left out.
nlohmann::ordered_json hotkeys_not_in_force_json(const desktop::IdleBindings& idle);

// The reply of `hotkey_commands`: the command line of each slot by its
// `Hotkeys` key, `program` (as `program_word` names it) and the slot's command.
nlohmann::ordered_json hotkey_commands_json(std::string_view program);

// The reply of `check_hotkey`: {"ok": bool, "reason": text or null}.
nlohmann::ordered_json hotkey_check_json(const desktop::HotkeyCheck& check);

inline constexpr std::uint64_t kAutoMemoryBytes = 536'870'912;
inline constexpr std::uint64_t kMemoryCapFallback = 4'294'967'296;
// The reply of `buffer_room`: {"diskFree", "memoryAvailable", "memoryTotal",
// "memoryCap", "autoMemoryBytes"} from one free-space reading and two memory
// readings.
nlohmann::ordered_json buffer_room_json(std::optional<std::uint64_t> disk_free,
                                        std::optional<platform::MemoryStatus> memory,
                                        std::optional<platform::MemoryStatus> memory_again);

// A preview picture (`capture_preview`, `window_preview`): {"dataUrl",
// "width", "height"}.
nlohmann::ordered_json preview_image_json(const PreviewImage& image);

// The payload of "clips://ffmpeg-install": {"phase": "downloading",
// "receivedBytes", "totalBytes"} while the build downloads, else {"phase"}
// alone ("verifying", "extracting", "done").
nlohmann::ordered_json install_progress_json(const installer::InstallProgress& progress);

// The reply of `library_export`: {"path", "sizeBytes", "width", "height",
// "durationSeconds"}; Invalid "path contains invalid UTF-8 characters" for a
// path that is not UTF-8.
Result<nlohmann::ordered_json> export_result_json(const ExportResult& result);
// One export's progress, the payload of "clips://export-progress":
// {"id", "fraction"}.
struct ExportProgress {
  std::string id;  // the library item's
  double fraction = 0.0;
};
nlohmann::ordered_json export_progress_json(const ExportProgress& progress);

// A command's failure as the page receives it: {"code", "message"}, the code
// by the error's kind (`shell::error_code`), the message its display text.
nlohmann::ordered_json command_error_json(const CoreError& error);

// One report of an upload, the payload of "clips://upload-progress":
// {"id", "targetId", "uploadedBytes", "totalBytes"}.
nlohmann::ordered_json upload_progress_json(const upload::UploadProgress& progress);
// The reply of `upload`: {"url", "remoteId", "processing"}.
nlohmann::ordered_json upload_outcome_json(const upload::UploadOutcome& outcome);

// Where an upload that the program started by itself stands (the automatic
// upload of new clips): the file goes, it is there, it failed, or the
// server's processing of it ended.
struct AutoUploadSending {};
struct AutoUploadUploaded {
  upload::UploadOutcome outcome;
};
struct AutoUploadFailed {
  CoreError error;
};
struct AutoUploadProcessed {
  std::string url;
  std::optional<upload::WaitOutcome> outcome;  // none: the wait itself failed
};
using AutoUploadStage = std::variant<AutoUploadSending, AutoUploadUploaded, AutoUploadFailed, AutoUploadProcessed>;
// A report of such an upload: the members of `upload_progress_json`, then
// "auto": {"stage": "sending"}, {"stage": "uploaded", "url", "remoteId",
// "processing"}, {"stage": "failed", "code", "message"} or {"stage":
// "processed", "url", "outcome"} (the outcome "ready", "failed", "timeout"
// or null).
nlohmann::ordered_json auto_upload_progress_json(const upload::UploadProgress& progress,
                                                 const AutoUploadStage& stage);

}  // namespace zavo::page
