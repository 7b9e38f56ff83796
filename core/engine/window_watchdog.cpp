#include "core/engine/window_watchdog.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"

namespace zavo {

namespace {

using namespace std::chrono_literals;

class SteadyWatchdogClock final : public WatchdogClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void tick() override { std::this_thread::sleep_for(1s); }
};

// Looks for the program's new window: the game's when auto-capture follows
// one, else the window chosen for capture; none when there is nothing to
// look for.
std::optional<FoundWindow> find_new_window(const Engine& engine) {
  std::shared_ptr<const AutoTrigger> game = engine.state.auto_game.get();
  std::optional<WindowChoice> choice;
  if (!game) choice = engine.state.capture_window.get();
  if (!game && !choice) return std::nullopt;
  const std::shared_ptr<CaptureBackend>& backend = engine.capture_backend();
  if (game) return backend->find_game_window(game->source);
  return backend->find_window(WindowQuery{choice->id, choice->exe, choice->title});
}

}  // namespace

std::shared_ptr<WatchdogClock> steady_watchdog_clock() {
  static const std::shared_ptr<WatchdogClock> clock = std::make_shared<SteadyWatchdogClock>();
  return clock;
}

void watch_window_target(std::weak_ptr<Engine> weak_engine, std::weak_ptr<CapturePipeline> weak_pipeline,
                         std::shared_ptr<WatchdogClock> clock) {
  if (!clock) clock = steady_watchdog_clock();
  bool losing = false;  // a loss was seen and has not ended
  WatchdogClock::time_point lost_since{};
  for (;;) {
    clock->tick();
    std::shared_ptr<Engine> engine = weak_engine.lock();
    std::shared_ptr<CapturePipeline> pipeline = weak_pipeline.lock();
    if (!engine || !pipeline) return;
    // Stopped, or restarted: a restarted window capture has a watchdog of its own.
    if (engine->state.pipeline.get() != pipeline) return;

    std::shared_ptr<WindowSignals> source = pipeline->window_source();
    if (!source || !source->lost.load()) {
      losing = false;
      continue;
    }
    const WatchdogClock::time_point now = clock->now();
    const bool first = !losing;
    if (first) {
      losing = true;
      lost_since = now;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lost_since).count();
    const std::string name = engine->state.target_name.get().value_or("captured");

    std::optional<FoundWindow> found;
    if (seconds < 10) found = find_new_window(*engine);
    if (found) {
      if (std::shared_ptr<WindowSignals> still = pipeline->window_source()) still->switch_to.set(found->window);
      if (first) engine->emit(WarningEvent{fmt::format("{} opened a new window; capture follows it.", name)});
      continue;  // the loss stays until the window capture clears the flag
    }
    if (seconds < 5) continue;

    std::string message = fmt::format("The {} window closed, so capture stopped.", name);
    // Zavo cannot pick a Wayland program's new window itself.
    if (std::optional<WindowChoice> choice = engine->state.capture_window.get();
        choice && choice->id == kWaylandWindowId && !engine->state.auto_game.get())
      message += std::string(" ") + std::string(kWaylandWindowGoneNote);
    if (engine->state.auto_trigger.get()) {
      std::shared_ptr<const AutoTrigger> game = engine->state.auto_game.get();
      engine->stop_auto_capture(game ? game->name : name, std::move(message));
    } else if (engine->stop_capture()) {
      engine->emit(WarningEvent{std::move(message)});
    }
    return;
  }
}

void start_window_watchdog(Engine& engine, const std::shared_ptr<CapturePipeline>& pipeline) {
  try {
    engine.start_worker([weak = engine.weak_from_this(), watched = std::weak_ptr<CapturePipeline>(pipeline),
                         clock = engine.watchdog_clock()] { watch_window_target(weak, watched, clock); });
  } catch (const std::system_error&) {
    // No thread could be made: the capture runs on without a watchdog.
  }
}

}  // namespace zavo
