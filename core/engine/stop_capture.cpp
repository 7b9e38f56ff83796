// Engine::stop_capture and Engine::stop_auto_capture: the stops of the
// running capture.
//
// A stop first calls off every start asked for before it (one that waits for
// the desktop's dialog ends at once, one that has not got there yet sees the
// request when it does), then clears what a start left in the engine, takes
// the pipeline out of its slot, lets the saves and snapshots that began
// before it finish (a save that comes after it finds no capture; one whose
// FFmpeg stops making progress is ended by the save road's no-progress
// limit, so the stop, which holds the control lock, always answers), stops
// it, saves a long recording attached to it, removes its work
// folder once no recording is attached, stores the snapshot given to it as
// the kept one, and reports the status. It deletes nothing in the "review"
// folder: the page may still have any snapshot there open, and the folder is
// kept small by the snapshots' own pruning, the page's discard and its
// clearing when capture starts.
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/library/buffer_snapshot.hpp"

namespace zavo {

namespace fs = std::filesystem;

bool Engine::end_pipeline(CapturePipeline& pipeline) {
  // Saves begun before the stop still read the buffer: they finish first.
  pipeline.end_saves();
  pipeline.stop();
  bool saved_recording = false;
  if (pipeline.is_recording()) {
    Result<std::vector<LibraryItem>> saved = pipeline.finish_recording(*this, announce_recording());
    if (saved) {
      saved_recording = true;
    } else {
      emit(WarningEvent{fmt::format("The recording could not be saved ({}); it will be recovered on next start.",
                                    saved.error().fmt())});
    }
  }
  if (!pipeline.is_recording()) {
    std::error_code ec;
    fs::remove_all(pipeline.folder(), ec);  // a folder that stays is left to the next start's recovery
  }
  return saved_recording;
}

Result<EngineStatus> Engine::stop_capture(std::shared_ptr<const BufferSnapshot> kept) {
  // Every start asked for before the stop is called off, at whichever step
  // it is (one that waits for the desktop's screen sharing holds the
  // control lock and is woken now; one that comes to the share later sees
  // the request there).
  const bool ended_a_start = state.starts.call_off();
  capture_backend_->interrupt_screen_share();
  std::lock_guard control(state.control);
  state.auto_trigger.set(std::nullopt);
  state.pinned_target.set(nullptr);
  state.auto_audio.set(std::nullopt);
  state.auto_game.set(nullptr);
  state.target_name.set(std::nullopt);
  state.capture_window.set(std::nullopt);
  state.capture_source.set(std::nullopt);

  std::shared_ptr<CapturePipeline> pipeline = state.pipeline.take();
  if (!pipeline) {
    capture_backend_->end_screen_share();
    // The capture the user stopped was still starting: it is stopped.
    if (ended_a_start) return status();
    return fail(CoreError::not_capturing());
  }
  (void)end_pipeline(*pipeline);
  // The desktop's sharing ends with the capture that read it.
  capture_backend_->end_screen_share();

  state.kept_snapshot.set(std::move(kept));

  EngineStatus after = status();
  emit(StatusEvent{after});
  return after;
}

void Engine::stop_auto_capture(std::string trigger, std::optional<std::string> message) {
  const bool review = state.settings.with([](const Settings& s) { return s.auto_capture.review_when_closed; });

  std::shared_ptr<const BufferSnapshot> kept;
  if (review) {
    if (std::shared_ptr<CapturePipeline> running = pipeline()) {
      Tools found = tools();
      Result<BufferSnapshot> frozen = fail(CoreError::ffmpeg_missing());
      if (found.ffmpeg && found.ffprobe) {
        frozen = running->snapshot(*found.ffmpeg, *found.ffprobe, review_dir(cache_dir_),
                                   std::numeric_limits<std::uint32_t>::max());
      }
      if (frozen) {
        kept = std::make_shared<const BufferSnapshot>(std::move(*frozen));
      } else {
        emit(WarningEvent{fmt::format("The buffer could not be kept for Vuvido ({}).", frozen.error().fmt())});
      }
    }
  }

  if (!stop_capture(kept)) return;
  emit(AutoCaptureEvent{AutoCaptureAction::Stopped, trigger, std::move(message)});
  if (kept) emit(BufferKeptEvent{kept, std::move(trigger)});
  emit(StatusEvent{status()});
}

}  // namespace zavo
