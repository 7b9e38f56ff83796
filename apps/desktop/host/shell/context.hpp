// The application context: the fixed record the desktop program starts with.
//
// The program's identity, the configuration of its one window "main", the
// content-security policy of the page, the capability (which of the shell's
// own page commands the page may call), the updater settings and the table of
// embedded page files. Built once at start from compiled-in values; nothing in
// it changes at run time, and building it touches no file or network. Any
// thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/host/shell/page_files.hpp"

namespace zavo::shell {

struct Identity {
  std::string product_name;  // "Zavo"
  std::string version;       // "0.3.7"
  std::string identifier;    // "io.zavo.app"
  std::string description;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One window entry, by the shell's configuration keys. Sizes in logical pixels.
struct WindowConfig {
  std::string label;
  bool create = false;  // made by the shell at start; "main" is made on demand
  std::string url;      // a key of the page-file table, without the leading "/"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false, maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  Rgb background_color;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

struct UpdaterConfig {
  // The update URL with the placeholders "{{target}}", "{{arch}}" and
  // "{{current_version}}"; empty when the build names no update host.
  std::string endpoint;
  // The minisign public-key file (comment line and key line) as standard
  // Base64; empty when the build carries no key.
  std::string pubkey;
};

struct AppContext {
  Identity identity;
  std::vector<WindowConfig> windows;
  UpdaterConfig updater;
  std::span<const PageFile> page_files;

  // The window entry with this label, or null.
  const WindowConfig* window(std::string_view label) const;
};

// The program's context, with the page files built into it.
AppContext build_app_context();

// The page's origin and the URL of its entry.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kDevServerSocket = "ws://localhost:1420";

// The origin of the asset server: "http://127.0.0.1:{port}".
std::string asset_origin(std::uint16_t port);

// The content-security policy sent with every page file: eleven directives
// separated by "; ". The development form adds the development server's
// WebSocket origin to connect-src.
std::string content_security_policy(std::uint16_t asset_port, bool development = false);

// The capability of the window "main": the shell commands the page may call,
// by their full names ("plugin:window|close"). Everything else of the shell is
// refused.
std::span<const std::string_view> allowed_shell_commands();
bool shell_command_allowed(std::string_view command);

// The update endpoint on an update host: https, the path
// "/v1/app/update/{{target}}/{{arch}}/{{current_version}}"; empty for no host.
std::string update_endpoint(std::string_view host);

// The update URL with its placeholders replaced, each value one path segment.
std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view current_version);

// The operating-system target and processor architecture the updater names.
std::string_view update_target();
std::string_view update_arch();

}  // namespace zavo::shell
