// Capture target resolution: what a capture shows. The window auto-capture
// pinned, the window or screen area chosen in the settings, or the chosen
// displays become a display plan (the displays or display-like pieces that
// become FFmpeg's video inputs), an optional capture of one window through
// the video pipe, and the `CaptureTarget` the status and the watchdog name.
// Whatever cannot be honoured falls back to whole displays with a notice that
// says why.
//
// Pure functions over the settings, the display list and the capture
// backend's queries; any thread. Only the plan can fail (no display at all,
// with `choose_display`'s error) and the video inputs (the backend's error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/display.hpp"
#include "core/pipeline/pipeline_config.hpp"
#include "core/settings/settings.hpp"

namespace zavo {

// One window or screen-area region to capture.
struct CaptureTarget {
  std::string label;  // the window's name, or "Screen area"
  Display display;    // the display the region lies on (a copy)
  WindowHandle window = 0;  // 0 for a screen area
  std::int32_t x = 0;       // desktop coordinates
  std::int32_t y = 0;
  std::uint32_t width = 0;  // always even
  std::uint32_t height = 0;

  // The region as the backend's input builders take it.
  AreaTarget area() const;
  bool operator==(const CaptureTarget&) const = default;
};

// One window captured through the video pipe: its handle, the size the
// backend reported and the settings' frame rate (the pipeline's record).
using WindowCapture = WindowSpec;

inline constexpr std::string_view kScreenAreaLabel = "Screen area";
// Ends every notice of a choice that fell back to whole displays.
inline constexpr std::string_view kFallbackPhrase = "so capture uses the screens selected on the Capture page";
// The smallest side of a screen-area piece.
inline constexpr std::uint32_t kMinAreaSide = 64;

// The choice of what to capture, before the display plan.
struct TargetChoice {
  std::optional<CaptureTarget> target;
  bool is_area = false;
  std::vector<CaptureTarget> tiles;  // the pieces of an area over two or more displays
  // What the engine's `capture_window` slot gets: the chosen window when a
  // window target resulted, else none.
  std::optional<WindowChoice> capture_window;
  std::vector<std::string> notices;
};

// The whole resolution.
struct TargetResolution {
  std::optional<CaptureTarget> target;
  bool is_area = false;
  std::vector<CaptureTarget> tiles;
  std::optional<WindowCapture> window_capture;
  std::vector<Display> plan;  // what is captured, in order
  // Whole displays: how many present ids of the settings were not connected,
  // and how many ids the settings named.
  std::size_t missing_ids = 0;
  std::size_t id_count = 0;
  std::vector<std::string> notices;  // of the choice and the plan, in order
};

// The pieces of a screen area: its intersection with each candidate display
// that is at least 64 × 64, even-sized, sorted by x then y.
std::vector<CaptureTarget> split_area(const CaptureArea& area, const std::vector<Display>& displays);

// Chooses the target: the pinned one when given, else by the settings'
// capture source; a target whose display is gone is dropped. Never fails.
TargetChoice choose_target(const Settings& settings, const std::optional<CaptureTarget>& pinned,
                           const std::vector<Display>& displays, const CaptureBackend& backend);

// The window checks and the display plan for a choice. Fails only when no
// display is connected (`choose_display`'s error).
Result<TargetResolution> plan_capture(TargetChoice choice, const Settings& settings,
                                      const std::vector<Display>& displays, const CaptureBackend& backend);

// The notices given after the encoder choice: the chosen displays that are
// not connected, then the backend's slow-route reasons.
std::vector<std::string> display_notices(const TargetResolution& resolution, const CaptureBackend& backend);

// One video input per display of the plan; the first error stops.
Result<std::vector<VideoInput>> video_inputs(const TargetResolution& resolution, const CaptureBackend& backend,
                                             std::uint32_t fps);

// The program file name of the process owning the window (the part of its
// executable path after the last "/"); none without a process or a path.
std::optional<std::string> window_program(const CaptureBackend& backend, WindowHandle window);

}  // namespace zavo
