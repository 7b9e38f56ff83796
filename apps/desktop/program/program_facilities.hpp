// The facilities the program hands its page's commands: the user's verbs as
// `work` holds them, the keyring of upload secrets and the device key, and the
// clipboard copy of a key through the shell. Main thread, before the page
// loads; `work` outlives the commands.
#pragma once

#include "apps/desktop/program/work_parts.hpp"
#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/commands.hpp"

namespace zavo::commands {

CommandFacilities program_command_facilities(app::App& app, const app::WorkParts& work);

}  // namespace zavo::commands
