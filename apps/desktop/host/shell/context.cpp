/*
 * Builds the record the program starts with from compiled-in values, and derives the texts that
 * depend on it: the content-security policy, the asset origin and the update URL. The update URL
 * is made in two stages: the context stores an endpoint with placeholders, and a later call fills
 * them with encoded values. Page commands are checked against a fixed list.
 */
#include "apps/desktop/host/shell/context.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/percent.hpp"
#ifndef ZAVO_UPDATE_HOST
#define ZAVO_UPDATE_HOST ""
#endif
#ifndef ZAVO_UPDATE_PUBKEY
#define ZAVO_UPDATE_PUBKEY ""
#endif

namespace zavo::shell {

namespace {

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  w.title = "Zavo";
  w.width = 1180;
  w.height = 820;
  w.min_width = 920;
  w.min_height = 650;
  w.center = false;
  w.decorations = false;
  w.visible = true;
  w.focus = true;
  w.shadow = true;
  w.background_color = Rgb{14, 16, 21};
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  return w;
}

// Shell commands the page may call, in the order of their groups.
constexpr std::array<std::string_view, 16> kAllowed{
    "plugin:app|version",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:window|close",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
};

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again and the loop ends. The text to find must not be empty, since an empty one
// matches at each position and the loop would never finish.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Encodes "/" too, so that a value cannot split into two segments: "a/b" becomes "a%2Fb".
std::string encode_segment(std::string_view value) { return percent_encode(value, kUnreservedMarks); }

}  // namespace

// The pointer leads into the windows vector, so it holds only while this context lives and the
// vector is unchanged.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppContext build_app_context() {
  AppContext c;
  c.identity = Identity{"Zavo", ZAVO_VERSION, "io.zavo.app",
                        "Zavo desktop app: replay buffer, recording, library and sharing"};
  c.windows.push_back(main_window_config());
  c.updater = UpdaterConfig{update_endpoint(ZAVO_UPDATE_HOST), ZAVO_UPDATE_PUBKEY};
  c.page_files = page_files();
  return c;
}

std::string update_endpoint(std::string_view host) {
  if (host.empty()) return {};
  // The format library prints each doubled brace as one, so four braces here leave the two that
  // update_url searches for.
  return fmt::format("https://{}/v1/app/update/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", host);
}

std::string asset_origin(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string content_security_policy(std::uint16_t asset_port, bool development) {
  const std::string asset = asset_origin(asset_port);
  // The page reaches the program through a script message channel, which
  // makes no network request: connect-src admits nothing in the built program.
  const std::string connect = development ? std::string(kDevServerSocket) : std::string("'none'");
  // The port is part of the asset origin, so the policy can be built only once the asset server's
  // port is known.
  const std::array<std::string, 11> directives{
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      fmt::format("img-src {} data: https://cdn.discordapp.com", asset),
      fmt::format("media-src {}", asset),
      fmt::format("connect-src {}", connect),
      "font-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-src 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    // Written before each directive but the first, which leaves no separator at the end.
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::span<const std::string_view> allowed_shell_commands() { return kAllowed; }

bool shell_command_allowed(std::string_view command) {
  // Compares whole names, case included: "plugin:window|close" passes, "plugin:Window|close" does
  // not.
  return std::find(kAllowed.begin(), kAllowed.end(), command) != kAllowed.end();
}

std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", encode_segment(target));
  replace_all(url, "{{arch}}", encode_segment(arch));
  replace_all(url, "{{current_version}}", encode_segment(current_version));
  return url;
}

std::string_view update_target() { return "linux"; }

// Chosen when the program is compiled, so it names the build and not the machine: a 32-bit x86
// build on a 64-bit processor still answers "i686".
std::string_view update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

}  // namespace zavo::shell
