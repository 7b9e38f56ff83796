/*
 * Applies new desktop settings in an order that can be undone: launch at login, the hotkeys, the
 * file and last the record in memory. A failure at the hotkeys or the file reverses the steps
 * before it, and state.app_settings keeps the former values until the file is written.
 */
#include "apps/desktop/work/commands/app_settings_change.hpp"

#include <mutex>

#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"

namespace zavo::app {

Result<void> change_app_settings(App& app, const AppSettings& received) {
  TRY(check_ui_preferences(received));
  (void)TRY(desktop::check_bindings(received.hotkeys));
  if (!app.state) return fail(CoreError::invalid("The program is still starting."));
  AppState& state = *app.state;
  std::lock_guard lock(state.app_settings_mutex);

  bool switched_login = false;
  bool former_login = false;
  if (app.launch_at_login) {
    former_login = app.launch_at_login->enabled();
    if (former_login != received.launch_at_login) {
      TRY(app.launch_at_login->set(received.launch_at_login));
      switched_login = true;
    }
  }
  // Acts only if the switch was made in this call; a login setting that already matched is left
  // alone.
  auto put_login_back = [&] {
    if (switched_login) (void)app.launch_at_login->set(former_login);
  };

  // A reference, not a copy: it still gives the former hotkeys to restore because the record is
  // overwritten only at the end.
  const Hotkeys& stored = state.app_settings.hotkeys;
  const bool hotkeys_changed = desktop::binding_texts(stored) != desktop::binding_texts(received.hotkeys);
  desktop::BindingMap before;
  if (hotkeys_changed && app.hotkeys) {
    before = app.hotkeys->snapshot();
    if (auto replaced = app.hotkeys->replace_hotkeys(received.hotkeys); !replaced) {
      put_login_back();
      return fail(replaced.error());
    }
  }

  if (auto saved = save_app_settings(received, state.settings_path); !saved) {
    put_login_back();
    if (hotkeys_changed && app.hotkeys) app.hotkeys->restore(before, stored);
    return fail(saved.error());
  }
  state.app_settings = received;
  return {};
}

}  // namespace zavo::app
