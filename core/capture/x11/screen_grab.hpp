// The screen grab: one rectangle of an X screen (a display, or an area's tile
// on one display) written into a video FIFO as "bgr0" pictures at the
// capture's rate, each with its time on the steady clock, in place of
// FFmpeg's X11 grab, which stamps its frames with the wall clock.
//
// The thread "screen-grab" owns its X connection and its shared-memory
// images. About once per frame period, just before the FIFO's next picture
// is due, it reads the rectangle of the root window (MIT-SHM into one of a few
// images; plain XGetImage where shared memory is not offered), draws the
// pointer in (XFixes) as FFmpeg's grab does, and hands the image itself to a
// PacedFifoWriter (core/capture/paced_fifo_writer.hpp): the picture's
// timeline is the steady clock's. A grab that takes longer than a period, or
// an X server that stalls, leaves the last picture repeated so that the
// picture keeps its time (and the sound its step); a read that fails (the
// screen shrank) keeps the last picture too. The writer lends an image's
// pages to the FIFO, so an image is read into again only once FFmpeg has
// read it. The feeder's `stop` ends the
// grab, the writer and the FIFO and joins the thread; a grab stuck in an X
// server that does not answer is cut loose by closing its connection's
// socket first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/capture/video_input.hpp"
#include "core/platform/fifo.hpp"

namespace zavo::x11 {

// A rectangle of the X screen in root-window pixels, and the rate.
struct GrabArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool operator==(const GrabArea&) const = default;
};

// Opens the display `display_name`, checks that `area` lies on its screen and
// that the screen has 32-bit pixels, then grabs into `pipe` until stopped.
// An error (and the pipe closed) is why the rectangle cannot be grabbed.
Result<VideoFeeder> start_screen_grab(const std::string& display_name, const GrabArea& area, platform::ServerPipe pipe);

// The video input of a rectangle: fed by start_screen_grab; its source in
// words is that of FFmpeg's grab (":1.0+1920,0").
VideoInput screen_grab_input(std::string_view display_name, const GrabArea& area);

}  // namespace zavo::x11
