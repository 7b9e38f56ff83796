// Window capture: the frames of one top-level window, written into the
// capture's video FIFO as raw "bgra" pictures of a fixed size at the frame
// rate, for as long as the capture runs.
//
// The window is redirected with Composite (automatic redirection, so it
// still shows on screen) and its pixmap is read with MIT-SHM (plain
// XGetImage where shared memory is not offered), also while other windows
// cover it. Damage says when the window drew, so an unchanged window is not
// read again; XFixes gives the pointer, which is drawn in. A window of
// another size is fitted into the picture with black bars; the pixmap is
// named anew after each size change. The thread "window-capture" owns its X
// connection and every X resource; it writes the picture once per frame
// period from the start on (all zero until the first frame), repeating the
// last picture while nothing new came or the window is lost, and catches up
// after a stall. The window watchdog reads `lost` and hands a new window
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
#include "core/capture/preview_frame.hpp"
#include "core/capture/window_feeder.hpp"

namespace zavo::x11 {

// Where a picture of w × h lands in a target of W × H: the fitted size (the
// aspect kept, at least 1 each) and its offset (centred).
struct FitGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const FitGeometry&) const = default;
};
FitGeometry fit_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t target_w, std::uint32_t target_h);

// Fits the 4-byte pixels of `source` (w × h, rows `source_stride` bytes
// apart) into `target` (W × H, tightly packed) by nearest neighbour: the
// target is zeroed first, so the bars stay 0,0,0,0. Same sizes copy row by
// row.
void copy_frame_fit(std::span<const std::byte> source, std::uint32_t w, std::uint32_t h, std::size_t source_stride,
                    std::span<std::byte> target, std::uint32_t target_w, std::uint32_t target_h);

// The pacing of the pictures written: counted from the start instant, one
// picture per frame period begun, so timing errors do not add up.
class FramePacer {
 public:
  using clock = std::chrono::steady_clock;
  FramePacer(std::uint32_t fps, clock::time_point start);
  // How many pictures are due at `now` and not written yet
  // (floor(seconds × fps) + 1 in all).
  std::uint64_t due(clock::time_point now) const;
  void wrote() { ++written_; }
  std::uint64_t written() const { return written_; }
  // When the next picture is due.
  clock::time_point next() const;

 private:
  std::uint32_t fps_;
  clock::time_point start_;
  std::uint64_t written_ = 0;
};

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
