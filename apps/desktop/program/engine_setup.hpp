// The engine as the desktop program builds it at setup: the real clip
// library (behind the engine's `clip_library`), the FFmpeg pipeline starter
// and the X11 capture backend of the display named by DISPLAY.
//
// Main thread, once, during setup.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/library/library.hpp"

namespace zavo::commands {

// What the setup gives for the engine; the rest of `EngineInputs` is the
// desktop program's own (the library on the settings' library folder).
struct DesktopEngineInputs {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::shared_ptr<EventSink> events;
  Settings settings;
  std::optional<std::string> settings_notice;
  std::shared_ptr<PipelineStarter> pipelines;  // none: FfmpegPipelineStarter
  std::shared_ptr<CaptureBackend> backend;     // none: X11Capture::from_environment()
  std::chrono::milliseconds save_silence_limit = kFfmpegSilenceLimit;  // EngineInputs::save_silence_limit
};

std::shared_ptr<Engine> build_engine(DesktopEngineInputs desktop);

}  // namespace zavo::commands
