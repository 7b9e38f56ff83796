// The run events of the program's main loop: an exit request (with or without
// an exit code) and the final exit, and the second start of the program.
//
// The program stays alive in the tray after its last window is gone: an exit
// request without a code is refused until `AppState::quitting` is set; one
// with a code always passes. The final exit saves the window placement
// (forced) and stops a running capture. Main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"

namespace zavo::app {

struct ExitRequested {
  std::optional<int> code;
};
struct FinalExit {
  // The user's verbs that stop a running capture (none: setup made none).
  std::shared_ptr<desktop::EngineVerbs> verbs;
};

// True when the exit request is refused (prevent exit). A final exit always
// gives false.
bool handle_run_event(App& app, const ExitRequested& event);
bool handle_run_event(App& app, const FinalExit& event);

// Asks the main loop to end: the request passes `handle_run_event` and, when
// not refused, quits the shell with the code (0 when none).
void request_exit(App& app, std::optional<int> code);

// The second start of the program handed over its arguments and folder.
// Commands among them (`command_slots`: "--save-clip", …) each run their
// hotkey's action, the lock check included, and bring no window forward
// ("--open-review" opens Vuvido as its hotkey does); without a command only
// the main window is brought forward (created when absent).
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace zavo::app
