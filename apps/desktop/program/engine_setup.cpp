#include "apps/desktop/program/engine_setup.hpp"

#include "core/audio/app_mix.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/pipeline/pipeline.hpp"

namespace zavo::commands {

std::shared_ptr<Engine> build_engine(EngineSetup setup) {
  EngineParts parts;
  parts.data_dir = std::move(setup.data_dir);
  parts.cache_dir = std::move(setup.cache_dir);
  parts.events = std::move(setup.events);
  parts.library = clip_library(std::make_shared<Library>(setup.settings.library_dir));
  parts.settings = std::move(setup.settings);
  parts.settings_notice = std::move(setup.settings_notice);
  parts.save_silence_limit = setup.save_silence_limit;
  if (setup.pipelines) {
    parts.pipelines = std::move(setup.pipelines);
  } else {
    PipelineFacilities facilities;
    facilities.feeders.app_mix = {audio::probe_system_app_loopback, audio::run_system_app_mix};
    facilities.start_window = x11::window_feeder_starter();
    parts.pipelines = std::make_shared<FfmpegPipelineStarter>(std::move(facilities));
  }
  parts.backend = setup.backend ? std::move(setup.backend) : x11::X11Capture::from_environment();
  return Engine::create(std::move(parts));
}

}  // namespace zavo::commands
