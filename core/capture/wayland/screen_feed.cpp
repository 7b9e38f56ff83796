/*
 * Cuts rectangles out of a stream's pictures without copying them and feeds them to a paced FIFO
 * writer. `region_offset` does the bounds check on which both `region_picture` (a fixed region of
 * the shape fed) and `window_crop_picture` (the picture's own crop) rely. `ScreenFeed::start`
 * brings the writer up, then listens on the stream; from there each picture that fits goes through
 * `region_picture` to the writer, until the returned feeder's stop undoes both.
 */
#include "core/capture/wayland/screen_feed.hpp"

#include <fmt/format.h>

#include "core/capture/picture_stream.hpp"

namespace zavo::wayland {

PacedFormat screen_fifo_format(StreamPixels pixels, const StreamRegion& region, std::uint32_t fps) {
  return {.width = region.width, .height = region.height, .fps = fps, .pixel_format = std::string(ffmpeg_pix_fmt(pixels))};
}

std::optional<std::size_t> region_offset(const ScreenPicture& picture, const StreamShape& shape,
                                         const StreamRegion& region) {
  // The layout counts as much as the size: the FIFO was declared in one layout, and bytes in
  // another order would come out with wrong colours.
  if (picture.width != shape.width || picture.height != shape.height || picture.layout != shape.pixels)
    return std::nullopt;
  if (region.width == 0 || region.height == 0 || region.x + region.width > shape.width ||
      region.y + region.height > shape.height)
    return std::nullopt;
  const std::size_t offset = static_cast<std::size_t>(region.y) * picture.stride + static_cast<std::size_t>(region.x) * 4;
  // The last row counts only up to the region's own width, since a buffer may end without that
  // row's padding. With a stride of 1000, the region {10, 20, 50, 30} starts at 20040 and ends at
  // 20040 + 29 * 1000 + 200 = 49240. The check for an empty region above keeps `height - 1` from
  // wrapping.
  const std::size_t end = offset + (static_cast<std::size_t>(region.height) - 1) * picture.stride +
                          static_cast<std::size_t>(region.width) * 4;
  if (end > picture.bytes) return std::nullopt;
  return offset;
}

std::optional<PacedPicture> region_picture(const ScreenPicture& picture, const StreamShape& shape,
                                           const StreamRegion& region) {
  const std::optional<std::size_t> offset = region_offset(picture, shape, region);
  if (!offset) return std::nullopt;
  // The order is given as bgrx for the RGB layouts too: what tells FFmpeg the real one is the
  // pixel_format from `screen_fifo_format`.
  return PacedPicture{.owner = picture.owner,
                      .pixels = picture.pixels + *offset,
                      .width = region.width,
                      .height = region.height,
                      .stride = picture.stride,
                      .order = PixelOrder::bgrx};
}

std::optional<PacedPicture> window_crop_picture(const ScreenPicture& picture) {
  if (!picture.crop) return std::nullopt;
  // The shape is the picture's own, so the size and layout test in `region_offset` passes and only
  // the crop's bounds decide.
  const StreamShape shape{.width = picture.width, .height = picture.height, .pixels = picture.layout};
  const std::optional<std::size_t> offset = region_offset(picture, shape, *picture.crop);
  if (!offset) return std::nullopt;
  const bool rgb = picture.layout == StreamPixels::RGBx || picture.layout == StreamPixels::RGBA;
  return PacedPicture{.owner = picture.owner,
                      .pixels = picture.pixels + *offset,
                      .width = picture.crop->width,
                      .height = picture.crop->height,
                      .stride = picture.stride,
                      .order = rgb ? PixelOrder::rgbx : PixelOrder::bgrx};
}

std::optional<std::string> stream_resize_notice(std::string_view display_name, const StreamShape& fed,
                                                const StreamShape& now) {
  if (now.width == fed.width && now.height == fed.height) return std::nullopt;
  return fmt::format("{} changed to {}\u00d7{}", display_name, now.width, now.height);
}

// An fps of 0 is raised to 1, so that a frame period exists.
ScreenFeed::ScreenFeed(std::shared_ptr<ScreenStream> stream, StreamShape shape, StreamRegion region, std::uint32_t fps)
    : stream_(std::move(stream)), shape_(shape), region_(region), fps_(std::max<std::uint32_t>(fps, 1)) {}

std::vector<std::string> ScreenFeed::input_options() const { return picture_stream_input_options(); }

Result<VideoFeeder> ScreenFeed::start(platform::ServerPipe pipe) {
  auto writer = std::make_shared<PacedFifoWriter>();
  // A writer that fails to start returns here, before anything listens on the stream.
  TRY(writer->start(std::move(pipe), screen_fifo_format(shape_.pixels, region_, fps_)));
  // The FIFO is declared to FFmpeg in the stream's own layout: the writer
  // moves the bytes as they are.
  auto hand = [writer, shape = shape_, region = region_](const ScreenPicture& picture) {
    if (std::optional<PacedPicture> cut = region_picture(picture, shape, region)) writer->set_picture(std::move(*cut));
  };
  // Each feed listens on its own: tiles of one display, or displays the
  // desktop mirrors onto one stream, each get every picture.
  const std::uint64_t listening = stream_->listen(std::move(hand));
  // The feeder holds the writer and the stream itself, so it does not need this ScreenFeed to stay
  // alive. The writer is captured by copy because `counts` reads it afterwards; a move would leave
  // it null there.
  return VideoFeeder{.stop =
                         [writer, stream = stream_, listening] {
                           stream->stop_listening(listening);
                           writer->stop();
                         },
                     .counts = writer->counts()};
}

}  // namespace zavo::wayland
