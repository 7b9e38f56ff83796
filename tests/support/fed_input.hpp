// FedInput: a video input made ready for an FFmpeg of the test's own, as the
// pipeline makes it ready for the capture's: an input the program feeds gets
// its FIFO in `folder` (which must exist) and its feeder started; the feeder
// is stopped when the object goes. FFmpeg's input arguments come back either
// way. For tests and benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/capture/video_input.hpp"
#include "core/platform/fifo.hpp"

namespace zavo::test {

class FedInput {
 public:
  static Result<FedInput> start(const VideoInput& input, const std::filesystem::path& folder);

  FedInput(FedInput&&) noexcept = default;
  FedInput& operator=(FedInput&&) noexcept = default;
  ~FedInput() { stop(); }

  const std::vector<std::string>& args() const { return args_; }
  // Stops the feeder (FFmpeg sees its input end); idempotent.
  void stop();

 private:
  FedInput() = default;
  std::optional<platform::PipeFolder> pipes_;
  std::vector<std::string> args_;
  std::optional<VideoFeeder> feeder_;
};

}  // namespace zavo::test
