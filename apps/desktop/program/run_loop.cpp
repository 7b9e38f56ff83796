#include "apps/desktop/program/run_loop.hpp"

#include <fmt/format.h>

#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/state/window_state.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "core/engine/auto_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/base/log.hpp"

namespace zavo::app {

bool handle_run_event(App& app, const ExitRequested& event) {
  if (event.code) return false;       // an explicit exit or a restart always passes
  if (!app.state) return false;       // setup did not get that far
  if (app.state->quitting.load()) return false;
  return true;                        // stay in the tray without a window
}

bool handle_run_event(App& app, const FinalExit& event) {
  if (!app.state) return false;
  save_window_placement(*app.state, app.clock, true);
  // No auto-capture start after the stop below: the watcher's waits end now.
  if (app.state->engine) stop_auto_capture_watcher(*app.state->engine);
  // The engine's own word counts too: the flag that status events keep can
  // still lag a start that has just ended, and a capture left running would
  // hold the engine's workers, and so the exit, for good.
  const bool capturing = app.state->capturing.load() || (app.state->engine && app.state->engine->pipeline());
  if (capturing && event.verbs) (void)event.verbs->stop_capture();  // no snapshot kept
  if (app.state->engine) app.state->engine->join_workers();  // before the engine goes
  return false;
}

void request_exit(App& app, std::optional<int> code) {
  if (handle_run_event(app, ExitRequested{code})) return;
  app.shell.quit(code.value_or(0));
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  const std::vector<int> commands = desktop::command_slots(args);
  if (commands.empty()) {
    show_main_window(app);
    return;
  }
  for (const int slot : commands) {
    const std::string what = fmt::format("Command {}", desktop::slot_command(slot));
    if (app.hotkeys)
      app.hotkeys->act(slot, what);
    else
      log::warn("zavo_lib", "{} ignored: Zavo has not finished starting", what);
  }
}

}  // namespace zavo::app
