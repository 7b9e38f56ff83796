// The rules of display previews that need no display: which halving of the
// screen picture to read, the size of the slow route's picture, the picture
// that looks black, the kept screen that has idled long enough to let go,
// and the pixel work (2 × 2 halvings, area averaging, turning, RGB).
//
// Screen pictures here are 4 bytes a pixel with 8-bit channels at the byte
// positions `ChannelBytes` names (for X's usual 24-bit visuals: blue, green,
// red, unused). Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/capture/preview_frame.hpp"

namespace zavo {

// Pictures are never asked narrower than this.
inline constexpr std::uint32_t kSmallestPreviewWidth = 16;
// The slow route never makes a picture wider than this.
inline constexpr std::uint32_t kWidestSlowPreview = 1920;
// A kept screen picture unused this long is let go.
inline constexpr std::chrono::seconds kPreviewIdleLimit{30};
// How often the reaper looks.
inline constexpr std::chrono::seconds kPreviewReaperPeriod{10};

// Turns of the screen as the display reports them: 1 none, 2 a quarter
// clockwise, 3 a half, 4 a quarter counter-clockwise; 0 and others none.
// X shows every output upright, so its previews always use 1.
std::uint32_t preview_visible_width(std::uint32_t width, std::uint32_t height, std::uint32_t rotation);

// The number of halvings down to 1 × 1: floor(log2(max(w, h))) + 1, at least 1.
std::uint32_t preview_mip_levels(std::uint32_t width, std::uint32_t height);

// The first level L at which `visible_width` >> L is at most max(max_width,
// 16), and at most `mip_levels` − 1.
std::uint32_t preview_mip_level(std::uint32_t visible_width, std::uint32_t max_width, std::uint32_t mip_levels);

// The size of level L of a w × h picture: max(1, w >> L) × max(1, h >> L).
struct PreviewSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PreviewSize&) const = default;
};
PreviewSize preview_level_size(std::uint32_t width, std::uint32_t height, std::uint32_t level);

// The slow route's picture of a display: width min(max(max_width, 16),
// max(display width, 1), 1920), height max(1, display height × width ÷
// display width) in 64-bit integers.
PreviewSize slow_preview_size(std::uint32_t display_width, std::uint32_t display_height, std::uint32_t max_width);

// Every seventh byte from the first averages below 2; an empty picture too.
bool looks_black(std::span<const std::uint8_t> pixels);

// Whether a kept screen picture last used at `last_used` is idle at `now`:
// 30 whole seconds or more have passed; one used "in the future" is not.
bool preview_entry_idle(std::chrono::steady_clock::time_point last_used, std::chrono::steady_clock::time_point now);

// Where red, green and blue sit in a 4-byte pixel.
struct ChannelBytes {
  std::uint8_t red = 2;
  std::uint8_t green = 1;
  std::uint8_t blue = 0;
  bool operator==(const ChannelBytes&) const = default;
};

// A 4-byte picture; rows `stride` bytes apart.
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// One 2 × 2 box halving of `source` into `target` (resized to
// max(1, w / 2) × max(1, h / 2) × 4 bytes, tightly packed): each byte the
// rounded mean of its four; a side of 1 repeats its single row or column, an
// odd side drops its last.
PixelView halve_pixels(const PixelView& source, std::vector<std::uint8_t>& target);

// One halving as halve_pixels does it, written straight as an RGB frame
// (the same as rgb_frame of halve_pixels' picture, in one pass).
PreviewFrame halve_to_rgb(const PixelView& source, ChannelBytes channels);
// The same into `frame`, whose buffer is reused when large enough.
void halve_to_rgb(const PixelView& source, ChannelBytes channels, PreviewFrame& frame);

// `source` scaled to width × height, each target pixel the mean of the
// source pixels its area covers (at least one), tightly packed.
PixelView area_average(const PixelView& source, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& target);

// The 4-byte picture as an RGB PreviewFrame.
PreviewFrame rgb_frame(const PixelView& source, ChannelBytes channels);

// A picture read back as w × h turned by `rotation`: 2 gives h × w with
// result (x, y) = read (y, h − 1 − x); 3 gives w × h with (w − 1 − x,
// h − 1 − y); 4 gives h × w with (w − 1 − y, x); any other value leaves it.
PreviewFrame rotate_preview(PreviewFrame frame, std::uint32_t rotation);

}  // namespace zavo
