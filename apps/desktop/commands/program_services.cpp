#include "apps/desktop/commands/commands.hpp"

namespace zavo::commands {

CommandServices program_command_services() {
  CommandServices services;
  // [capture: Engine::start_capture, stop_capture (no snapshot kept),
  //  save_clip, start_recording, stop_recording — joined as the engine gets them]
  // [desktop: check_bindings, replace_hotkeys, launch_at_login_enabled,
  //  set_launch_at_login — joined with the hotkeys and launch at login]
  return services;
}

}  // namespace zavo::commands
