// VideoInput: one FFmpeg video input as the capture backend builds it and
// the pipeline places it into FFmpeg's command line. A plain value.
#pragma once

#include <string>
#include <vector>

namespace zavo {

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

  bool operator==(const VideoInput&) const = default;
};

}  // namespace zavo
