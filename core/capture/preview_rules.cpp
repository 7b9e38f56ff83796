/*
 * Does the arithmetic and pixel work behind small display previews and keeps no state between
 * calls. Sizes and halving levels come from plain numbers, while the pixel functions read 4-byte
 * pictures through a PixelView with its own stride and write tightly packed results. halve_pixels
 * and both forms of halve_to_rgb run through halve_each, so they average alike and differ only in
 * how a mean is stored. The views that halve_pixels and area_average return point into the
 * caller's `target`, so they last only until that vector is reallocated or destroyed.
 */
#include "core/capture/preview_rules.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zavo {

std::uint32_t preview_visible_width(std::uint32_t width, std::uint32_t height, std::uint32_t rotation) {
  // A quarter turn either way swaps the sides: a 1080 × 1920 picture with rotation 2 is seen 1920
  // wide.
  return rotation == 2 || rotation == 4 ? height : width;
}

std::uint32_t preview_mip_levels(std::uint32_t width, std::uint32_t height) {
  // The 1 in the list makes a 0 × 0 picture count as one level. For 1920 × 1080 the bit width of
  // 1920 is 11, which is the full size plus ten halvings.
  const std::uint32_t largest = std::max<std::uint32_t>({width, height, 1});
  return static_cast<std::uint32_t>(std::bit_width(largest));
}

std::uint32_t preview_mip_level(std::uint32_t visible_width, std::uint32_t max_width, std::uint32_t mip_levels) {
  const std::uint32_t target = std::max(max_width, kSmallestPreviewWidth);
  // Without the test for 0 the subtraction would wrap to the largest 32-bit number and lift the
  // limit on the level.
  const std::uint32_t last = mip_levels == 0 ? 0 : mip_levels - 1;
  // For 1920 wide, a maximum of 480 and 11 levels, 1920 and 960 are too wide and 480 is not, so
  // level 2 is chosen. The bound of 32 in the loop keeps the shift defined.
  std::uint32_t level = 0;
  while (level < last && level < 32 && (visible_width >> level) > target) ++level;
  return level;
}

PreviewSize preview_level_size(std::uint32_t width, std::uint32_t height, std::uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined, and every side would have reached 1 by
  // then anyway.
  if (level >= 32) return {1, 1};
  return {std::max<std::uint32_t>(1, width >> level), std::max<std::uint32_t>(1, height >> level)};
}

PreviewSize slow_preview_size(std::uint32_t display_width, std::uint32_t display_height, std::uint32_t max_width) {
  const std::uint32_t dw = std::max<std::uint32_t>(display_width, 1);
  const std::uint32_t dh = std::max<std::uint32_t>(display_height, 1);
  const std::uint32_t width = std::min({std::max(max_width, kSmallestPreviewWidth), dw, kWidestSlowPreview});
  // Multiplying before dividing keeps the precision: 1080 * 640 / 1920 = 360. As `width` is at
  // most `dw`, the result is at most `dh` and fits the 32-bit cast.
  const std::uint64_t height = std::max<std::uint64_t>(1, std::uint64_t{dh} * width / dw);
  return {width, static_cast<std::uint32_t>(height)};
}

bool looks_black(std::span<const std::uint8_t> pixels) {
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  // Seven shares no factor with 3 or 4, so the samples move through all channels of a pixel
  // instead of staying on one.
  for (std::size_t i = 0; i < pixels.size(); i += 7) {
    sum += pixels[i];
    ++count;
  }
  // Compares the mean with 2 without dividing. The count needs its own test, since 0 < 0 would
  // call an empty picture not black.
  return sum < 2 * count || count == 0;
}

bool preview_entry_idle(std::chrono::steady_clock::time_point last_used, std::chrono::steady_clock::time_point now) {
  if (last_used > now) return false;
  // The cast drops fractions, so 29.9 seconds count as 29 and the entry is not idle yet.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last_used) >= kPreviewIdleLimit;
}

namespace {

// The rounded byte-wise mean of the 2 × 2 pixels at `top` and `bottom`
// (two pixels each), as four bytes in memory order. The channels are summed
// in 16-bit lanes of 64-bit words, two channels of both pixels at a time.
inline std::uint32_t box_mean(const std::uint8_t* top, const std::uint8_t* bottom) {
  std::uint64_t t = 0;
  std::uint64_t b = 0;
  // Each load takes two neighbouring pixels, so both rows must have 8 readable bytes; memcpy
  // allows any alignment.
  std::memcpy(&t, top, 8);
  std::memcpy(&b, bottom, 8);
  constexpr std::uint64_t kLanes = 0x00FF00FF00FF00FFull;
  // Two bytes add up to at most 510 in a lane, and four to 1020 once the halves are joined, so no
  // lane carries into its neighbour.
  const std::uint64_t even = (t & kLanes) + (b & kLanes);
  const std::uint64_t odd = ((t >> 8) & kLanes) + ((b >> 8) & kLanes);
  // Both pixels' sums side by side: add the upper half onto the lower.
  const std::uint32_t even_sum = static_cast<std::uint32_t>(even) + static_cast<std::uint32_t>(even >> 32);
  const std::uint32_t odd_sum = static_cast<std::uint32_t>(odd) + static_cast<std::uint32_t>(odd >> 32);
  // Adding 2 per lane rounds the division by four: 10, 20, 30 and 41 sum to 101, and 103 >> 2 is
  // 25. The shift also pushes low bits of the upper lane into the lower one, and the mask removes
  // them.
  const std::uint32_t even_mean = ((even_sum + 0x00020002u) >> 2) & 0x00FF00FFu;
  const std::uint32_t odd_mean = ((odd_sum + 0x00020002u) >> 2) & 0x00FF00FFu;
  return even_mean | (odd_mean << 8);
}

// The 2 × 2 halving of `source`, each output pixel handed to `put(x, y, at)`
// with `at` the mean of its four, byte by byte.
template <class Put>
void halve_each(const PixelView& source, std::uint32_t w, std::uint32_t h, Put put) {
  // A step of 0 makes a single column its own neighbour, so its value counts twice and the mean
  // stays right. The row step does the same for a single row.
  const std::size_t column_step = source.width > 1 ? 4 : 0;
  const std::size_t row_step = source.height > 1 ? source.stride : 0;
  // `w` and `h` must be the halved sides, at least 1, or the reads run past the source. A width of
  // 5 gives 2 outputs from columns 0 to 3, and column 4 is dropped.
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* top = source.data + std::size_t{y} * (source.height > 1 ? 2 : 1) * source.stride;
    const std::uint8_t* bottom = top + row_step;
    // box_mean reads two whole pixels from each row, so a one-column picture has to take the loop
    // below.
    if (std::endian::native == std::endian::little && column_step == 4) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t mean = box_mean(top + std::size_t{x} * 8, bottom + std::size_t{x} * 8);
        std::uint8_t bytes[4];
        std::memcpy(bytes, &mean, 4);
        put(x, y, bytes);
      }
      continue;
    }
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* a = top + std::size_t{x} * 2 * column_step;
      const std::uint8_t* b = bottom + std::size_t{x} * 2 * column_step;
      std::uint8_t mean[4];
      for (std::size_t c = 0; c < 4; ++c)
        mean[c] = static_cast<std::uint8_t>((a[c] + a[c + column_step] + b[c] + b[c + column_step] + 2) >> 2);
      put(x, y, mean);
    }
  }
}

}  // namespace

PixelView halve_pixels(const PixelView& source, std::vector<std::uint8_t>& target) {
  const std::uint32_t w = std::max<std::uint32_t>(1, source.width / 2);
  const std::uint32_t h = std::max<std::uint32_t>(1, source.height / 2);
  // `source` must not point into `target`, as resizing may free the old buffer. The output pointer
  // is taken only afterwards for the same reason.
  target.resize(std::size_t{w} * h * 4);
  std::uint8_t* out = target.data();
  halve_each(source, w, h, [out, w](std::uint32_t x, std::uint32_t y, const std::uint8_t* mean) {
    std::uint8_t* to = out + (std::size_t{y} * w + x) * 4;
    to[0] = mean[0];
    to[1] = mean[1];
    to[2] = mean[2];
    to[3] = mean[3];
  });
  return PixelView{target.data(), w, h, std::size_t{w} * 4};
}

PreviewFrame halve_to_rgb(const PixelView& source, ChannelBytes channels) {
  PreviewFrame frame;
  halve_to_rgb(source, channels, frame);
  return frame;
}

void halve_to_rgb(const PixelView& source, ChannelBytes channels, PreviewFrame& frame) {
  frame.width = std::max<std::uint32_t>(1, source.width / 2);
  frame.height = std::max<std::uint32_t>(1, source.height / 2);
  frame.pixels.resize(std::size_t{frame.width} * frame.height * 3);
  std::uint8_t* out = frame.pixels.data();
  const std::uint32_t w = frame.width;
  halve_each(source, frame.width, frame.height,
             [out, w, channels](std::uint32_t x, std::uint32_t y, const std::uint8_t* mean) {
               std::uint8_t* to = out + (std::size_t{y} * w + x) * 3;
               // The mean keeps the source's byte order, so each of the channel positions must be
               // 0 to 3.
               to[0] = mean[channels.red];
               to[1] = mean[channels.green];
               to[2] = mean[channels.blue];
             });
}

PixelView area_average(const PixelView& source, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& target) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  // The zero fill is what an empty source returns: a black picture of the requested size.
  target.assign(std::size_t{width} * height * 4, 0);
  if (source.width == 0 || source.height == 0) return PixelView{target.data(), width, height, std::size_t{width} * 4};
  // The source columns of each target column: [first, end), at least one.
  std::vector<std::uint32_t> column_start(width + 1);
  // The extra entry closes the last column. Ten columns into three give starts 0, 3, 6 and 10, so
  // spans of 3, 3 and 4 with no gap or overlap.
  for (std::uint32_t x = 0; x <= width; ++x)
    column_start[x] = static_cast<std::uint32_t>(std::uint64_t{x} * source.width / width);
  std::vector<std::uint64_t> sums(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto first_row = static_cast<std::uint32_t>(std::uint64_t{y} * source.height / height);
    auto end_row = static_cast<std::uint32_t>(std::uint64_t{y + 1} * source.height / height);
    // When enlarging, a span can come out empty: 2 rows into 4 give the first target row 0 to 0,
    // which is widened to take row 0.
    end_row = std::min(std::max(end_row, first_row + 1), source.height);
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t row = first_row; row < end_row; ++row) {
      const std::uint8_t* line = source.data + std::size_t{row} * source.stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t begin = column_start[x];
        const std::uint32_t end = std::min(std::max(column_start[x + 1], begin + 1), source.width);
        std::uint64_t* sum = &sums[std::size_t{x} * 4];
        for (std::uint32_t sx = begin; sx < end; ++sx) {
          const std::uint8_t* p = line + std::size_t{sx} * 4;
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
    }
    std::uint8_t* out = target.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t begin = column_start[x];
      const std::uint32_t end = std::min(std::max(column_start[x + 1], begin + 1), source.width);
      // Both spans hold at least one pixel, so the count is never 0. Adding half of it before the
      // division rounds to nearest.
      const std::uint64_t count = std::uint64_t{end - begin} * (end_row - first_row);
      for (std::size_t c = 0; c < 4; ++c)
        out[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>((sums[std::size_t{x} * 4 + c] + count / 2) / count);
    }
  }
  return PixelView{target.data(), width, height, std::size_t{width} * 4};
}

PreviewFrame rgb_frame(const PixelView& source, ChannelBytes channels) {
  PreviewFrame frame;
  frame.width = source.width;
  frame.height = source.height;
  frame.pixels.resize(std::size_t{source.width} * source.height * 3);
  std::uint8_t* out = frame.pixels.data();
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* line = source.data + std::size_t{y} * source.stride;
    // `out` runs on across rows because the frame is packed, while each source row starts from the
    // stride and so skips padding.
    for (std::uint32_t x = 0; x < source.width; ++x, out += 3) {
      const std::uint8_t* p = line + std::size_t{x} * 4;
      out[0] = p[channels.red];
      out[1] = p[channels.green];
      out[2] = p[channels.blue];
    }
  }
  return frame;
}

PreviewFrame rotate_preview(PreviewFrame frame, std::uint32_t rotation) {
  if (rotation != 2 && rotation != 3 && rotation != 4) return frame;
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  PreviewFrame out;
  out.width = rotation == 3 ? w : h;
  out.height = rotation == 3 ? h : w;
  out.pixels.resize(frame.pixels.size());
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = 0;
      std::uint32_t sy = 0;
      // The loop walks the output and looks up where each pixel came from. For a 3 × 2 picture,
      // output (0, 0) reads (0, 1), the bottom left corner, which a clockwise turn brings to the
      // top left.
      if (rotation == 2) {
        sx = y;
        sy = h - 1 - x;
      } else if (rotation == 3) {
        sx = w - 1 - x;
        sy = h - 1 - y;
      } else {
        // The opposite turn starts from the top right corner: output (0, 0) reads (w - 1, 0).
        sx = w - 1 - y;
        sy = x;
      }
      const std::uint8_t* from = &frame.pixels[(std::size_t{sy} * w + sx) * 3];
      std::uint8_t* to = &out.pixels[(std::size_t{y} * out.width + x) * 3];
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
    }
  }
  return out;
}

}  // namespace zavo
