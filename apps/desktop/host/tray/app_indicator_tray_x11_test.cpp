// The AppIndicator tray host with a real GTK on the test display.
#include "apps/desktop/host/tray/app_indicator_tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace zavo::desktop {
namespace {

TEST(AppIndicatorTray, BuildsTheMenuAndFollowsChanges) {
  // Skips the test, not fails it, where GTK cannot open a display.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  AppIndicatorTray host;
  std::vector<std::string> chosen;
  // Checks the starting state: saving a clip is disabled until capture runs, and the tooltip
  // arrives as the title.
  ASSERT_TRUE(host.build(tray_menu_spec(), kIdleTooltip, [&](std::string_view id) { chosen.emplace_back(id); }));
  EXPECT_EQ(host.item("capture"), (std::pair<std::string, bool>{"Start capture", true}));
  EXPECT_EQ(host.item("save-clip"), (std::pair<std::string, bool>{"Save clip", false}));
  EXPECT_EQ(host.item("open"), (std::pair<std::string, bool>{"Open Zavo", true}));
  EXPECT_EQ(host.title(), "Zavo \u2014 idle");

  // The tab and the accelerator are part of the label and come back unchanged.
  ASSERT_TRUE(host.set_item_text("capture", "Stop capture\tAlt+Shift+F8"));
  ASSERT_TRUE(host.set_item_enabled("save-clip", true));
  ASSERT_TRUE(host.set_tooltip("Zavo \u2014 buffering (38 s)"));
  EXPECT_EQ(host.item("capture"), (std::pair<std::string, bool>{"Stop capture\tAlt+Shift+F8", true}));
  EXPECT_EQ(host.item("save-clip")->second, true);
  EXPECT_EQ(host.title(), "Zavo \u2014 buffering (38 s)");
  // An unknown id is an error and adds no item.
  EXPECT_FALSE(host.set_item_text("missing", "x"));

  // Goes through the same method as a real menu click, so it shows that the handler given to
  // build() receives the id.
  host.activate("quit");
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace zavo::desktop
