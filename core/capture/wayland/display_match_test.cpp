/*
 * Tests both functions of the matching with tables of plain rectangles. One table gives streams
 * and displays and expects a stream index for each display; the other gives an area and a stream
 * size and expects the region in stream pixels. Each row's text is printed when it fails.
 */
#include "core/capture/wayland/display_match.hpp"

#include <gtest/gtest.h>

namespace zavo::wayland {
namespace {

// The id serves as the name too, as the matching goes by rectangle alone.
Display display(std::string id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return Display{.id = id, .name = id, .width = w, .height = h, .x = x, .y = y, .primary = false};
}

using Matches = std::vector<std::optional<std::size_t>>;

TEST(DisplayMatch, PlacesEachStreamOnItsDisplay) {
  struct Case {
    const char* what;
    std::vector<StreamPlace> streams;
    std::vector<Display> displays;
    Matches expected;
  };
  // Both have one size, so only the position can tell them apart.
  const std::vector<Display> two = {display("x11:A", 0, 0, 1920, 1080), display("x11:B", 1920, 0, 1920, 1080)};
  // Expected values are stream indexes in display order. In the 1.5 case the first stream, at x
  // 1280, belongs to the second display, which gives {1, 0}. In the case without a single factor,
  // the 640x480 stream fits nowhere, and the last pass still keeps stream 0.
  const Case cases[] = {
      {"exact, one display", {{0, 0, 1920, 1080}}, {display("x11:A", 0, 0, 1920, 1080)}, {0}},
      {"exact, the streams in another order", {{1920, 0, 1920, 1080}, {0, 0, 1920, 1080}}, two, {1, 0}},
      {"one of two shared", {{1920, 0, 1920, 1080}}, two, {std::nullopt, 0}},
      {"X11 sizes twice the portal's", {{0, 0, 960, 540}, {960, 0, 960, 540}}, two, {0, 1}},
      {"X11 sizes 1.5 times the portal's",
       {{1280, 0, 1280, 720}, {0, 0, 1280, 720}},
       two,
       {1, 0}},
      {"mirrored displays share one stream",
       {{0, 0, 1920, 1080}},
       {display("x11:A", 0, 0, 1920, 1080), display("x11:B", 0, 0, 1920, 1080)},
       {0, 0}},
      {"a stream of no display's rectangle", {{100, 0, 800, 600}}, two, {std::nullopt, std::nullopt}},
      {"no single factor: the exact match stands",
       {{0, 0, 1920, 1080}, {960, 0, 640, 480}},
       two,
       {0, std::nullopt}},
      {"an empty stream list", {}, two, {std::nullopt, std::nullopt}},
      {"a stream of size zero", {{0, 0, 0, 0}}, two, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(match_streams(c.streams, c.displays), c.expected) << c.what;
}

TEST(DisplayMatch, CutsAnAreaInStreamPixelsWithEvenSides) {
  struct Case {
    const char* what;
    AreaTarget area;
    Display display;
    std::uint32_t stream_w, stream_h;
    StreamRegion expected;
  };
  const Display a = display("x11:A", 0, 0, 1920, 1080);
  const Display b = display("x11:B", 1920, 0, 1920, 1080);
  // Takes x and y in desktop coordinates, so an area 100 pixels into the second display is given
  // as 2020.
  const auto area = [](const Display& d, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    return AreaTarget{.label = "area", .display = d, .x = x, .y = y, .width = w, .height = h};
  };
  // At half size 642x482 becomes 321x241 and then 320x240. At the far corner x is 1800 * 1900 /
  // 1920 = 1781 after cutting and the width 118; the height 80 * 1050 / 1080 is cut to 77, then
  // made even as 76.
  const Case cases[] = {
      {"same pixels", area(a, 100, 50, 640, 480), a, 1920, 1080, {100, 50, 640, 480}},
      {"on the second display", area(b, 2020, 50, 640, 480), b, 1920, 1080, {100, 50, 640, 480}},
      {"a stream of 1.5 times the pixels", area(a, 100, 50, 642, 482), a, 2880, 1620, {150, 75, 962, 722}},
      {"a stream of half the pixels", area(a, 100, 50, 642, 482), a, 960, 540, {50, 25, 320, 240}},
      {"the whole display", area(a, 0, 0, 1920, 1080), a, 1920, 1080, {0, 0, 1920, 1080}},
      {"an uneven factor at the far corner", area(a, 1800, 1000, 120, 80), a, 1900, 1050, {1781, 972, 118, 76}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(area_in_stream(c.area, c.display, c.stream_w, c.stream_h), c.expected) << c.what;
}

}  // namespace
}  // namespace zavo::wayland
