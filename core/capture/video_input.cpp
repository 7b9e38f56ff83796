/*
 * Starts a raw feed through the starter it was given, and builds the FFmpeg arguments that read a
 * feed's pictures from a pipe.
 */
#include "core/capture/video_input.hpp"

#include "core/capture/picture_stream.hpp"

namespace zavo {

std::vector<std::string> RawVideoFeed::input_options() const { return picture_stream_input_options(); }

Result<VideoFeeder> RawVideoFeed::start(platform::ServerPipe pipe) {
  // Calling an empty std::function would throw, so this becomes an ordinary error.
  if (!start_) return fail(CoreError::device("this input has no feeder"));
  return start_(std::move(pipe));
}

VideoInput feed_pipe_input(const VideoFeed& feed, const std::string& pipe_path) {
  std::vector<std::string> args = feed.input_options();
  args.push_back("-i");
  args.push_back(pipe_path);
  return VideoInput{.args = std::move(args), .gpu_frames = false, .feed = nullptr};
}

}  // namespace zavo
