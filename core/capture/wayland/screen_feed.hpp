// ScreenFeed: one shared screen's pictures into the capture's video FIFO.
// A VideoFeed (core/capture/video_input.hpp) whose pictures come from a
// ScreenStream and are written by the shared PacedFifoWriter: one picture
// per frame period on the steady clock, the newest repeated while the screen
// stays still (the desktop sends a picture only when something changed), the
// surplus dropped. The FIFO carries the stream's own pixel layout, so a whole
// picture goes from its buffer into the FIFO as it is (the pipe takes its
// pages); a region of the picture (an area, a tile) is cut out on the way,
// in one copy.
//
// A picture of another size than the one the feed was made for (the desktop
// renegotiated) is not written: the last one of the old size repeats until
// the capture restarts at the new size.
//
// Threads: made and started by the pipeline's start; pictures arrive on
// the PipeWire thread; the stop from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/paced_fifo_writer.hpp"
#include "core/capture/video_input.hpp"
#include "core/capture/wayland/pipewire_stream.hpp"
#include "core/capture/wayland/stream_format.hpp"

namespace zavo::wayland {

// The FIFO's pictures for `region` of a stream in `pixels` at `fps`: the
// region's size, FFmpeg's name of the stream's own layout ("bgr0", "rgb0",
// "bgra", "rgba").
PacedFormat screen_fifo_format(StreamPixels pixels, const StreamRegion& region, std::uint32_t fps);

// Where `region` of a picture begins in its mapped buffer; none when the
// picture is not of `shape` or the region does not lie in it.
std::optional<std::size_t> region_offset(const ScreenPicture& picture, const StreamShape& shape,
                                         const StreamRegion& region);

// What a feed of `region` of a stream fed at `shape` hands its writer for
// `picture`: the region's rows in the picture's memory, kept by the
// picture's owner; none when the picture is not of `shape` (region_offset).
std::optional<PacedPicture> region_picture(const ScreenPicture& picture, const StreamShape& shape,
                                           const StreamRegion& region);

// What the window capture of a window's stream hands its writer for
// `picture`: the rows of the picture's crop (the window's rectangle) in the
// picture's memory and byte order, kept by the picture's owner, for the
// writer to fit into the capture's picture; none when the picture carries
// no crop or its crop does not lie in it (no picture of the window).
std::optional<PacedPicture> window_crop_picture(const ScreenPicture& picture);

// What the display watch tells once the stream of `display_name`, fed at
// `fed`, was renegotiated to `now`: "{display_name} changed to {w}×{h}" when
// the size differs, which restarts the capture at the new size; none for the
// same size.
std::optional<std::string> stream_resize_notice(std::string_view display_name, const StreamShape& fed,
                                                const StreamShape& now);

class ScreenFeed final : public VideoFeed {
 public:
  ScreenFeed(std::shared_ptr<ScreenStream> stream, StreamShape shape, StreamRegion region, std::uint32_t fps);
  std::vector<std::string> input_options() const override;
  Result<VideoFeeder> start(platform::ServerPipe pipe) override;

 private:
  std::shared_ptr<ScreenStream> stream_;
  StreamShape shape_;
  StreamRegion region_;
  std::uint32_t fps_;
};

}  // namespace zavo::wayland
