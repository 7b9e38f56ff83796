/*
 * Fills the engine's inputs from what setup hands over, taking the desktop's own capture backend
 * and the FFmpeg pipelines where none are given.
 */
#include "apps/desktop/program/engine_setup.hpp"

#include "core/audio/app_mix.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/pipeline/pipeline.hpp"

namespace zavo::commands {

std::shared_ptr<Engine> build_engine(DesktopEngineInputs desktop) {
  EngineInputs inputs;
  inputs.data_dir = std::move(desktop.data_dir);
  inputs.cache_dir = std::move(desktop.cache_dir);
  inputs.events = std::move(desktop.events);
  // Reads `library_dir` before the next line moves the settings away.
  inputs.library = clip_library(std::make_shared<Library>(desktop.settings.library_dir));
  inputs.settings = std::move(desktop.settings);
  inputs.settings_notice = std::move(desktop.settings_notice);
  inputs.save_silence_limit = desktop.save_silence_limit;
  // Has to be set before the pipelines, because the window starter below is built on this same
  // backend.
  inputs.backend = desktop.backend ? std::move(desktop.backend) : wayland::desktop_capture_backend();
  // A given starter is used as it stands, without the facilities put together below.
  if (desktop.pipelines) {
    inputs.pipelines = std::move(desktop.pipelines);
  } else {
    PipelineFacilities facilities;
    facilities.feeders.app_mix = {audio::probe_system_app_loopback, audio::run_system_app_mix};
    // X11 programs' windows through X, a Wayland program's through the desktop's sharing.
    facilities.start_window = wayland::window_feeder_starter(inputs.backend, x11::window_feeder_starter());
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(std::move(facilities));
  }
  return Engine::create(std::move(inputs));
}

}  // namespace zavo::commands
