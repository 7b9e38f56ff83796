// VideoInput: one FFmpeg video input as the capture backend builds it and
// the pipeline places it into FFmpeg's command line. A plain value.
//
// An input is either FFmpeg's own (its arguments) or fed by the program
// through a FIFO (`feed`): then the pipeline makes the FIFO
// "zavo-{capture id}-video-{n}" (n the input's position), starts the feed's
// feeder on it before FFmpeg runs, and FFmpeg reads it as raw video of the
// feed's size, pixel format and rate; the feeder is stopped with the capture.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {

// A running feeder: `stop` ends it and joins its threads; called once.
struct VideoFeeder {
  std::function<void()> stop;
};

// A picture source of the program's own that writes raw pictures into a FIFO.
struct VideoFeed {
  std::string source;  // what it captures, in words (for logs and tests)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string pixel_format = "bgr0";  // FFmpeg's name of the pictures' pixel format
  // Starts the feeder on `pipe` (made, FFmpeg not reading yet); it owns the
  // pipe from then on. An error says why this input cannot be captured.
  // Called on the pipeline's start, once per start.
  std::function<Result<VideoFeeder>(platform::ServerPipe pipe)> start;

  // The same pictures from the same source; the starter is not compared.
  bool operator==(const VideoFeed& other) const {
    return source == other.source && width == other.width && height == other.height && fps == other.fps &&
           pixel_format == other.pixel_format;
  }
};

struct VideoInput {
  // FFmpeg input options ending with the input itself ("-i" and its value);
  // empty when the picture comes through a FIFO of the program's (the window
  // capture's video pipe, or `feed`) until the pipeline fills them in.
  std::vector<std::string> args;
  // The input delivers frames in GPU memory, so its filter chain begins by
  // downloading them.
  bool gpu_frames = false;
  // Fed by the program through a FIFO.
  std::optional<VideoFeed> feed;

  bool operator==(const VideoInput&) const = default;
};

// The input that reads a feed's raw pictures from its FIFO:
// -f rawvideo -pix_fmt {format} -video_size WxH -framerate F -i {path}
// (the feed kept beside the arguments).
VideoInput feed_pipe_input(const VideoFeed& feed, const std::string& pipe_path);

}  // namespace zavo
