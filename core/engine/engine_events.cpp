/*
 * Gives events and auto-capture actions the fixed text they carry outside the engine. event_type
 * visits the variant with a functor that has one overload per alternative, so an alternative added
 * to EngineEvent without an overload here does not compile. The returned views point at string
 * literals and never dangle.
 */
#include "core/engine/engine_events.hpp"

namespace zavo {
namespace {

struct EventTypeName {
  std::string_view operator()(const StatusEvent&) const { return "status"; }
  std::string_view operator()(const LibraryChangedEvent&) const { return "libraryChanged"; }
  std::string_view operator()(const ClipSavedEvent&) const { return "clipSaved"; }
  std::string_view operator()(const RecordingSavedEvent&) const { return "recordingSaved"; }
  std::string_view operator()(const CaptureStoppedEvent&) const { return "captureStopped"; }
  std::string_view operator()(const WarningEvent&) const { return "warning"; }
  std::string_view operator()(const AutoCaptureEvent&) const { return "autoCapture"; }
  std::string_view operator()(const BufferKeptEvent&) const { return "bufferKept"; }
  std::string_view operator()(const SaveNoticeEvent&) const { return "saveNotice"; }
  std::string_view operator()(const LibraryLoadingEvent&) const { return "libraryLoading"; }
};

}  // namespace

std::string_view auto_capture_action_text(AutoCaptureAction action) {
  switch (action) {
    case AutoCaptureAction::Started: return "started";
    case AutoCaptureAction::Stopped: return "stopped";
    case AutoCaptureAction::Failed: return "failed";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return "failed";
}

std::string_view event_type(const EngineEvent& event) { return std::visit(EventTypeName{}, event); }

}  // namespace zavo
