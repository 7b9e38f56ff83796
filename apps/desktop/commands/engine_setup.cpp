/*
 * Turns the setup values into the parts `Engine::create` takes, wrapping the library and choosing
 * a capture starter on the way. The setup is taken by value and emptied by moves.
 */
#include "apps/desktop/commands/engine_setup.hpp"

namespace zavo::commands {

Result<PipelineStart> UnavailablePipelines::start(const PipelineConfig&, PipelineCallbacks) {
  return fail(CoreError::unsupported("Capture is not available in this build yet."));
}

std::shared_ptr<Engine> build_engine(EngineSetup setup) {
  EngineParts parts;
  parts.data_dir = std::move(setup.data_dir);
  parts.cache_dir = std::move(setup.cache_dir);
  parts.events = std::move(setup.events);
  // Must come before the settings are moved out below, since it still reads `library_dir` from
  // them.
  parts.library = clip_library(std::make_shared<Library>(setup.settings.library_dir));
  parts.settings = std::move(setup.settings);
  parts.settings_notice = std::move(setup.settings_notice);
  parts.pipelines = setup.pipelines ? std::move(setup.pipelines) : std::make_shared<UnavailablePipelines>();
  return Engine::create(std::move(parts));
}

}  // namespace zavo::commands
