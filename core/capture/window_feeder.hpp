// The window capture's side of a capture: what the pipeline asks of the
// program that writes a window's frames into the capture's video FIFO, and
// the signals between that window capture and the engine's window watchdog.
// Records and function types only; the X11 window capture
// (core/capture/x11/window_capture.hpp) is the real starter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/locked.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/video_input.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {

// The signals between a window capture and the engine's window watchdog: the
// window-capture thread raises `lost` when its window no longer exists and
// clears it once it captures a new one; it takes up (and empties) a handle
// that the watchdog puts into `switch_to`. `frames` counts the new pictures
// the window drew.
struct WindowSignals {
  std::atomic<bool> lost{false};
  Locked<std::optional<WindowHandle>> switch_to;
  std::atomic<std::uint64_t> frames{0};
};

// One window captured through the video pipe.
struct WindowSpec {
  WindowHandle hwnd = 0;      // the window handle
  std::uint32_t width = 0;    // the size of the frames the window capture writes
  std::uint32_t height = 0;
  std::uint32_t fps = 0;

  bool operator==(const WindowSpec&) const = default;
};

// The program's end of a window capture that writes frames into the video
// pipe; `stop` ends and joins its threads.
struct WindowFeeder {
  std::string pipe_path;
  std::function<void()> stop;
  std::shared_ptr<WindowSignals> signals;  // what the window watchdog reads; may be none
  std::shared_ptr<const PictureCounts> counts;  // the writer's slots and pictures; may be none
};
// Starts the window capture on the video pipe of the capture and waits for
// its first report; an error is the reason shown after "Window capture failed: ".
using WindowFeederStarter =
    std::function<Result<WindowFeeder>(const platform::PipeFolder&, std::string_view capture_id, const WindowSpec&)>;

}  // namespace zavo
