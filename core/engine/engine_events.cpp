#include "core/engine/engine_events.hpp"

namespace zavo {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

struct EventTypeName {
  std::string_view operator()(const StatusEvent&) const { return "status"; }
  std::string_view operator()(const LibraryChangedEvent&) const { return "libraryChanged"; }
  std::string_view operator()(const ClipSavedEvent&) const { return "clipSaved"; }
  std::string_view operator()(const RecordingSavedEvent&) const { return "recordingSaved"; }
  std::string_view operator()(const CaptureStoppedEvent&) const { return "captureStopped"; }
  std::string_view operator()(const WarningEvent&) const { return "warning"; }
  std::string_view operator()(const AutoCaptureEvent&) const { return "autoCapture"; }
  std::string_view operator()(const BufferKeptEvent&) const { return "bufferKept"; }
};

}  // namespace

nlohmann::ordered_json engine_status_json(const EngineStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["capturing"] = s.capturing;
  j["recording"] = s.recording;
  j["bufferedSeconds"] = s.buffered_seconds;
  j["bufferBytes"] = s.buffer_bytes;
  j["recordingSeconds"] = s.recording_seconds;
  j["displayId"] = optional_text(s.display_id);
  j["displays"] = s.displays;
  j["canChooseDisplays"] = s.can_choose_displays;
  j["encoder"] = optional_text(s.encoder);
  j["audioTracks"] = s.audio_tracks;
  j["bufferStorage"] = optional_text(s.buffer_storage);
  j["autoCaptureTrigger"] = optional_text(s.auto_capture_trigger);
  j["captureTarget"] = optional_text(s.capture_target);
  j["captureSource"] = optional_text(s.capture_source);
  j["error"] = optional_text(s.error);
  return j;
}

std::string_view auto_capture_action_text(AutoCaptureAction action) {
  switch (action) {
    case AutoCaptureAction::Started: return "started";
    case AutoCaptureAction::Stopped: return "stopped";
    case AutoCaptureAction::Failed: return "failed";
  }
  return "failed";
}

std::string_view event_type(const EngineEvent& event) { return std::visit(EventTypeName{}, event); }

}  // namespace zavo
