#include "core/capture/x11/x11_capture.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/audio/pulse/pulse_apps.hpp"
#include "core/capture/x11/x11_displays.hpp"
#include "core/capture/x11/x_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zavo::x11 {

std::string x11grab_source(std::string_view display_name, std::int32_t x, std::int32_t y) {
  std::string source(display_name);
  const auto colon = source.rfind(':');
  const bool has_screen = colon != std::string::npos && source.find('.', colon) != std::string::npos;
  if (!has_screen) source += ".0";
  return fmt::format("{}+{},{}", source, x, y);
}

VideoInput x11grab_input(std::string_view display_name, std::int32_t x, std::int32_t y, std::uint32_t width,
                         std::uint32_t height, std::uint32_t fps) {
  return VideoInput{
      .args = {"-f", "x11grab", "-framerate", fmt::format("{}", fps), "-draw_mouse", "1", "-video_size",
               fmt::format("{}x{}", width, height), "-i", x11grab_source(display_name, x, y)},
      .gpu_frames = false,
  };
}

X11Capture::X11Capture(std::string display_name) : display_name_(std::move(display_name)) {}

std::shared_ptr<X11Capture> X11Capture::from_environment() {
  const char* value = std::getenv("DISPLAY");
  return std::make_shared<X11Capture>(value != nullptr ? value : "");
}

Result<std::vector<Display>> X11Capture::displays() const { return list_x11_displays(display_name_); }

Result<VideoInput> X11Capture::input(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t fps) const {
  if (display_name_.empty()) {
    return fail(CoreError::device("There is no X display to capture (DISPLAY is not set)."));
  }
  return x11grab_input(display_name_, x, y, width, height, fps);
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

std::optional<std::uint32_t> X11Capture::window_process(WindowHandle window) const {
  if (window == 0 || display_name_.empty()) return std::nullopt;
  auto connection = XConnection::open(display_name_);
  if (!connection) return std::nullopt;
  ::Display* dpy = connection->get();
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy, static_cast<::Window>(window), pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                              &count, &after, &data);
  std::optional<std::uint32_t> pid;
  if (rc == Success && type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr) {
    // Format-32 properties come back as longs.
    unsigned long value = *reinterpret_cast<unsigned long*>(data);
    if (value > 0 && value <= 0xFFFFFFFFul) pid = static_cast<std::uint32_t>(value);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

}  // namespace zavo::x11
