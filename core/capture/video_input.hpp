// VideoInput: one FFmpeg video input as the capture backend builds it and
// the pipeline places it into FFmpeg's command line. A plain value; a feed
// in it is shared.
//
// VideoFeed: pictures the program itself writes into a FIFO that FFmpeg
// reads as raw video (a desktop whose screens reach the program as streams).
// The pipeline makes the FIFO, starts the feed on it before FFmpeg and stops
// it at the capture's end, as it does the window capture's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {

class VideoFeed {
 public:
  virtual ~VideoFeed() = default;
  // FFmpeg's options before "-i" for the feed's FIFO: "-f" "rawvideo"
  // "-pix_fmt" … "-video_size" … "-framerate" ….
  virtual std::vector<std::string> input_options() const = 0;
  // Starts writing into `pipe` (made, not yet connected); the answer stops
  // the writing and closes the FIFO. Any thread; the stop from any thread.
  virtual Result<std::function<void()>> start(platform::ServerPipe pipe) = 0;
};

struct VideoInput {
  // FFmpeg input options ending with the input itself ("-i" and its value);
  // empty when the picture comes from the window capture through the video pipe.
  std::vector<std::string> args;
  // The input delivers frames in GPU memory, so its filter chain begins by
  // downloading them.
  bool gpu_frames = false;
  // The input stamps its frames with the system clock (FFmpeg's X11 grab), so
  // its filter chain begins by keeping the timeline whole across a step of
  // that clock.
  bool system_clock_stamps = false;
  // The pictures come from a feed of the program's own through a FIFO: then
  // `args` is empty and the pipeline builds the input from the feed.
  std::shared_ptr<VideoFeed> feed;

  bool operator==(const VideoInput&) const = default;
};

}  // namespace zavo
