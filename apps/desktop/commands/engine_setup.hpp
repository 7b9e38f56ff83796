// The engine as the desktop program builds it at setup: the real clip
// library (behind the engine's `clip_library`) and the capture starter of
// this build.
//
// Main thread, once, during setup.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/library/library.hpp"

namespace zavo::commands {

// The capture starter until the capture pipeline is part of the program:
// every start fails with Unsupported "Capture is not available in this build yet.".
class UnavailablePipelines final : public PipelineStarter {
 public:
  Result<PipelineStart> start(const PipelineConfig& config, PipelineCallbacks callbacks) override;
};

struct EngineSetup {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::shared_ptr<EventSink> events;
  Settings settings;
  std::optional<std::string> settings_notice;
  std::shared_ptr<PipelineStarter> pipelines;  // none: UnavailablePipelines
};

std::shared_ptr<Engine> build_engine(EngineSetup setup);

}  // namespace zavo::commands
