/*
 * Routes a page command by name to its registered handler, which receives the responder and
 * answers through it. A name with no handler is looked up in a fixed list of program commands: a
 * listed one is answered at once with an "unsupported" error, and for any other name dispatch
 * returns false without answering.
 */
#include "apps/desktop/host/shell/dispatcher.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zavo::shell {

namespace {

// The size must match the number of names: one too many does not compile, and one too few leaves
// an empty entry that an empty command name would match.
constexpr std::array<std::string_view, 59> kProgramCommands{
    "get_settings", "update_settings", "get_app_settings", "update_app_settings",
    "take_pending_ui_action", "check_hotkey", "library_export", "buffer_snapshot",
    "buffer_save_range", "buffer_denoise_track", "buffer_kept", "buffer_discard",
    "buffer_room", "clipboard_copy_file", "install_ffmpeg", "cancel_ffmpeg_install",
    "get_tools", "refresh_tools", "list_displays", "list_audio_devices",
    "capture_preview", "list_audio_apps", "auto_capture_support", "list_running_apps",
    "list_windows", "window_preview", "get_status", "start_capture",
    "stop_capture", "save_clip", "start_recording", "stop_recording",
    "library_list", "library_items", "library_rename", "library_delete", "library_import",
    "library_trim", "library_thumbnail", "library_reveal", "target_set_secret",
    "target_has_secret", "target_clear_secret", "hushreels_register", "hushreels_games",
    "upload", "zavo_wait_ready", "open_link", "zavo_new_id",
    "zavo_unlink_discord", "zavo_set_discord_visibility", "zavo_status", "zavo_set_theme",
    "zavo_clip_views", "zavo_device_sign_in", "zavo_copy_key", "zavo_devices",
    "zavo_remove_device", "zavo_remove_upload",
};

}  // namespace

Reply Reply::error(std::string_view code, std::string_view message) {
  // The ordered form keeps "code" ahead of "message" in the JSON text.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["code"] = code;
  v["message"] = message;
  return reject(std::move(v));
}

// Adding a name again replaces its earlier handler.
void CommandRegistry::add(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }

bool CommandRegistry::dispatch(std::string_view name, const nlohmann::json& args, Responder respond) {
  // Handlers are searched first, so a registered command works even if the list above lacks it.
  if (auto it = handlers_.find(name); it != handlers_.end()) {
    it->second(args, std::move(respond));
    return true;
  }
  if (std::find(kProgramCommands.begin(), kProgramCommands.end(), name) != kProgramCommands.end()) {
    respond(Reply::error("unsupported", fmt::format("{} is not available yet.", name)));
    return true;
  }
  return false;
}

std::span<const std::string_view> CommandRegistry::program_commands() { return kProgramCommands; }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace zavo::shell
