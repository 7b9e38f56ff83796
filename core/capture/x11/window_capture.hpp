// Window capture: the frames of one top-level window, written into the
// capture's video FIFO as "bgra" pictures of a fixed size at the frame rate,
// each with its time, for as long as the capture runs.
//
// The window is redirected with Composite (automatic redirection, so it
// still shows on screen) and its pixmap is read with MIT-SHM (plain
// XGetImage where shared memory is not offered), also while other windows
// cover it. Damage says when the window drew, so an unchanged window is not
// read again; XFixes gives the pointer, which is drawn in. A window of
// another size is fitted into the picture with black bars; the pixmap is
// named anew after each size change. The thread "window-capture" owns its X
// connection and every X resource; it reads the window about once per frame
// period, just before the FIFO's next picture is due, and hands each new
// picture to a PacedFifoWriter (paced_fifo_writer.hpp), which writes one
// picture per frame period on the steady clock from the start on (all zero
// until the first frame), repeating the last picture while nothing new came,
// the window is lost or the X server stalls, and leaving periods out while
// FFmpeg cannot take them. The window watchdog reads `lost` and hands a new window
// through `switch_to`; a window that cannot be captured leaves the current
// one running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/frame_fit.hpp"
#include "core/capture/preview_frame.hpp"
#include "core/capture/window_feeder.hpp"

namespace zavo::x11 {

// Starts the window capture of `window` on the FIFO "zavo-{capture id}-video"
// in `folder`, on the X display `display_name`, and waits for its first
// report: an error is why the window cannot be captured.
Result<WindowFeeder> start_window_feeder(const std::string& display_name, const platform::PipeFolder& folder,
                                         std::string_view capture_id, const WindowSpec& window);

// The starter the pipeline is given, for the display named by DISPLAY when
// it runs.
WindowFeederStarter window_feeder_starter();

// One picture of the window as it is now (covered parts included), at its
// own size; fails when it cannot be captured.
Result<PreviewFrame> window_picture(const std::string& display_name, WindowHandle window);

}  // namespace zavo::x11
