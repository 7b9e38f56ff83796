// The pictures of a screen-cast stream: which pixel layouts the consumer
// takes, the name FFmpeg's raw-video input gives each, whether a buffer's
// chunk holds a picture, and the one copy of a picture (or a part of it) out
// of a mapped buffer into tightly packed rows.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zavo::wayland {

// The four 4-byte layouts a stream may be negotiated with, in the order the
// consumer offers them.
enum class StreamPixels { BGRx, RGBx, BGRA, RGBA };

// The layout of a SPA video format number (spa/param/video/raw.h); none for
// every other format.
std::optional<StreamPixels> stream_pixels_of(std::uint32_t spa_video_format);
// The SPA video format number of a layout.
std::uint32_t spa_format_of(StreamPixels pixels);
// FFmpeg's `-pix_fmt` for the layout: "bgr0", "rgb0", "bgra" or "rgba".
std::string_view ffmpeg_pix_fmt(StreamPixels pixels);

// A chunk flagged corrupted, or of size 0, holds no picture.
bool chunk_holds_picture(std::uint32_t chunk_size, std::int32_t chunk_flags);

// A rectangle inside a stream's picture, in stream pixels.
struct StreamRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StreamRegion&) const = default;
};

// The bytes of `region`'s picture, tightly packed (width × 4 a row).
inline std::size_t packed_size(const StreamRegion& region) {
  return static_cast<std::size_t>(region.width) * region.height * 4;
}

// Copies `region` out of `source` (rows `stride` bytes apart, the picture
// starting at byte 0) into `target`, rows width × 4 apart: one copy, a single
// block when the rows already lie back to back. False, and `target`
// untouched, when the source is too short for the region or the target is not
// packed_size(region) long.
bool copy_region(std::span<const std::byte> source, std::size_t stride, const StreamRegion& region,
                 std::span<std::byte> target);

}  // namespace zavo::wayland
