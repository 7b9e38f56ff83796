/*
 * Binds the command layer's service callbacks to the parts held by the app. Each callback looks
 * its part up when it is called, so a part set after this function returns is still found. They
 * keep a bare pointer, so the app must outlive the returned services.
 */
#include "apps/desktop/commands/commands.hpp"

#include "apps/desktop/app/desktop_parts.hpp"
#include "apps/desktop/hotkeys/hotkeys.hpp"
#include "apps/desktop/login/launch_at_login.hpp"

namespace zavo::commands {

CommandServices program_command_services(app::App& app) {
  CommandServices services;
  // [capture: Engine::start_capture, stop_capture (no snapshot kept),
  //  save_clip, start_recording, stop_recording — joined as the engine gets them]
  app::App* a = &app;
  // Without a login part this answers false instead of failing.
  services.desktop.launch_at_login_enabled = [a] { return a->launch_at_login && a->launch_at_login->enabled(); };
  services.change_app_settings = [a](const AppSettings& received) { return app::change_app_settings(*a, received); };
  services.check_hotkey = [a](std::string_view accelerator, std::string_view action,
                              const Hotkeys& current) -> Result<nlohmann::ordered_json> {
    if (!a->hotkeys) return fail(CoreError::unsupported("Global hotkeys are not available."));
    auto check = a->hotkeys->check_hotkey(accelerator, action, current);
    // Only a check that could not be made is an error here; a completed one goes to the page as
    // JSON, whatever it found.
    if (!check) return fail(check.error());
    return check->to_json();
  };
  return services;
}

}  // namespace zavo::commands
