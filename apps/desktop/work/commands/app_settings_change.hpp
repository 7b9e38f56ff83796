// The change of the desktop settings ("app-settings.json") that the page's
// `update_app_settings` asks for, over the program's hotkeys and its launch
// at login.
//
// Threads: the command's; the desktop-settings lock serialises changes.
#pragma once

#include "apps/desktop/state/app_state.hpp"
#include "core/base/error.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo::app {

// Checks the preference map and the bindings, then under the desktop-settings
// lock switches launch at login when it differs, replaces the hotkeys when a
// text differs (byte for byte), writes "app-settings.json" and stores the
// record.
// A failed step puts back what the earlier ones changed: launch at login
// switched back; after a failed write the previous registrations restored
// directly (`HotkeyBindings::restore`), so a hotkey that cannot be taken again
// stays unbound instead of the new bindings staying registered. The error
// returned is the one that caused the putting back.
Result<void> change_app_settings(App& app, const AppSettings& received);

}  // namespace zavo::app
