#include "core/capture/video_input.hpp"

#include <fmt/format.h>

namespace zavo {

std::vector<std::string> RawVideoFeed::input_options() const {
  return {"-f",          "rawvideo", "-pix_fmt", format_.pixel_format, "-video_size",
          fmt::format("{}x{}", format_.width, format_.height), "-framerate", fmt::format("{}", format_.fps)};
}

Result<std::function<void()>> RawVideoFeed::start(platform::ServerPipe pipe) {
  if (!start_) return fail(CoreError::device("this input has no feeder"));
  VideoFeeder feeder = TRY(start_(std::move(pipe)));
  return std::move(feeder.stop);
}

VideoInput feed_pipe_input(const VideoFeed& feed, const std::string& pipe_path) {
  std::vector<std::string> args = feed.input_options();
  args.push_back("-i");
  args.push_back(pipe_path);
  return VideoInput{.args = std::move(args), .gpu_frames = false, .feed = nullptr};
}

}  // namespace zavo
