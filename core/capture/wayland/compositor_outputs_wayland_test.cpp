// The displays' names on the headless GNOME desktop: mutter names its
// virtual monitors over Wayland, and the backend's display list (XWayland's
// monitors) carries those names with XWayland's ids, on one monitor and on
// two.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture/wayland/compositor_outputs.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::wayland {
namespace {

// mutter's words for a virtual monitor: its vendor, having no product or size.
constexpr const char* kVirtualMonitor = "MetaVendor";

void expect_named_by_mutter(const test::WaylandStack& stack) {
  auto outputs = compositor_outputs(compositor_socket(stack.get("WAYLAND_DISPLAY").c_str(),
                                                      stack.get("XDG_RUNTIME_DIR").c_str()));
  ASSERT_TRUE(outputs) << outputs.error().fmt();
  const auto& monitors = stack.monitors();
  ASSERT_EQ(outputs->size(), monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const CompositorOutput& o = (*outputs)[i];
    EXPECT_EQ(o.name, monitors[i].connector);
    EXPECT_EQ(o.description, kVirtualMonitor);
    EXPECT_EQ(o.place, (StreamPlace{monitors[i].x, monitors[i].y, std::uint32_t(monitors[i].width),
                                    std::uint32_t(monitors[i].height)}))
        << o.name;
  }

  test::TempDir dir;
  const WaylandCapture backend(x11::X11Capture::from_environment(), dir / "screen-share.json");
  auto displays = backend.displays();
  ASSERT_TRUE(displays) << displays.error().fmt();
  ASSERT_EQ(displays->size(), monitors.size());
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Display& d = (*displays)[i];
    EXPECT_EQ(d.id, monitors[i].display_id);
    // One virtual monitor bears mutter's words alone; two bear them alike, so
    // each is told by its connector too.
    EXPECT_EQ(d.name, monitors.size() == 1 ? std::string(kVirtualMonitor)
                                           : std::string(kVirtualMonitor) + " (" + monitors[i].connector + ")")
        << d.id;
    EXPECT_EQ(d.x, monitors[i].x) << d.id;
    EXPECT_EQ(d.width, std::uint32_t(monitors[i].width)) << d.id;
  }
}

TEST(CompositorNamesOnTheDesktop, TheMonitorIsNamedAsMutterNamesIt) {
  auto stack = test::WaylandStack::shared();
  if (!stack) GTEST_SKIP() << stack.error().fmt();
  (*stack)->export_to_this_process();
  expect_named_by_mutter(**stack);
}

TEST(CompositorNamesOnTheDesktop, TwoMonitorsAreEachNamedAsMutterNamesThem) {
  auto stack = test::WaylandStack::start_private({"1920x1080", "1280x1024"});
  if (!stack) GTEST_SKIP() << stack.error().fmt();
  (*stack)->export_to_this_process();
  expect_named_by_mutter(**stack);
}

}  // namespace
}  // namespace zavo::wayland
