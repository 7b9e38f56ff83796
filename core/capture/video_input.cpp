#include "core/capture/video_input.hpp"

#include <fmt/format.h>

namespace zavo {

VideoInput feed_pipe_input(const VideoFeed& feed, const std::string& pipe_path) {
  return VideoInput{.args = {"-f", "rawvideo", "-pix_fmt", feed.pixel_format, "-video_size",
                             fmt::format("{}x{}", feed.width, feed.height), "-framerate", fmt::format("{}", feed.fps),
                             "-i", pipe_path},
                    .gpu_frames = false,
                    .feed = feed};
}

}  // namespace zavo
