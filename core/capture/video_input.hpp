// VideoInput: one FFmpeg video input as the capture backend builds it and
// the pipeline places it into FFmpeg's command line. A plain value; a feed
// in it is shared.
//
// VideoFeed: pictures the program itself writes into a FIFO that FFmpeg
// reads, each with its time (picture_stream.hpp: the program's own grab of a
// display or an area on X11, a desktop whose screens reach the program as
// streams). The pipeline makes the FIFO "zavo-{capture id}-video-{n}" (n the
// input's position), starts the feed on it before FFmpeg and stops it at the
// capture's end, as it does the window capture's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/fifo.hpp"

namespace zavo {

// How many frame periods of a feed have passed since FFmpeg opened its FIFO
// (`due`) and how many pictures FFmpeg took (`taken`): while FFmpeg keeps
// up the two go together; over a while, taken / due is the share of the
// capture's rate that FFmpeg keeps. Written by the feed's writer thread,
// read by anyone.
struct PictureCounts {
  std::atomic<std::uint64_t> due{0};
  std::atomic<std::uint64_t> taken{0};
};

// A running feeder: `stop` ends it and joins its threads; called once.
// `counts` are its writer's, when it has one.
struct VideoFeeder {
  std::function<void()> stop;
  std::shared_ptr<const PictureCounts> counts;
};

class VideoFeed {
 public:
  virtual ~VideoFeed() = default;
  // FFmpeg's options before "-i" for the feed's FIFO (those of
  // picture_stream_input_options). Asked after `start`.
  virtual std::vector<std::string> input_options() const = 0;
  // Starts writing into `pipe` (made, not yet connected); the answer's
  // `stop` ends the writing and closes the FIFO. Any thread; the stop from
  // any thread.
  virtual Result<VideoFeeder> start(platform::ServerPipe pipe) = 0;
};

// What a feed whose pictures are known before it starts writes: pictures of
// one size, pixel format and rate.
struct RawFeedFormat {
  std::string source;  // what it captures, in words (for logs and tests)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::string pixel_format = "bgr0";  // FFmpeg's name of the pictures' pixel format

  bool operator==(const RawFeedFormat&) const = default;
};

// A feed of a known format with a starter of its own (the program's X11
// grab of a display or an area tile).
class RawVideoFeed final : public VideoFeed {
 public:
  // Starts the feeder on `pipe` (made, FFmpeg not reading yet); it owns the
  // pipe from then on. An error says why this input cannot be captured.
  // Called on the pipeline's start, once per start.
  using Starter = std::function<Result<VideoFeeder>(platform::ServerPipe pipe)>;

  RawVideoFeed(RawFeedFormat format, Starter start) : format_(std::move(format)), start_(std::move(start)) {}
  const RawFeedFormat& format() const { return format_; }
  bool has_starter() const { return static_cast<bool>(start_); }
  // -probesize 32 -f nut
  std::vector<std::string> input_options() const override;
  Result<VideoFeeder> start(platform::ServerPipe pipe) override;

 private:
  RawFeedFormat format_;
  Starter start_;
};

struct VideoInput {
  // FFmpeg input options ending with the input itself ("-i" and its value);
  // empty when the picture comes through a FIFO of the program's (the window
  // capture's video pipe, or `feed`) until the pipeline fills them in.
  std::vector<std::string> args;
  // The input delivers frames in GPU memory, so its filter chain begins by
  // downloading them.
  bool gpu_frames = false;
  // The pictures come from a feed of the program's own through a FIFO: then
  // `args` is empty and the pipeline builds the input from the feed.
  std::shared_ptr<VideoFeed> feed;

  bool operator==(const VideoInput&) const = default;
};

// The input that reads a started feed's pictures from its FIFO: its input
// options, then "-i" {path}.
VideoInput feed_pipe_input(const VideoFeed& feed, const std::string& pipe_path);

}  // namespace zavo
