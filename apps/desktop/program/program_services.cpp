/*
 * Builds the set of callbacks through which the page's commands reach the engine, settings,
 * hotkeys, clipboard and credentials. The capture callbacks are handed their engine by the caller
 * and hold nothing themselves. Those that need the program go through a pointer to `app`, so `app`
 * has to outlive the returned services.
 */
#include "apps/desktop/work/commands/commands.hpp"

#include "apps/desktop/program/desktop_parts.hpp"
#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"
#include "apps/desktop/host/shell/clipboard.hpp"

namespace zavo::commands {

CommandServices program_command_services(app::App& app) {
  CommandServices services;
  services.capture.start_capture = [](Engine& engine) { return engine.start_capture(); };
  services.capture.stop_capture = [](Engine& engine) { return engine.stop_capture(); };
  services.capture.save_clip = [](Engine& engine, std::optional<std::uint32_t> seconds,
                                  std::vector<std::string> displays) {
    return engine.save_clip(seconds, std::move(displays));
  };
  // install_ffmpeg stays empty: FFmpeg comes from the package manager here.
  services.capture.start_recording = [](Engine& engine) { return engine.start_recording(); };
  services.capture.stop_recording = [](Engine& engine) { return engine.stop_recording(); };
  app::App* a = &app;
  // Tested at each call, so a part set after the services were built is still found; while it is
  // null the answer is false.
  services.desktop.launch_at_login_enabled = [a] { return a->launch_at_login && a->launch_at_login->enabled(); };
  services.change_app_settings = [a](const AppSettings& received) { return app::change_app_settings(*a, received); };
  services.check_hotkey = [a](std::string_view accelerator, std::string_view action,
                              const Hotkeys& current) -> Result<nlohmann::ordered_json> {
    // Null hotkeys give an error result here, before the dereference below; a failed check passes
    // its own error on.
    if (!a->hotkeys) return fail(CoreError::unsupported("Global hotkeys are not available."));
    auto check = a->hotkeys->check_hotkey(accelerator, action, current);
    if (!check) return fail(check.error());
    return check->to_json();
  };
  // The key's copy takes the clipboard lock of the file copies and makes each
  // attempt through the shell's clipboard on the main loop.
  services.secrets.clipboard.lock = [] { return std::unique_lock<std::mutex>(shell::clipboard_lock()); };
  services.secrets.clipboard.copy_text = [a](const std::string& text) {
    auto got = shell::offer_to_clipboard_once(a->shell, a->shell, shell::ClipboardOffer::of_text(text),
                                              shell::ClipboardRetry{}.answer_limit);
    // No result at all is Failed; a result other than Done is Busy.
    if (!got) return ClipboardTry::Failed;
    return *got == shell::ClipboardAnswer::Done ? ClipboardTry::Placed : ClipboardTry::Busy;
  };
  // Read once, here, unlike the parts behind `a`: `app.credentials` has to be set before this
  // function is called.
  services.secrets.credentials = app.credentials;
  services.upload.credentials = app.credentials;
  services.account.credentials = app.credentials;
  return services;
}

}  // namespace zavo::commands
