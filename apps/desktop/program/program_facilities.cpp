#include "apps/desktop/program/program_facilities.hpp"

#include "apps/desktop/host/shell/clipboard.hpp"

namespace zavo::commands {

CommandFacilities program_command_facilities(app::App& app, const app::WorkParts& work) {
  CommandFacilities facilities;
  facilities.verbs = [w = &work] { return w->verbs; };
  // install_ffmpeg stays empty: FFmpeg comes from the package manager here.
  // The key's copy takes the clipboard lock of the file copies and makes each
  // attempt through the shell's clipboard on the main loop.
  app::App* a = &app;
  facilities.secrets.clipboard.lock = [] { return std::unique_lock<std::mutex>(shell::clipboard_lock()); };
  facilities.secrets.clipboard.copy_text = [a](const std::string& text) {
    auto got = shell::offer_to_clipboard_once(a->shell, a->shell, shell::ClipboardOffer::of_text(text),
                                              shell::ClipboardRetry{}.answer_limit);
    if (!got) return ClipboardTry::Failed;
    return *got == shell::ClipboardAnswer::Done ? ClipboardTry::Placed : ClipboardTry::Busy;
  };
  facilities.secrets.credentials = app.credentials;
  facilities.upload.credentials = app.credentials;
  facilities.account.credentials = app.credentials;
  return facilities;
}

}  // namespace zavo::commands
