/*
 * Scales a picture to the largest size that fits the target with its aspect kept, and centres it.
 * copy_frame_fit checks both buffers before it touches a pixel, takes the place from fit_geometry
 * and sends the pixels through copy_row, which also handles the byte order. Equal sizes skip the
 * scaling and go row by row.
 */
#include "core/capture/frame_fit.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zavo {

FitGeometry fit_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t target_w, std::uint32_t target_h) {
  // An empty size gives an all-zero geometry and keeps the divisions below from dividing by zero.
  if (w == 0 || h == 0 || target_w == 0 || target_h == 0) return {};
  FitGeometry g;
  // Compares the aspects by cross products, in 64 bits because a product of two 32-bit sizes can
  // overflow. For 1000x1000 into 1920x1080, 1,080,000 < 1,920,000, so the height fills the target,
  // the width becomes 1080 and x is (1920 - 1080) / 2 = 420.
  if (std::uint64_t{w} * target_h < std::uint64_t{target_w} * h) {
    g.height = target_h;
    // A very thin picture would round to nothing: 1x5000 into 100x100 gives 100 / 5000 = 0, raised
    // to 1.
    g.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{w} * target_h / h));
  } else {
    g.width = target_w;
    g.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{target_w} * h / w));
  }
  g.x = (target_w - g.width) / 2;
  g.y = (target_h - g.height) / 2;
  return g;
}

namespace {

void copy_row(std::byte* out, const std::byte* in, std::size_t pixels, bool swap_red_blue) {
  if (!swap_red_blue) {
    std::memcpy(out, in, pixels * 4);
    return;
  }
  for (std::size_t x = 0; x < pixels; ++x) {
    out[x * 4 + 0] = in[x * 4 + 2];
    out[x * 4 + 1] = in[x * 4 + 1];
    out[x * 4 + 2] = in[x * 4 + 0];
    out[x * 4 + 3] = in[x * 4 + 3];
  }
}

}  // namespace

void copy_frame_fit(std::span<const std::byte> source, std::uint32_t w, std::uint32_t h, std::size_t source_stride,
                    std::span<std::byte> target, std::uint32_t target_w, std::uint32_t target_h, bool swap_red_blue) {
  const std::size_t target_stride = std::size_t{target_w} * 4;
  if (target.size() < target_stride * target_h) return;
  // The last row needs only its pixels, not the padding after them, so the size asked for is h - 1
  // strides plus one packed row.
  if (w == 0 || h == 0 || source_stride < std::size_t{w} * 4 ||
      source.size() < source_stride * (h - 1) + std::size_t{w} * 4) {
    std::memset(target.data(), 0, target_stride * target_h);
    return;
  }
  if (w == target_w && h == target_h) {
    for (std::uint32_t y = 0; y < h; ++y)
      copy_row(target.data() + y * target_stride, source.data() + y * source_stride, w, swap_red_blue);
    return;
  }
  std::memset(target.data(), 0, target_stride * target_h);
  const FitGeometry g = fit_geometry(w, h, target_w, target_h);
  // Byte offsets of the source columns, worked out once and used for every row. Two columns
  // widened to four give 0, 0, 4, 4.
  std::vector<std::size_t> columns(g.width);
  for (std::uint32_t x = 0; x < g.width; ++x)
    columns[x] = std::size_t{std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{x} * w / g.width), w - 1)} * 4;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const std::uint32_t sy = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{y} * h / g.height), h - 1);
    const std::byte* row = source.data() + sy * source_stride;
    std::byte* out = target.data() + (g.y + y) * target_stride + std::size_t{g.x} * 4;
    for (std::uint32_t x = 0; x < g.width; ++x) copy_row(out + std::size_t{x} * 4, row + columns[x], 1, swap_red_blue);
  }
}

}  // namespace zavo
