// X11Capture: the capture backend of this program. Displays and screen areas
// are grabbed by the program itself (screen_grab.hpp) into a FIFO per
// display or area tile that FFmpeg reads as raw video, so every picture is
// stamped by the steady clock; there is one route, so there is no fallback
// input and no reason notice. Single windows
// are captured through Composite by the window feeder (window_capture.hpp);
// this backend answers their size and finds them (x11_windows.hpp).
//
// The object holds only the X display name it was made for (taken from
// DISPLAY by `from_environment`) and may be used from any thread at the same
// time; listing opens a connection of its own on every call. The input
// builders touch no system state and fail only when no X display is set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/capture/capture_backend.hpp"

namespace zavo::x11 {

class PreviewCache;

// The X source of a point of the screen, as FFmpeg's X11 grab names it: the
// display name with its screen (".0" added when the name has none) and "+X,Y":
// (":1", 1920, 0) gives ":1.0+1920,0".
std::string x11grab_source(std::string_view display_name, std::int32_t x, std::int32_t y);

class X11Capture final : public CaptureBackend {
 public:
  explicit X11Capture(std::string display_name);
  // Previews kept in `previews` in place of the program's cache (tests).
  X11Capture(std::string display_name, std::shared_ptr<PreviewCache> previews);
  // For the display named by DISPLAY now (empty when unset).
  static std::shared_ptr<X11Capture> from_environment();

  const std::string& display_name() const { return display_name_; }

  Result<std::vector<Display>> displays() const override;
  Result<VideoInput> display_input(const Display& display, std::uint32_t fps) const override;
  std::optional<VideoInput> display_fallback_input(const Display& display, std::uint32_t fps) const override;
  std::optional<std::string> gdi_reason(const Display& display) const override;
  Result<VideoInput> area_input(const AreaTarget& area, std::uint32_t fps) const override;
  std::optional<VideoInput> area_fallback_input(const AreaTarget& area, std::uint32_t fps) const override;
  // "x11grab".
  std::string name() const override;
  // None without Composite 0.2; else the client window's size made even, or
  // the X error's text when the window cannot be read.
  WindowSizeAnswer window_size(WindowHandle window) const override;
  std::optional<FoundWindow> find_window(const WindowQuery& query) const override;
  // A Steam game's windows are those of programs inside its install folder
  // (found through $HOME/.steam/steam); a program's those of it and its
  // descendants; a window is itself while it exists.
  std::optional<FoundWindow> find_game_window(const TriggerSource& source) const override;
  // The window's _NET_WM_PID, else its client's process (X-Resource); none
  // when neither is known or the server cannot be reached.
  std::optional<std::uint32_t> window_process(WindowHandle window) const override;
  // The programs playing sound on the sound server (no chosen names).
  Result<std::vector<AudioApp>> audio_apps() const override;
  // RandR's screen, CRTC and output notices and the root's ConfigureNotify
  // (x11_displays.hpp).
  std::unique_ptr<DisplayWatch> watch_displays() const override;
  // A picture of the display through the preview cache (x11_preview.hpp).
  Result<PreviewFrame> preview(const Display& display, std::uint32_t max_width) const override;
  // The preview cache's kept list of displays (x11_preview.hpp).
  Result<std::vector<Display>> preview_displays() const override;

 private:
  Result<VideoInput> input(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                           std::uint32_t fps) const;

  std::string display_name_;
  std::shared_ptr<PreviewCache> previews_;
};

}  // namespace zavo::x11
