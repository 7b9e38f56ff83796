/*
 * Tests the naming, the socket path and the connection failures without a running compositor.
 * Displays and outputs are built by hand and passed to named_by_compositor, so the expected names
 * follow from rectangles and texts alone. The failure test uses paths at which no connection can
 * be made.
 */
#include "core/capture/wayland/compositor_outputs.hpp"

#include <gtest/gtest.h>

namespace zavo::wayland {
namespace {

// The name starts as the RandR output's and the id adds "x11:" to it, so a display that was not
// renamed is easy to tell in the expected lists.
Display xwayland(int n, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  const std::string output = "XWAYLAND" + std::to_string(n);
  return Display{.id = "x11:" + output, .name = output, .width = w, .height = h, .x = x, .y = y, .primary = n == 0};
}

std::vector<std::string> names(const std::vector<Display>& displays) {
  std::vector<std::string> out;
  for (const Display& d : displays) out.push_back(d.name);
  return out;
}

TEST(CompositorNames, EachDisplayTakesTheWordsOfTheOutputAtItsPlaceAndKeepsItsId) {
  const std::vector<Display> two = {xwayland(0, 0, 0, 1920, 1080), xwayland(1, 1920, 0, 1280, 1024)};
  struct Case {
    const char* what;
    std::vector<Display> displays;
    std::vector<CompositorOutput> outputs;
    std::vector<std::string> expected;
  };
  // The unlisted-output case gets past both all-or-nothing passes of match_streams and relies on
  // its last one, since DP-2 fits no display. In the scaled case the first output gives the factor
  // 1920 / 960 = 2, which takes the second from 960,0 640x512 to 1920,0 1280x1024.
  const std::vector<Case> cases = {
      {"the description first",
       two,
       {{"DP-1", "Dell 27\"", {0, 0, 1920, 1080}}, {"HDMI-A-1", "LG 24\"", {1920, 0, 1280, 1024}}},
       {"Dell 27\"", "LG 24\""}},
      {"matched by place, not by order",
       two,
       {{"HDMI-A-1", "LG 24\"", {1920, 0, 1280, 1024}}, {"DP-1", "Dell 27\"", {0, 0, 1920, 1080}}},
       {"Dell 27\"", "LG 24\""}},
      {"the connector where there is no description",
       two,
       {{"DP-1", "", {0, 0, 1920, 1080}}, {"", "", {1920, 0, 1280, 1024}}},
       {"DP-1", "XWAYLAND1"}},
      {"an output elsewhere names nothing",
       two,
       {{"DP-1", "Dell 27\"", {3200, 0, 1920, 1080}}},
       {"XWAYLAND0", "XWAYLAND1"}},
      {"no outputs", two, {}, {"XWAYLAND0", "XWAYLAND1"}},
      {"an output XWayland does not list leaves the others matched",
       {xwayland(0, 0, 0, 1920, 1080)},
       {{"DP-1", "Dell 27\"", {0, 0, 1920, 1080}}, {"DP-2", "Dell 24\"", {1920, 0, 1920, 1200}}},
       {"Dell 27\""}},
      {"two monitors of one model told apart by their connectors",
       two,
       {{"DP-1", "Dell 27\"", {0, 0, 1920, 1080}}, {"DP-2", "Dell 27\"", {1920, 0, 1280, 1024}}},
       {"Dell 27\" (DP-1)", "Dell 27\" (DP-2)"}},
      {"an X11 side scaled by one factor",
       two,
       {{"DP-1", "Dell 27\"", {0, 0, 960, 540}}, {"HDMI-A-1", "LG 24\"", {960, 0, 640, 512}}},
       {"Dell 27\"", "LG 24\""}},
  };
  for (const Case& c : cases) {
    const std::vector<Display> named = named_by_compositor(c.displays, c.outputs);
    EXPECT_EQ(names(named), c.expected) << c.what;
    // Stops the test here, because the loop below indexes both lists by one counter.
    ASSERT_EQ(named.size(), c.displays.size()) << c.what;
    for (std::size_t i = 0; i < named.size(); ++i) {
      Display unnamed = named[i];
      // Putting the old name back lets one comparison cover each other field, the id included.
      unnamed.name = c.displays[i].name;
      EXPECT_EQ(unnamed, c.displays[i]) << c.what << ": only the name changes";
    }
  }
}

TEST(CompositorNames, TheSocketIsFoundAsWaylandClientsFindIt) {
  EXPECT_EQ(compositor_socket("wayland-1", "/run/user/1000"), "/run/user/1000/wayland-1");
  EXPECT_EQ(compositor_socket(nullptr, "/run/user/1000"), "/run/user/1000/wayland-0");
  EXPECT_EQ(compositor_socket("", "/run/user/1000"), "/run/user/1000/wayland-0");
  // An absolute path needs no runtime folder, unlike the two relative names below that give an
  // empty result.
  EXPECT_EQ(compositor_socket("/tmp/desk/wl", nullptr), "/tmp/desk/wl");
  EXPECT_EQ(compositor_socket("wayland-1", nullptr), "");
  EXPECT_EQ(compositor_socket("wayland-1", ""), "");
}

TEST(CompositorNames, NoCompositorIsAnErrorWithTheReason) {
  auto outputs = compositor_outputs("/nonexistent/zavo-test/wayland-9");
  ASSERT_FALSE(outputs);
  // The message has to carry the path, so that a user can see which socket was tried.
  EXPECT_NE(outputs.error().fmt().find("/nonexistent/zavo-test/wayland-9"), std::string::npos) << outputs.error().fmt();
  // An empty path is refused before a socket is opened.
  EXPECT_FALSE(compositor_outputs(""));
}

}  // namespace
}  // namespace zavo::wayland
