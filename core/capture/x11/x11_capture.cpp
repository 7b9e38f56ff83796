/*
 * Answers the backend's questions from the display name alone: the window queries each open a
 * connection, ask through it and drop it on return, so a handle passed between calls may belong to
 * a window that has closed since. Displays and areas both end in `input`, which turns a rectangle
 * and a rate into a screen grab. The searches gather candidate windows, filter them by process or
 * title, and leave the choice to `choose_window` or `pick_game_window`. When the server cannot be
 * reached, these window queries answer with an empty optional, not an error.
 */
#include "core/capture/x11/x11_capture.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/audio/pulse/pulse_apps.hpp"
#include "core/capture/x11/x11_displays.hpp"
#include "core/capture/x11/screen_grab.hpp"
#include "core/capture/x11/x11_preview.hpp"
#include "core/capture/x11/x_connection.hpp"

#include "core/base/ascii.hpp"
#include <unistd.h>

#include <algorithm>
#include <variant>

#include "core/capture/steam.hpp"
#include "core/capture/x11/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>

namespace zavo::x11 {

std::string x11grab_source(std::string_view display_name, std::int32_t x, std::int32_t y) {
  std::string source(display_name);
  const auto colon = source.rfind(':');
  // The dot is searched for only after the last colon, since a host name has dots of its own:
  // "host.example.org:2" still gets ".0", while ":1.1" stays as it is.
  const bool has_screen = colon != std::string::npos && source.find('.', colon) != std::string::npos;
  if (!has_screen) source += ".0";
  return fmt::format("{}+{},{}", source, x, y);
}

X11Capture::X11Capture(std::string display_name)
    : X11Capture(std::move(display_name), PreviewCache::program_cache()) {}

X11Capture::X11Capture(std::string display_name, std::shared_ptr<PreviewCache> previews)
    : display_name_(std::move(display_name)), previews_(std::move(previews)) {}

Result<PreviewFrame> X11Capture::preview(const Display& display, std::uint32_t max_width) const {
  return previews_->preview(display_name_, display, max_width);
}

// `getenv` gives null for an unset variable, and a std::string must not be built from null, so
// unset becomes "". `watch_displays`, `input` and `window_process` test for that empty name before
// they go further.
std::shared_ptr<X11Capture> X11Capture::from_environment() {
  const char* value = std::getenv("DISPLAY");
  return std::make_shared<X11Capture>(value != nullptr ? value : "");
}

std::unique_ptr<DisplayWatch> X11Capture::watch_displays() const {
  if (display_name_.empty()) return nullptr;
  return watch_x11_displays(display_name_);
}

Result<std::vector<Display>> X11Capture::preview_displays() const { return previews_->displays(display_name_); }

// The name is not tested here, as `list_x11_displays` itself answers an empty one with an error.
Result<std::vector<Display>> X11Capture::displays() const { return list_x11_displays(display_name_); }

// x and y count from the corner of the whole X screen, not of a monitor. So a display passes its
// own position, and an area passes its x and y without adding those of its display.
Result<VideoInput> X11Capture::input(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t fps) const {
  if (display_name_.empty()) {
    return fail(CoreError::device("There is no X display to capture (DISPLAY is not set)."));
  }
  return screen_grab_input(display_name_, GrabArea{x, y, width, height, fps});
}

Result<VideoInput> X11Capture::display_input(const Display& display, std::uint32_t fps) const {
  return input(display.x, display.y, display.width, display.height, fps);
}

std::optional<VideoInput> X11Capture::display_fallback_input(const Display&, std::uint32_t) const {
  return std::nullopt;
}

std::optional<std::string> X11Capture::gdi_reason(const Display&) const { return std::nullopt; }

Result<VideoInput> X11Capture::area_input(const AreaTarget& area, std::uint32_t fps) const {
  return input(area.x, area.y, area.width, area.height, fps);
}

std::optional<VideoInput> X11Capture::area_fallback_input(const AreaTarget&, std::uint32_t) const {
  return std::nullopt;
}

std::string X11Capture::name() const { return "x11grab"; }

Result<std::vector<AudioApp>> X11Capture::audio_apps() const { return audio::pulse::query_audio_apps({}); }

// The answer has two levels: an empty optional means sizes cannot be asked for here at all, while
// an error text inside it concerns this one window.
WindowSizeAnswer X11Capture::window_size(WindowHandle window) const {
  auto connection = XConnection::open(display_name_);
  if (!connection) return std::nullopt;
  ::Display* dpy = connection->get();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  if (XCompositeQueryExtension(dpy, &event_base, &error_base) == 0) return std::nullopt;
  // The call overwrites both numbers with the version in use, so 0.1 is refused while 0.2 and 1.0
  // pass. Naming a window's pixmap, which the window capture depends on, came with 0.2.
  if (XCompositeQueryVersion(dpy, &major, &minor) == 0 || (major == 0 && minor < 2)) return std::nullopt;
  XWindowAttributes attributes{};
  // Takes out any error kept from the calls before, so that the text returned below belongs to the
  // attributes request. That request waits for its reply, so its error has arrived by the time it
  // returns 0.
  connection->take_error();
  if (XGetWindowAttributes(dpy, static_cast<::Window>(window), &attributes) == 0) {
    return std::expected<CaptureSize, std::string>(std::unexpect, connection->error_text(BadWindow));
  }
  return even_capture_size(attributes.width, attributes.height);
}

std::optional<FoundWindow> X11Capture::find_window(const WindowQuery& query) const {
  auto connection = XConnection::open(display_name_);
  if (!connection) return std::nullopt;
  // `windows` works on the connection's raw pointer, so `connection` has to outlive it; declared
  // first, it is destroyed last.
  WindowSystem windows(connection->get());
  std::vector<TitledWindow> titled;
  for (const WindowInfo& info : windows.enumerate_windows(process_table(), static_cast<std::uint32_t>(getpid()))) {
    titled.push_back(TitledWindow{info.hwnd, info.exe, windows.title(info.hwnd)});
  }
  std::optional<WindowHandle> chosen = choose_window(titled, query);
  if (!chosen) return std::nullopt;
  // The rectangle may be empty here, whereas `find_game_window` passes over a window without one.
  return FoundWindow{*chosen, windows.window_rect(*chosen)};
}

std::optional<FoundWindow> X11Capture::find_game_window(const TriggerSource& source) const {
  auto connection = XConnection::open(display_name_);
  if (!connection) return std::nullopt;
  WindowSystem windows(connection->get());
  const auto own = static_cast<std::uint32_t>(getpid());
  if (const auto* app = std::get_if<TriggerSource::App>(&source.value)) {
    const ProcessTable table = process_table();
    std::vector<std::uint32_t> ids;
    for (const auto& [pid, entry] : table) {
      // Several processes may run the same program, and all of them become roots of the family.
      // This process is left out, so a source that names this program's own file does not match
      // it.
      if (pid != own && ascii_iequals(entry.exe, app->exe)) {
        ids.push_back(pid);
      }
    }
    if (ids.empty()) return std::nullopt;
    const std::vector<std::uint32_t> family = descendant_processes(table, ids, own);
    std::vector<FoundWindow> found;
    for (WindowHandle w : windows.collected_windows()) {
      std::optional<std::uint32_t> pid = windows.window_process(w);
      // Descendants count because a launcher often opens no window itself: if 100 matches and
      // started 101, a window of 101 is a candidate. A window whose process is unknown cannot be
      // placed and is skipped.
      if (!pid || *pid == own || std::find(family.begin(), family.end(), *pid) == family.end()) continue;
      if (std::optional<ScreenRect> rect = windows.window_rect(w)) found.push_back(FoundWindow{w, rect});
    }
    return pick_game_window(found, windows.active_window());
  }
  if (const auto* steam = std::get_if<TriggerSource::Steam>(&source.value)) {
    // The game's windows are those of programs inside its install folder.
    std::optional<std::filesystem::path> folder;
    if (std::optional<std::filesystem::path> steam_folder = steam_path()) {
      folder = steam_install_dir(*steam_folder, steam->app_id);
    }
    if (!folder) return std::nullopt;
    const std::string prefix = inside_prefix(*folder);
    std::vector<std::uint32_t> ids;
    for (WindowHandle w : windows.collected_windows()) {
      std::optional<std::uint32_t> pid = windows.window_process(w);
      if (!pid || *pid == own) continue;
      std::optional<std::filesystem::path> image = process_image_path(*pid);
      if (image && path_has_prefix(image->string(), prefix)) ids.push_back(*pid);
    }
    if (ids.empty()) return std::nullopt;
    std::vector<FoundWindow> found;
    // A second pass, because the first kept processes, not windows. A process with two windows
    // stands twice in `ids`, which does no harm to a lookup, and this process cannot be in it.
    for (WindowHandle w : windows.collected_windows()) {
      std::optional<std::uint32_t> pid = windows.window_process(w);
      if (!pid || std::find(ids.begin(), ids.end(), *pid) == ids.end()) continue;
      if (std::optional<ScreenRect> rect = windows.window_rect(w)) found.push_back(FoundWindow{w, rect});
    }
    return pick_game_window(found, windows.active_window());
  }
  if (const auto* window = std::get_if<TriggerSource::Window>(&source.value)) {
    if (!windows.is_window(window->handle)) return std::nullopt;
    std::optional<ScreenRect> rect = windows.window_rect(window->handle);
    // The window can close between the two requests, so a missing rectangle counts as a missing
    // window.
    if (!rect) return std::nullopt;
    return FoundWindow{window->handle, rect};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> X11Capture::window_process(WindowHandle window) const {
  // 0 is no window in X, so it is answered without opening a connection.
  if (window == 0 || display_name_.empty()) return std::nullopt;
  auto connection = XConnection::open(display_name_);
  if (!connection) return std::nullopt;
  return WindowSystem(connection->get()).window_process(window);
}

}  // namespace zavo::x11
