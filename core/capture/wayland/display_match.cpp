/*
 * Compares stream and display rectangles in whole numbers, and maps an area of a display into its
 * stream's pixels. match_streams first wants all streams placed exactly, then all placed under one
 * factor taken from the first stream's width, and at last settles for the exact matches there are.
 * Both all-or-nothing passes go through place_all, and shows is the one test of equality
 * throughout.
 */
#include "core/capture/wayland/display_match.hpp"

#include <algorithm>

namespace zavo::wayland {
namespace {

// A scale factor num / den from stream units to display pixels.
struct Scale {
  // Kept as a fraction so that a factor such as 1.5 is compared without rounding.
  std::int64_t num = 1;
  std::int64_t den = 1;
};

bool shows(const StreamPlace& s, const Display& d, Scale k) {
  if (s.width == 0 || s.height == 0) return false;
  // Both sides are multiplied instead of divided. With k = 1920 / 1280, a stream at x 1280 fits a
  // display at x 1920, since 1280 * 1920 equals 1920 * 1280.
  return static_cast<std::int64_t>(s.x) * k.num == static_cast<std::int64_t>(d.x) * k.den &&
         static_cast<std::int64_t>(s.y) * k.num == static_cast<std::int64_t>(d.y) * k.den &&
         static_cast<std::int64_t>(s.width) * k.num == static_cast<std::int64_t>(d.width) * k.den &&
         static_cast<std::int64_t>(s.height) * k.num == static_cast<std::int64_t>(d.height) * k.den;
}

// Under `k`, the stream of each display; none when some stream shows no
// display.
std::optional<std::vector<std::optional<std::size_t>>> place_all(const std::vector<StreamPlace>& streams,
                                                                 const std::vector<Display>& displays, Scale k) {
  std::vector<std::optional<std::size_t>> out(displays.size());
  for (std::size_t s = 0; s < streams.size(); ++s) {
    bool placed = false;
    for (std::size_t d = 0; d < displays.size(); ++d) {
      if (!shows(streams[s], displays[d], k)) continue;
      // The first stream to fit a display keeps it, while a later one on the same rectangle still
      // counts as placed. The loop goes on after a hit so that mirrored displays all get the
      // stream.
      if (!out[d]) out[d] = s;
      placed = true;
    }
    if (!placed) return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::size_t>> match_streams(const std::vector<StreamPlace>& streams,
                                                      const std::vector<Display>& displays) {
  // With no streams this succeeds at once and gives each display none.
  if (auto exact = place_all(streams, displays, Scale{})) return *exact;
  // The factor is the one that puts the first stream onto some display.
  if (!streams.empty() && streams.front().width != 0) {
    for (const Display& d : displays) {
      // Only the width sets the factor; shows then checks position and height under it. The first
      // display whose factor places all streams decides.
      const Scale k{static_cast<std::int64_t>(d.width), static_cast<std::int64_t>(streams.front().width)};
      if (auto scaled = place_all(streams, displays, k)) return *scaled;
    }
  }
  std::vector<std::optional<std::size_t>> out(displays.size());
  for (std::size_t d = 0; d < displays.size(); ++d) {
    // Here a stream that fits nothing no longer spoils the others.
    for (std::size_t s = 0; s < streams.size() && !out[d]; ++s)
      if (shows(streams[s], displays[d], Scale{})) out[d] = s;
  }
  return out;
}

StreamRegion area_in_stream(const AreaTarget& area, const Display& display, std::uint32_t stream_width,
                            std::uint32_t stream_height) {
  const auto scaled = [](std::int64_t v, std::uint32_t pixels, std::uint32_t of) -> std::int64_t {
    // Multiplied before dividing, in 64 bits, so that only the final result is cut to a whole
    // pixel.
    return of == 0 ? 0 : v * static_cast<std::int64_t>(pixels) / static_cast<std::int64_t>(of);
  };
  // 75 becomes 74, and 1 or less becomes 2.
  const auto even = [](std::int64_t v) { return std::max<std::int64_t>(2, v - v % 2); };
  // The area is in desktop coordinates, so the display's origin comes off first: 2020 on a display
  // at 1920 is 100.
  std::int64_t x = std::clamp<std::int64_t>(scaled(area.x - display.x, stream_width, display.width), 0, stream_width);
  std::int64_t y =
      std::clamp<std::int64_t>(scaled(area.y - display.y, stream_height, display.height), 0, stream_height);
  std::int64_t w = even(scaled(area.width, stream_width, display.width));
  std::int64_t h = even(scaled(area.height, stream_height, display.height));
  // Kept inside the picture: shrunk at the far edge, moved in when the
  // picture is too small for even the smallest side.
  w = std::min<std::int64_t>(w, std::max<std::int64_t>(2, (stream_width - x) - (stream_width - x) % 2));
  h = std::min<std::int64_t>(h, std::max<std::int64_t>(2, (stream_height - y) - (stream_height - y) % 2));
  // An x clamped to 1920 in a picture 1920 wide leaves a width of 2, and x moves back to 1918.
  x = std::max<std::int64_t>(0, std::min<std::int64_t>(x, static_cast<std::int64_t>(stream_width) - w));
  y = std::max<std::int64_t>(0, std::min<std::int64_t>(y, static_cast<std::int64_t>(stream_height) - h));
  return StreamRegion{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(w),
                      static_cast<std::uint32_t>(h)};
}

}  // namespace zavo::wayland
