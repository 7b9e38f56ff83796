/*
 * Table tests for the three display helpers, which need no real monitor because the displays are
 * built by hand. Expected values are whole structs compared with `==`, so a change to any field of
 * a canvas, tile or area target shows up. Each table row carries a `what` text that is printed
 * when it fails.
 */
#include "core/capture/display.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

// Position comes before size here, unlike the member order of `Display`. The name follows from the
// id, so "a" is called "Monitor a".
Display display(std::string id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                bool primary = false) {
  return Display{.id = id, .name = "Monitor " + id, .width = w, .height = h, .x = x, .y = y, .primary = primary};
}

// `expected` is written as the tiles first, then the canvas width and height, following the member
// order of `Canvas`.
struct TileCase {
  const char* what;
  std::vector<Display> displays;
  std::optional<std::uint32_t> max_height;
  Canvas expected;
};

// In the row with the 4K display, the other display starts at x = -1920, so the box is 5760 wide
// and t = 4096 / 5760, about 0.711. The 4K tile therefore begins at 1920 x t = 1365.3, made even
// as 1366, and the lower display's y of 500 becomes 356. The portrait row fits unscaled, and its
// top of -420 moves the other tile down to 420.
TEST(TileDisplays, LaysOutTheCanvasAsTheTableSays) {
  const TileCase cases[] = {
      {"one full-HD display", {display("a", 0, 0, 1920, 1080)}, std::nullopt, {{{0, 0, 1920, 1080}}, 1920, 1080}},
      {"two 1440p side by side, scaled by 0.8",
       {display("a", 0, 0, 2560, 1440), display("b", 2560, 0, 2560, 1440)},
       std::nullopt,
       {{{0, 0, 2048, 1152}, {2048, 0, 2048, 1152}}, 4096, 1152}},
      {"three in a row",
       {display("a", 0, 0, 1920, 1080), display("b", 1920, 0, 1920, 1080), display("c", 3840, 0, 1920, 1080)},
       std::nullopt,
       {{{0, 0, 1366, 768}, {1366, 0, 1366, 768}, {2730, 0, 1366, 768}}, 4096, 768}},
      {"a max height of 720", {display("a", 0, 0, 1920, 1080)}, 720, {{{0, 0, 1280, 720}}, 1280, 720}},
      {"a max height above the display does not enlarge",
       {display("a", 0, 0, 1280, 720)},
       1080,
       {{{0, 0, 1280, 720}}, 1280, 720}},
      {"4K with a display to its left, lower down",
       {display("a", 0, 0, 3840, 2160), display("b", -1920, 500, 1920, 1080)},
       std::nullopt,
       {{{1366, 0, 2730, 1536}, {0, 356, 1366, 768}}, 4096, 1536}},
      {"a portrait display reaching above",
       {display("a", 0, 0, 1920, 1080), display("b", 1920, -420, 1080, 1920)},
       std::nullopt,
       {{{0, 420, 1920, 1080}, {1920, 0, 1080, 1920}}, 3000, 1920}},
      {"no displays", {}, std::nullopt, {{}, 2, 2}},
      {"odd sizes become even", {display("a", 0, 0, 1001, 601)}, std::nullopt, {{{0, 0, 1002, 602}}, 1002, 602}},
      {"a display of zero size still gets a 2 x 2 tile",
       {display("a", 0, 0, 0, 0)},
       std::nullopt,
       {{{0, 0, 2, 2}}, 2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tile_displays(c.displays, c.max_height), c.expected) << c.what;
  }
}

TEST(TileDisplays, TilesNeverLeaveTheCanvas) {
  // A tall stack scaled hard: rounding must not push a tile past the edge.
  std::vector<Display> displays;
  // The stack is 7567 high, so t is about 0.285 without a cap. The last tile starts at 1852 and is
  // 308 high, ending exactly at 2160.
  for (int i = 0; i < 7; ++i) displays.push_back(display(std::to_string(i), 0, i * 1081, 1921, 1081));
  // The cap of 144 shrinks the same stack to about 0.019, where one rounding step is a large part
  // of a tile 20 high.
  for (std::optional<std::uint32_t> cap : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{144}}) {
    Canvas canvas = tile_displays(displays, cap);
    EXPECT_EQ(canvas.width % 2, 0u);
    EXPECT_EQ(canvas.height % 2, 0u);
    // Without a cap the canvas limit of 2160 applies.
    EXPECT_LE(canvas.height, cap.value_or(2160));
    for (const Tile& t : canvas.tiles) {
      EXPECT_LE(t.x + t.width, canvas.width);
      EXPECT_LE(t.y + t.height, canvas.height);
      EXPECT_GE(t.width, 2u);
      EXPECT_GE(t.height, 2u);
    }
  }
}

// The primary stands second in the list, so falling back to it can be told apart from falling back
// to the first. The last row leaves it out to reach that final fallback.
TEST(ChooseDisplay, ById_ThenPrimary_ThenFirst) {
  const std::vector<Display> list = {display("x11:DP-1", 0, 0, 1920, 1080),
                                     display("x11:HDMI-1", 1920, 0, 1920, 1080, true),
                                     display("x11:DP-2", 3840, 0, 1920, 1080)};
  struct Case {
    const char* what;
    std::optional<std::string> id;
    std::vector<Display> displays;
    const char* expected;
  } cases[] = {
      {"the id given", "x11:DP-2", list, "x11:DP-2"},
      {"no id: the primary", std::nullopt, list, "x11:HDMI-1"},
      {"an id no longer connected: the primary", "x11:DP-9", list, "x11:HDMI-1"},
      {"ids compare with case", "x11:dp-2", list, "x11:HDMI-1"},
      {"ids are not trimmed", " x11:DP-2", list, "x11:HDMI-1"},
      {"no primary: the first", "x11:DP-9", {list[0], list[2]}, "x11:DP-1"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_display(c.displays, c.id);
    // ASSERT ends the test here, since the next line reads the chosen display.
    ASSERT_TRUE(chosen.has_value()) << c.what;
    EXPECT_EQ(chosen->id, c.expected) << c.what;
  }
}

// An id is passed to show that even a specific request fails on an empty list, the one case where
// there is nothing to fall back to.
TEST(ChooseDisplay, EmptyListFails) {
  auto chosen = choose_display({}, std::string("x11:DP-1"));
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), CoreError::invalid("No display was found to capture."));
  EXPECT_EQ(chosen.error().fmt(), "No display was found to capture.");
}

// The tie rows use an area from x = 1820 to 2020, which covers 100 pixels on each side of the
// border at 1920; swapping the list order swaps the winner. In the thin row the overlaps are 1000
// x 50 = 50000 and 100 x 100 = 10000 pixels. The first wins and is then refused for its height,
// with no second try on the other display.
TEST(AreaOnDisplay, ClipsToTheDisplayWithTheLargestOverlap) {
  const Display left = display("L", 0, 0, 1920, 1080);
  const Display right = display("R", 1920, 0, 1920, 1080);
  const std::vector<Display> both = {left, right};
  struct Case {
    const char* what;
    ScreenRect area;
    std::vector<Display> displays;
    std::optional<AreaTarget> expected;
  } cases[] = {
      {"inside one display", {100, 200, 740, 680}, both, AreaTarget{"Screen area", left, 100, 200, 640, 480}},
      {"equal overlaps: the later display", {1820, 0, 2020, 100}, both,
       AreaTarget{"Screen area", right, 1920, 0, 100, 100}},
      {"equal overlaps, the other order", {1820, 0, 2020, 100}, {right, left},
       AreaTarget{"Screen area", left, 1820, 0, 100, 100}},
      {"larger overlap wins", {1800, 0, 2020, 100}, both, AreaTarget{"Screen area", left, 1800, 0, 120, 100}},
      {"odd overlap rounds down to even", {0, 0, 101, 80}, both, AreaTarget{"Screen area", left, 0, 0, 100, 80}},
      {"clipped at the desktop's edge", {-50, -50, 150, 150}, both, AreaTarget{"Screen area", left, 0, 0, 150, 150}},
      {"too narrow", {0, 0, 63, 500}, both, std::nullopt},
      {"exactly 64 is enough", {0, 0, 64, 64}, both, AreaTarget{"Screen area", left, 0, 0, 64, 64}},
      {"the largest overlap decides even when too thin: 1000 x 50 beats 100 x 100", {0, 1030, 1000, 1180},
       {left, display("B", 0, 1080, 100, 100)}, std::nullopt},
      {"outside every display", {5000, 5000, 5100, 5100}, both, std::nullopt},
      {"an empty rectangle", {100, 100, 100, 300}, both, std::nullopt},
      {"no displays", {0, 0, 100, 100}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(area_on_display("Screen area", c.area, c.displays), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zavo
