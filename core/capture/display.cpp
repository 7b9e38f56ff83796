/*
 * Picks one display from a list, clips a desktop rectangle to a single display, and lays several
 * displays out on one scaled canvas. Positions and sizes are added and subtracted in 64 bits and
 * narrowed only after clipping or clamping. For the canvas, the bounding box fixes one scale
 * factor, and the canvas and every tile then go through the same even rounding. That rounding is
 * done per value, so the tiles are clamped to the canvas afterwards.
 */
#include "core/capture/display.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zavo {

Result<Display> choose_display(std::vector<Display> displays, const std::optional<std::string>& id) {
  if (displays.empty()) return fail(CoreError::invalid("No display was found to capture."));
  if (id) {
    auto it = std::find_if(displays.begin(), displays.end(), [&](const Display& d) { return d.id == *id; });
    // The list was taken by value, so the match can be moved out. An unmatched id falls through to
    // the primary.
    if (it != displays.end()) return std::move(*it);
  }
  auto primary = std::find_if(displays.begin(), displays.end(), [](const Display& d) { return d.primary; });
  if (primary != displays.end()) return std::move(*primary);
  return std::move(displays.front());
}

std::optional<AreaTarget> area_on_display(const std::string& label, const ScreenRect& area,
                                          const std::vector<Display>& displays) {
  // Edges in 64 bits: x + width of a display may not fit 32.
  struct Overlap {
    const Display* display;
    std::int64_t left, top, right, bottom;
    // Needs `right > left` and `bottom > top`, which the loop checks before building one. Each
    // side is below 2^32, so the product fits unsigned 64 bits but might not fit signed.
    std::uint64_t size() const {
      return static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top);
    }
  };
  std::optional<Overlap> best;
  for (const Display& d : displays) {
    const std::int64_t left = std::max<std::int64_t>(area.left, d.x);
    const std::int64_t right = std::min<std::int64_t>(area.right, std::int64_t{d.x} + d.width);
    const std::int64_t top = std::max<std::int64_t>(area.top, d.y);
    const std::int64_t bottom = std::min<std::int64_t>(area.bottom, std::int64_t{d.y} + d.height);
    if (left >= right || top >= bottom) continue;
    Overlap overlap{&d, left, top, right, bottom};
    // `>=` rather than `>` lets a later display win a tie.
    if (!best || overlap.size() >= best->size()) best = overlap;
  }
  if (!best) return std::nullopt;
  const std::int64_t width = best->right - best->left;
  const std::int64_t height = best->bottom - best->top;
  // Tested before the rounding below, which cannot undercut the limit because 64 is even: 65
  // becomes 64.
  if (width < 64 || height < 64) return std::nullopt;
  return AreaTarget{
      .label = label,
      .display = *best->display,
      .x = static_cast<std::int32_t>(best->left),
      .y = static_cast<std::int32_t>(best->top),
      .width = static_cast<std::uint32_t>(width & ~std::int64_t{1}),
      .height = static_cast<std::uint32_t>(height & ~std::int64_t{1}),
  };
}

namespace {

constexpr std::uint64_t kMaxCanvasWidth = 4096;
constexpr std::uint64_t kMaxCanvasHeight = 2160;

// A length scaled by t and made even: 2 × round(L × t / 2), rounding half
// away from zero, the half clamped to the unsigned 32-bit range.
std::uint64_t scaled_even(std::int64_t length, double t) {
  // With t = 1, a length of 1001 gives 500.5, rounds to 501 and returns 1002.
  double half = std::round(static_cast<double>(length) * t / 2.0);
  half = std::clamp(half, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return 2 * static_cast<std::uint64_t>(half);
}

}  // namespace

Canvas tile_displays(const std::vector<Display>& displays, std::optional<std::uint32_t> max_height) {
  // With no displays this 1 x 1 box stays and becomes 2 x 2 below.
  std::int64_t left = 0, top = 0, right = 1, bottom = 1;
  if (!displays.empty()) {
    left = top = std::numeric_limits<std::int64_t>::max();
    right = bottom = std::numeric_limits<std::int64_t>::min();
    for (const Display& d : displays) {
      left = std::min<std::int64_t>(left, d.x);
      top = std::min<std::int64_t>(top, d.y);
      right = std::max<std::int64_t>(right, std::int64_t{d.x} + d.width);
      bottom = std::max<std::int64_t>(bottom, std::int64_t{d.y} + d.height);
    }
  }
  std::int64_t box_width = right - left;
  std::int64_t box_height = bottom - top;
  // Also keeps the divisions below away from zero when every display has zero size.
  if (box_width < 3) box_width = 2;
  if (box_height < 3) box_height = 2;

  // Two 2560 x 1440 displays side by side make a 5120 x 1440 box: 2160 / 1440 = 1.5, 4096 / 5120 =
  // 0.8, so t = 0.8.
  double t = std::min({static_cast<double>(kMaxCanvasHeight) / static_cast<double>(box_height),
                       static_cast<double>(kMaxCanvasWidth) / static_cast<double>(box_width), 1.0});
  if (max_height) t = std::min(t, static_cast<double>(*max_height) / static_cast<double>(box_height));

  Canvas canvas;
  std::uint64_t width = scaled_even(box_width, t);
  std::uint64_t height = scaled_even(box_height, t);
  canvas.width = static_cast<std::uint32_t>(std::min(width == 0 ? 2 : width, kMaxCanvasWidth));
  canvas.height = static_cast<std::uint32_t>(std::min(height == 0 ? 2 : height, kMaxCanvasHeight));

  canvas.tiles.reserve(displays.size());
  for (const Display& d : displays) {
    Tile tile;
    // Stopping 2 short of the edge leaves room for the smallest tile.
    tile.x = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled_even(d.x - left, t), canvas.width - 2));
    tile.y = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled_even(d.y - top, t), canvas.height - 2));
    std::uint64_t w = scaled_even(d.width, t);
    std::uint64_t h = scaled_even(d.height, t);
    // Position and size round separately, so neighbours may overlap by a little. Three 1920-wide
    // displays scale to 1366 each at x = 0, 1366 and 2730, and the second ends at 2732. What
    // remains to the edge is even and at least 2, so the clamp keeps both rules.
    tile.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(w == 0 ? 2 : w, canvas.width - tile.x));
    tile.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(h == 0 ? 2 : h, canvas.height - tile.y));
    canvas.tiles.push_back(tile);
  }
  return canvas;
}

}  // namespace zavo
