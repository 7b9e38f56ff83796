// The page's commands of status, settings, capture and recording, registered
// in the shell's `CommandRegistry` on the frame of command_frame.hpp. Every
// other program command keeps answering "unsupported" until its handler is
// added.
//
// Parts that live elsewhere come in through `CommandServices`: the engine's
// capture operations, the hotkeys, launch at login and the Steam look-up. An
// empty operation leaves its command answering "unsupported"; empty hotkey
// hooks accept every binding and register nothing; empty launch-at-login hooks
// read the stored record and change nothing.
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

// The engine's capture and recording operations.
struct CaptureOps {
  std::function<Result<EngineStatus>(Engine&)> start_capture;
  std::function<Result<EngineStatus>(Engine&)> stop_capture;  // no Vuvido snapshot kept
  std::function<Result<LibraryItem>(Engine&, std::optional<std::uint32_t> seconds, std::vector<std::string> displays)>
      save_clip;
  std::function<Result<EngineStatus>(Engine&)> start_recording;
  std::function<Result<LibraryItem>(Engine&)> stop_recording;
};

// The desktop's hotkeys and launch at login, as `update_app_settings` uses them.
struct DesktopHooks {
  std::function<Result<void>(const Hotkeys&)> check_bindings;
  // Registers exactly these bindings in place of the registered ones (all or nothing).
  std::function<Result<void>(const Hotkeys&)> replace_hotkeys;
  std::function<bool()> launch_at_login_enabled;
  std::function<Result<void>(bool on)> set_launch_at_login;
};

struct CommandServices {
  CaptureOps capture;
  DesktopHooks desktop;
  // The whole change of the desktop settings after the arguments are read,
  // when the hotkeys part provides it (its direct restore of the old hotkeys
  // after a failed write); empty: the steps over `desktop`.
  std::function<Result<void>(const AppSettings&)> change_app_settings;
  // `check_hotkey` (accelerator, action, the bindings in force) → its reply;
  // empty: "unsupported".
  std::function<Result<nlohmann::ordered_json>(std::string_view, std::string_view, const Hotkeys&)> check_hotkey;
  std::function<std::optional<std::filesystem::path>()> steam_path;  // empty: Steam for Linux's folder
  // The installer's run for `install_ffmpeg` (data folder, cancel flag,
  // progress sink). Empty: this product installs no FFmpeg, and the command
  // answers "unsupported" with `kNoFfmpegInstallText`.
  std::function<Result<void>(const std::filesystem::path&, const std::atomic<bool>&, const installer::ProgressSink&)>
      install_ffmpeg;
  LibraryHooks library;  // the library commands' server renames, trash and ids
  // Upload-target secrets and the key's clipboard copy; no store: those
  // commands answer "unsupported".
  SecretServices secrets;
  // `upload`; no store: it answers "unsupported".
  UploadServices upload;
  // The clip-server account commands; no store: all but the games list
  // answer "unsupported".
  AccountServices account;
};

inline constexpr std::string_view kNoFfmpegInstallText =
    "Zavo does not install FFmpeg on Linux. Install it with your package manager (for example: sudo apt install "
    "ffmpeg), then look again.";

// The services of this build (program_services.cpp): where the engine's
// capture operations, the hotkeys and launch at login are joined in as they
// land.
CommandServices program_command_services(app::App& app);

// The pool and the registered commands of one program run.
class CommandLayer {
 public:
  CommandLayer(shell::CommandRegistry& registry, app::App& app, CommandServices services);
  BlockingPool& pool() { return pool_; }
  // `BlockingPool::finish_until` of the pool.
  bool finish_until(std::chrono::steady_clock::time_point deadline) { return pool_.finish_until(deadline); }

 private:
  BlockingPool pool_;
};

void register_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app, CommandServices services);

// The JSON of `auto_capture_support`.
nlohmann::ordered_json auto_capture_support_json(bool steam_installed);

// The text the page receives when a command needs `AppState` before setup
// has registered it.
std::string state_missing_text(std::string_view command);

}  // namespace zavo::commands
