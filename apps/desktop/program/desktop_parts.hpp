// The desktop parts that setup builds around `AppState`: the tray, launch at
// login, the global hotkeys and the user actions with the launch task, with
// their outlets over the application handle (log facade, notifications, the
// page's `warning` events, the main window, the main loop and the exit
// request).
//
// Main thread: setup calls the steps in order; `release_desktop_parts` runs
// after the main loop has ended and before the shell goes (it joins the
// action threads and drops the key grabs). The tray, the hotkeys and launch at
// login live in `App`, the user actions in `WorkParts`.
#pragma once

#include <memory>

#include "apps/desktop/program/work_parts.hpp"
#include "apps/desktop/work/actions/user_actions.hpp"
#include "apps/desktop/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo::app {

// The outlets of the desktop parts over `app`.
desktop::Outlets desktop_outlets(App& app);

// The tray's menu and icon (AppIndicator), registered in `app`; the
// user actions are made here too (the tray starts them) into `work`, over
// `work.verbs`, which setup sets first. A failure ends start-up.
Result<void> build_tray(App& app, WorkParts& work);

// Points an existing autostart entry at the running program; its
// message is logged at info under `zavo_lib`.
void refresh_launch_at_login(App& app);

// Registers the loaded hotkeys; each problem is logged at warn under
// `zavo_lib` and sent to the page as a `warning`.
void register_hotkeys(App& app, const WorkParts& work, const Hotkeys& hotkeys);

// The launch task on a thread of its own.
void start_launch_task(const WorkParts& work, bool start_capture_on_launch);

// After the main loop: joins the action threads, drops the grabs and the tray.
void release_desktop_parts(App& app, WorkParts& work);

}  // namespace zavo::app
