/*
 * Maps a stream's pixel layout to its SPA number and FFmpeg name, judges whether a chunk holds a
 * picture, and packs a picture or a part of it into tight rows. One table serves the lookups in
 * both directions, and the copy checks every bound before it writes a byte.
 */
#include "core/capture/wayland/stream_format.hpp"

#include <spa/buffer/buffer.h>
#include <spa/param/video/raw.h>

#include <array>
#include <cstring>
#include <utility>

namespace zavo::wayland {
namespace {

struct FormatRow {
  StreamPixels pixels;
  std::uint32_t spa;
  std::string_view pix_fmt;
};

// Rows must stand in the order of the StreamPixels enumerators, because row_of takes the
// enumerator's value as the index.
constexpr std::array<FormatRow, 4> kFormats{{
    {StreamPixels::BGRx, SPA_VIDEO_FORMAT_BGRx, "bgr0"},
    {StreamPixels::RGBx, SPA_VIDEO_FORMAT_RGBx, "rgb0"},
    {StreamPixels::BGRA, SPA_VIDEO_FORMAT_BGRA, "bgra"},
    {StreamPixels::RGBA, SPA_VIDEO_FORMAT_RGBA, "rgba"},
}};

const FormatRow& row_of(StreamPixels pixels) { return kFormats[static_cast<std::size_t>(std::to_underlying(pixels))]; }

}  // namespace

std::optional<StreamPixels> stream_pixels_of(std::uint32_t spa_video_format) {
  for (const FormatRow& row : kFormats)
    if (row.spa == spa_video_format) return row.pixels;
  return std::nullopt;
}

std::uint32_t spa_format_of(StreamPixels pixels) { return row_of(pixels).spa; }

std::string_view ffmpeg_pix_fmt(StreamPixels pixels) { return row_of(pixels).pix_fmt; }

bool chunk_holds_picture(std::uint32_t chunk_size, std::int32_t chunk_flags) {
  return chunk_size != 0 && (chunk_flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
}

bool copy_region(std::span<const std::byte> source, std::size_t stride, const StreamRegion& region,
                 std::span<std::byte> target) {
  const std::size_t row_bytes = static_cast<std::size_t>(region.width) * 4;
  if (target.size() != packed_size(region)) return false;
  // An empty region ends here, before height - 1 below could wrap round at height 0.
  if (target.empty()) return true;
  const std::size_t left = static_cast<std::size_t>(region.x) * 4;
  if (stride < left + row_bytes) return false;
  const std::size_t first = static_cast<std::size_t>(region.y) * stride + left;
  // The last row counts without its padding: 16x8 at stride 80 needs 7 * 80 + 64 = 624 bytes, not
  // 640.
  const std::size_t last_end = first + (static_cast<std::size_t>(region.height) - 1) * stride + row_bytes;
  if (last_end > source.size()) return false;
  // The stride check above leaves only left == 0 here, so the rows lie back to back.
  if (stride == row_bytes) {
    std::memcpy(target.data(), source.data() + first, target.size());
    return true;
  }
  for (std::uint32_t row = 0; row < region.height; ++row)
    std::memcpy(target.data() + static_cast<std::size_t>(row) * row_bytes, source.data() + first + row * stride,
                row_bytes);
  return true;
}

}  // namespace zavo::wayland
