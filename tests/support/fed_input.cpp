/*
 * Passes an input's ready arguments through, or, for a fed input, makes a FIFO, starts the feeder
 * on it and builds the arguments from its path.
 */
#include "tests/support/fed_input.hpp"

#include <atomic>

#include <fmt/format.h>

namespace zavo::test {

Result<FedInput> FedInput::start(const VideoInput& input, const std::filesystem::path& folder) {
  FedInput out;
  if (!input.feed) {
    out.args_ = input.args;
    return out;
  }
  // Numbers the folders across the process, so several inputs can share one `folder`.
  static std::atomic<int> count{0};
  out.pipes_.emplace(TRY(platform::PipeFolder::create(folder / fmt::format("pipes-{}", count.fetch_add(1)))));
  auto pipe = TRY(platform::create_pipe(*out.pipes_, platform::video_pipe_name("test", 0)));
  // Read now because the next line moves the pipe away.
  const std::string path = pipe.path();
  out.feeder_ = VideoFeeder{TRY(input.feed->start(std::move(pipe)))};
  out.args_ = feed_pipe_input(*input.feed, path).args;
  return out;
}

void FedInput::stop() {
  if (feeder_ && feeder_->stop) feeder_->stop();
  feeder_.reset();
}

}  // namespace zavo::test
