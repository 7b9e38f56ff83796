// The start of capture for a game auto-capture found: the waits for its
// window and its programs, then the engine's start under the control lock.
#include <algorithm>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/log.hpp"
#include "core/capture/steam.hpp"
#include "core/engine/auto_capture.hpp"
#include "core/engine/capture_target.hpp"
#include "core/engine/engine.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

// Whether the game has ended while the start waited for it.
bool game_gone(const TriggerSource& source, const AutoCaptureDesktop& desktop) {
  if (const auto* steam = std::get_if<TriggerSource::Steam>(&source.value)) {
    return desktop.running_steam_app() != steam->app_id;
  }
  if (const auto* app = std::get_if<TriggerSource::App>(&source.value)) {
    const x11::ProcessTable table = desktop.process_table();
    return std::none_of(table.begin(), table.end(),
                        [&](const auto& entry) { return ascii_iequals(entry.second.exe, app->exe); });
  }
  return !desktop.is_window(std::get<TriggerSource::Window>(source.value).handle);
}

// The program file names whose sound the capture records; empty while none
// is known yet.
std::vector<std::string> game_programs(const TriggerSource& source, const AutoCaptureDesktop& desktop) {
  if (const auto* steam = std::get_if<TriggerSource::Steam>(&source.value)) {
    std::optional<fs::path> steam_folder = desktop.steam_path();
    if (!steam_folder) return {};
    std::optional<fs::path> folder = steam_install_dir(*steam_folder, steam->app_id);
    if (!folder) return {};
    std::vector<std::string> names =
        game_program_names(*folder, desktop.process_table(), desktop.own_pid(),
                           [&](std::uint32_t pid) { return desktop.process_image_path(pid); });
    return names.size() >= 2 ? distinct_program_names(std::move(names)) : names;
  }
  if (const auto* app = std::get_if<TriggerSource::App>(&source.value)) return {app->exe};
  const WindowHandle window = std::get<TriggerSource::Window>(source.value).handle;
  std::optional<std::uint32_t> pid = desktop.window_process(window);
  if (!pid || *pid == 0 || *pid == desktop.own_pid()) return {};
  std::optional<fs::path> image = desktop.process_image_path(*pid);
  if (!image) return {};
  return {image->filename().string()};
}

// The game's window clipped to the display it overlaps most; none while it
// has no window on a display by at least 64 × 64 pixels.
std::shared_ptr<const CaptureTarget> game_window_target(const AutoTrigger& trigger,
                                                        const AutoCaptureDesktop& desktop) {
  std::optional<FoundWindow> found = desktop.find_game_window(trigger.source);
  if (!found || !found->rect) return nullptr;
  Result<std::vector<Display>> displays = desktop.displays();
  if (!displays) return nullptr;
  std::optional<AreaTarget> area = area_on_display(trigger.name, *found->rect, *displays);
  if (!area) return nullptr;
  return std::make_shared<const CaptureTarget>(
      CaptureTarget{area->label, area->display, found->window, area->x, area->y, area->width, area->height});
}

bool still_wanted(const Engine& engine) {
  return engine.state.settings.with([](const Settings& s) { return auto_capture_wanted(s.auto_capture); });
}

}  // namespace

void start_auto_capture(Engine& engine, const AutoTrigger& trigger, const AutoCapture& settings,
                        const AutoCaptureContext& context) {
  AutoCaptureClock& clock = context.clock;
  log::info("zavo_lib", "auto-capture found {} ({}); starting capture for it", trigger.name, trigger.id);

  // The game's window, when capture follows it.
  std::shared_ptr<const CaptureTarget> target;
  if (settings.capture == AutoCaptureTarget::Window) {
    const AutoCaptureClock::time_point began = clock.now();
    for (;;) {
      target = game_window_target(trigger, context.desktop);
      if (target) break;
      if (context.watcher.stop_requested() || game_gone(trigger.source, context.desktop) || engine.pipeline() ||
          !still_wanted(engine)) {
        return;
      }
      if (clock.now() - began >= kGameWindowWait) {
        engine.emit(WarningEvent{fmt::format(
            "No window of {} was found, so capture uses the screens selected on the Capture page.", trigger.name)});
        break;
      }
      if (clock.wait(kAutoCapturePoll, context.watcher)) return;
    }
  }

  // The game's programs, when only its sound is recorded.
  AutoCaptureAudio audio{settings.microphone, settings.sound, {}};
  if (settings.sound == AutoCaptureSound::App) {
    const AutoCaptureClock::time_point began = clock.now();
    for (;;) {
      audio.apps = game_programs(trigger.source, context.desktop);
      if (!audio.apps.empty()) break;
      if (clock.now() - began >= kGameProgramWait) {
        engine.emit(WarningEvent{fmt::format(
            "The program of {} was not found, so capture records everything you hear instead of only its sound.",
            trigger.name)});
        audio.sound = AutoCaptureSound::Everything;
        break;
      }
      if (clock.wait(kAutoCapturePoll, context.watcher)) return;
    }
  }

  // Start under the control lock, unless a capture began meanwhile or the
  // watcher ends: a fresh restart count, the game (when a window is followed),
  // the window and the sound chosen for it.
  StartLock control(engine.state);
  if (engine.pipeline() || context.watcher.stop_requested()) return;
  engine.state.restart_count.store(0);
  engine.state.auto_game.set(target ? std::make_shared<const AutoTrigger>(trigger) : nullptr);
  engine.state.pinned_target.set(target);
  engine.state.auto_audio.set(std::move(audio));
  Result<std::shared_ptr<CapturePipeline>> started = engine.start_capture_locked();

  // Say what happened: the trigger shown and "started", or why not.
  if (started) {
    set_auto_capture_trigger(engine, trigger.name);
    control.unlock();
    started->reset();
    engine.emit(AutoCaptureEvent{AutoCaptureAction::Started, trigger.name, std::nullopt});
    engine.emit(StatusEvent{engine.status()});
    return;
  }
  control.unlock();
  // A stop or the quit ended the wait for the desktop's dialog: nothing failed.
  if (started.error().kind() == CoreError::Kind::Cancelled) return;
  engine.emit(AutoCaptureEvent{AutoCaptureAction::Failed, trigger.name, started.error().fmt()});
}

}  // namespace zavo
