// Engine::stop_capture: the user's stop of the running capture.
//
// This road clears what a start left in the engine, takes the pipeline out
// of its slot, stops it, removes its work folder when no long recording is
// attached, and reports the status. Finishing an attached long recording,
// tidying the review folder and keeping a buffer snapshot are not part of it.
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/engine/engine.hpp"

namespace zavo {

namespace fs = std::filesystem;

Result<EngineStatus> Engine::stop_capture() {
  std::lock_guard control(state.control);
  state.auto_trigger.set(std::nullopt);
  state.pinned_target.set(nullptr);
  state.auto_audio.set(std::nullopt);
  state.auto_game.set(nullptr);
  state.target_name.set(std::nullopt);
  state.capture_window.set(std::nullopt);
  state.capture_source.set(std::nullopt);

  std::shared_ptr<CapturePipeline> pipeline = state.pipeline.take();
  if (!pipeline) return fail(CoreError::not_capturing());
  pipeline->stop();
  if (!pipeline->is_recording()) {
    std::error_code ec;
    fs::remove_all(pipeline->folder(), ec);  // a folder that stays is left to the next start's recovery
  }

  EngineStatus after = status();
  emit(StatusEvent{after});
  return after;
}

}  // namespace zavo
