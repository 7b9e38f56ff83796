// EngineStatus, EngineEvent and EventSink: everything that leaves the engine
// for the desktop shell and the page.
//
// An event's wire name (the "type" of its record for the page) is the name
// `event_type` gives; the desktop program writes the records.
//
// `EventSink` is owned by the engine and called from any thread (command
// workers, the restart thread, the pipeline's monitor thread, the library's
// caller, the watchdog, the auto-capture thread) with no engine lock held; an
// implementation only queues the event for the shell's event pump and never
// blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/library/clip_library.hpp"

namespace zavo {

// The frozen buffer kept for Vuvido (the pipeline's record); the engine only
// stores it and hands it on.
struct BufferSnapshot;

// The one picture of the engine that the page, the tray and the event pump see.
struct EngineStatus {
  bool capturing = false;
  bool recording = false;
  double buffered_seconds = 0.0;
  std::uint64_t buffer_bytes = 0;
  double recording_seconds = 0.0;
  std::optional<std::string> display_id;
  std::vector<std::string> displays;
  bool can_choose_displays = false;
  std::optional<std::string> encoder;
  std::vector<std::string> audio_tracks;
  std::optional<std::string> buffer_storage;  // "memory" or "disk"
  std::optional<std::string> auto_capture_trigger;
  std::optional<std::string> capture_target;
  std::optional<std::string> capture_source;  // "window", "area"; none for whole displays
  // The capture's failure, else its falling-behind warning while it lags
  // real time, else the last start's error.
  std::optional<std::string> error;
  // Not capturing yet: a start waits for the desktop to share the screens
  // (its dialog may be up); a stop ends that start.
  bool starting = false;

  bool operator==(const EngineStatus&) const = default;
};

struct StatusEvent {
  EngineStatus status;
  bool operator==(const StatusEvent&) const = default;
};
// The ids of the items that changed and went; none: anything may have
// changed (the listing is read again whole).
struct LibraryChangedEvent {
  std::optional<LibraryChange> change;
  bool operator==(const LibraryChangedEvent&) const = default;
};
// A first load adopting the videos it found unlisted: `added` of `found`.
struct LibraryLoadingEvent {
  AdoptionProgress progress;
  bool operator==(const LibraryLoadingEvent&) const = default;
};
struct ClipSavedEvent {
  LibraryItem item;
  // The whole seconds by which the clip ends before the moment it was asked
  // for, when capture was more than a second behind; none otherwise.
  std::optional<std::uint32_t> behind_seconds;
  // Capture was leaving pictures out when the clip was asked for: the clip
  // keeps its time and its sound, with fewer pictures.
  bool pictures_left_out = false;
  bool operator==(const ClipSavedEvent&) const = default;
};
// A save that goes on: a notice for the user while it waits.
struct SaveNoticeEvent {
  std::string message;
  bool operator==(const SaveNoticeEvent&) const = default;
};
struct RecordingSavedEvent {
  LibraryItem item;
  bool operator==(const RecordingSavedEvent&) const = default;
};
struct CaptureStoppedEvent {
  std::optional<std::string> error;
  bool operator==(const CaptureStoppedEvent&) const = default;
};
struct WarningEvent {
  std::string message;
  bool operator==(const WarningEvent&) const = default;
};
enum class AutoCaptureAction : std::uint8_t { Started, Stopped, Failed };
// "started", "stopped", "failed".
std::string_view auto_capture_action_text(AutoCaptureAction action);
struct AutoCaptureEvent {
  AutoCaptureAction action = AutoCaptureAction::Started;
  std::string trigger;
  std::optional<std::string> message;
  bool operator==(const AutoCaptureEvent&) const = default;
};
struct BufferKeptEvent {
  std::shared_ptr<const BufferSnapshot> snapshot;
  std::string trigger;
  bool operator==(const BufferKeptEvent&) const = default;
};

using EngineEvent = std::variant<StatusEvent, LibraryChangedEvent, ClipSavedEvent, RecordingSavedEvent,
                                 CaptureStoppedEvent, WarningEvent, AutoCaptureEvent, BufferKeptEvent,
                                 SaveNoticeEvent, LibraryLoadingEvent>;

// The wire name: "status", "libraryChanged", "clipSaved", "recordingSaved",
// "captureStopped", "warning", "autoCapture", "bufferKept", "saveNotice",
// "libraryLoading".
std::string_view event_type(const EngineEvent& event);

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send(EngineEvent event) = 0;
};

}  // namespace zavo
