// The setup hook: brings the program from a bare shell to a running one, on
// the main thread, once, when the main loop has started.
//
// In order: the folders (both data folders 0700), the desktop settings ("app-settings.json"), the
// day-old exports removed, the data folder and "sessions" created and
// "review" removed, the capture settings ("settings.json"), the library folder
// allowed to the page, the placement ("window-state.json"), `AppState`
// registered in the application handle, the window shown (unless started at
// login into the tray), and the settings notices shown as notifications
// titled "Zavo settings".
//
// Failure: a folder that cannot be created ends start-up with its error;
// everything else is a log record, a notification or a default.
#pragma once

#include <cstddef>
#include <filesystem>

#include "apps/desktop/program/work_parts.hpp"
#include "apps/desktop/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/base/time.hpp"

namespace zavo::app {

struct Folders {
  std::filesystem::path data;   // the roaming folder: the settings files, "window-state.json"
  std::filesystem::path local;  // the local folder: "sessions", "review", "exports", "logs"
};

// The two folders of this user ($XDG_CONFIG_HOME and $XDG_DATA_HOME).
Folders user_folders();

// The verbs, the user actions and the event pump it builds go into `work`;
// `app` outlives them.
Result<void> setup(App& app, WorkParts& work, const Folders& folders);

// True when the command line after the program path holds "--autostart" as a
// whole, case-sensitive argument.
bool launched_at_login(const std::vector<std::string>& args);

// Deletes every regular file (not a folder, not a link) of `folder` last
// written more than 86400 s before `now`; gives how many went. A folder that
// cannot be listed gives 0.
std::size_t clean_exports(const std::filesystem::path& folder, SystemTime now);

}  // namespace zavo::app
