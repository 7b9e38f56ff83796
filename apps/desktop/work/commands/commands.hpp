// The page's commands, registered in the shell's `CommandRegistry` on the
// frame of command_frame.hpp: status, settings, capture and recording here
// (capture and recording through the user's verbs, `CommandFacilities::verbs`,
// as the tray and the hotkeys reach them), the others from their own files.
//
// What the program provides from outside the application handle comes in
// through `CommandFacilities`: the user's verbs on the engine, the Steam look-up, the FFmpeg installer, the
// library's server renames and trash, the keyring and the clipboard.
//
// Threads: `register_commands` before the page loads; direct commands run on
// the main loop, task commands on the `CommandLayer`'s pool. `App` outlives
// the layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/work/commands/library_commands.hpp"
#include "apps/desktop/work/commands/secret_commands.hpp"
#include "apps/desktop/work/commands/upload_command.hpp"
#include "apps/desktop/work/commands/zavo_account.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/engine/engine.hpp"
#include "core/installer/installer.hpp"
#include "core/settings/app_settings.hpp"

namespace zavo::commands {

// What the page's commands run with besides the application state: the
// user's verbs, the Steam folder, the FFmpeg install, and the library, secret, upload and
// account commands' own facilities.
struct CommandFacilities {
  // The user's verbs on the engine (start, stop, save, record) as the program
  // holds them once setup has made them with the engine; empty, or none given:
  // the capture commands answer as before setup. Called on the pool's threads.
  std::function<std::shared_ptr<desktop::EngineVerbs>()> verbs;
  std::function<std::optional<std::filesystem::path>()> steam_path;  // empty: Steam for Linux's folder
  // Whether the desktop portal offers global shortcuts (called on the pool);
  // empty: `has_global_shortcuts_portal` with a short limit.
  std::function<bool()> global_shortcuts;
  // The running program, as the desktop's shortcuts would run it; empty: /proc/self/exe.
  std::function<Result<std::filesystem::path>()> program;
  // The installer's run for `install_ffmpeg` (data folder, cancel flag,
  // progress sink). Empty: this product installs no FFmpeg, and the command
  // answers "unsupported" with `kNoFfmpegInstallText`.
  std::function<Result<void>(const std::filesystem::path&, const std::atomic<bool>&, const installer::ProgressSink&)>
      install_ffmpeg;
  LibraryFacilities library;  // the library commands' server renames, trash and ids
  // Upload-target secrets and the key's clipboard copy; no store: those
  // commands answer "unsupported".
  SecretFacilities secrets;
  // `upload`; no store: it answers "unsupported".
  UploadFacilities upload;
  // The clip-server account commands; no store: all but the games list
  // answer "unsupported".
  AccountFacilities account;
};

inline constexpr std::string_view kNoFfmpegInstallText =
    "Zavo does not install FFmpeg on Linux. Install it with your package manager (for example: sudo apt install "
    "ffmpeg), then look again.";

// The pool and the registered commands of one program run.
class CommandLayer {
 public:
  CommandLayer(shell::CommandRegistry& registry, app::App& app, CommandFacilities facilities);
  BlockingPool& pool() { return pool_; }
  // `BlockingPool::finish_until` of the pool.
  bool finish_until(std::chrono::steady_clock::time_point deadline) { return pool_.finish_until(deadline); }

 private:
  BlockingPool pool_;
};

void register_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                       CommandFacilities facilities);

// The text the page receives when a command needs `AppState` before setup
// has registered it.
std::string state_missing_text(std::string_view command);

}  // namespace zavo::commands
