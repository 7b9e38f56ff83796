// WorkParts: the program's parts above the application state, which the
// program builds and wires around `App`: the user's verbs on the engine, the
// user actions with the launch task, and the thread "clips-events".
//
// Made empty beside the application handle, filled by setup on the main
// thread (the verbs with the engine, the actions with the tray, the pump
// once the tray stands) and emptied by the final exit in the reverse order.
// The parts hold `App`, which outlives them. The page's commands reach the
// verbs through the getter `program_command_facilities` gives them.
#pragma once

#include <memory>

#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/work/actions/user_actions.hpp"
#include "apps/desktop/work/events/event_pump.hpp"

namespace zavo::app {

struct WorkParts {
  // The user's verbs on the engine (start, stop, save, record), set by setup
  // with the engine, before the tray is built (none before): what the user
  // actions, the page's capture commands and the final exit's stop call.
  std::shared_ptr<desktop::EngineVerbs> verbs;
  // The tray's and the hotkeys' actions and the launch task, made with the tray.
  std::shared_ptr<desktop::ActionRunner> actions;
  // The thread "clips-events", started by setup; stopped and joined when it goes.
  std::shared_ptr<events::EventPump> event_pump;
};

}  // namespace zavo::app
