/*
 * Pins down how a settings record is cleaned, compared and stripped of repeats. The table test
 * fills the display and app fields of a default record, runs normalize() and checks those fields,
 * then the whole record, then that a second run changes nothing. The other tests call the free
 * helpers directly, apart from normalize(), and check eq() on windows and areas by changing one
 * member of an equal copy.
 */
#include <gtest/gtest.h>

#include "core/settings/settings.hpp"

namespace zavo {
namespace {

using Texts = std::vector<std::string>;

TEST(SettingsNormalize, DisplaysAndAppsTable) {
  struct Case {
    const char* what;
    Texts display_ids;
    std::optional<std::string> display_id;
    Texts apps;
    Texts want_ids;
    std::optional<std::string> want_id;
    Texts want_apps;
  };
  // In the first row "123" and the blank go, and "x11:DP-1" repeats " x11:DP-1 " once trimmed, so
  // two ids stay; the first replaces "old", spaces included. In the last row U+0130 lower-cases to
  // i plus U+0307 and U+03A3 to U+03C3, so four names leave two.
  const Case cases[] = {
      {"spaces, repeat, digits, blank, second id", {" x11:DP-1 ", "x11:DP-1", "123", "  ", "x11:HDMI-1"}, "old", {},
       {" x11:DP-1 ", "x11:HDMI-1"}, " x11:DP-1 ", {}},
      {"only digits everywhere", {"1", " 22 ", "0"}, "42", {}, {}, std::nullopt, {}},
      {"empty list keeps a good display id", {}, "x11:DP-1", {}, {}, "x11:DP-1", {}},
      {"blank display id is cleared", {}, " \u3000", {}, {}, std::nullopt, {}},
      {"digits with spaces stay as display id", {}, " 12 ", {}, {}, " 12 ", {}},
      {"letter case counts for displays", {"x11:dp-1", "x11:DP-1"}, std::nullopt, {}, {"x11:dp-1", "x11:DP-1"}, "x11:dp-1", {}},
      {"unicode white space is trimmed", {"\u00a0A\u00a0", "A"}, std::nullopt, {}, {"\u00a0A\u00a0"}, "\u00a0A\u00a0", {}},
      {"zero width space is not white space", {"\u200b1"}, std::nullopt, {}, {"\u200b1"}, "\u200b1", {}},
      {"apps: trailing space, capitals, blank", {}, std::nullopt, {"Game.exe ", "GAME.EXE", "  "}, {}, std::nullopt, {"Game.exe"}},
      {"apps: first form wins, order kept", {}, std::nullopt, {"b.exe", " A.exe", "a.EXE", "B.exe"}, {}, std::nullopt,
       {"b.exe", "A.exe"}},
      {"apps: full lower-casing", {}, std::nullopt, {"\u0130.exe", "i\u0307.exe", "\u03a3.exe", "\u03c3.exe"}, {}, std::nullopt,
       {"\u0130.exe", "\u03a3.exe"}},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    s.display_ids = c.display_ids;
    s.display_id = c.display_id;
    s.auto_capture.apps = c.apps;
    // Copied before the run, so every field outside the three under test still holds its input
    // value for the whole-record comparison below.
    Settings untouched = s;
    s.normalize();
    EXPECT_EQ(s.display_ids, c.want_ids) << c.what;
    EXPECT_EQ(s.display_id, c.want_id) << c.what;
    EXPECT_EQ(s.auto_capture.apps, c.want_apps) << c.what;
    // Nothing else changes, and a second run changes nothing.
    untouched.display_ids = s.display_ids;
    untouched.display_id = s.display_id;
    untouched.auto_capture.apps = s.auto_capture.apps;
    EXPECT_EQ(s, untouched) << c.what;
    Settings again = s;
    again.normalize();
    EXPECT_EQ(again, s) << c.what;
  }
}

TEST(SettingsNormalize, AppSets) {
  EXPECT_EQ(normalized_app_set({" b.exe", "A.EXE", "", "a.exe", "  "}), (Texts{"a.exe", "b.exe"}));
  EXPECT_TRUE(same_app_set({"Game.exe", "tool.exe"}, {" TOOL.EXE", "game.exe", "", "Game.exe"}));
  EXPECT_TRUE(same_app_set({}, {"  "}));
  EXPECT_FALSE(same_app_set({"game.exe"}, {"game.exe", "other.exe"}));
  EXPECT_FALSE(same_app_set({"game.exe"}, {"game2.exe"}));

  EXPECT_FALSE(has_bad_app_name({}));
  // The limit is inclusive: 260 bytes pass, 261 do not.
  EXPECT_FALSE(has_bad_app_name({std::string(260, 'a')}));
  EXPECT_TRUE(has_bad_app_name({std::string(261, 'a')}));
  EXPECT_TRUE(has_bad_app_name({"ok.exe", "dir/game.exe"}));
  EXPECT_TRUE(has_bad_app_name({"dir\\game.exe"}));
  EXPECT_TRUE(has_path_separator("a/b"));
  EXPECT_TRUE(has_path_separator("a\\b"));
  EXPECT_FALSE(has_path_separator("a:b"));
}

TEST(SettingsNormalize, UniqueSetsAndEquality) {
  std::set<std::string> seen;
  EXPECT_FALSE(insert_unique_id(seen, "a"));
  EXPECT_TRUE(insert_unique_id(seen, "a"));
  // These helpers neither trim nor fold case: " a" is new beside "a", and so is "A" below, in the
  // same set.
  EXPECT_FALSE(insert_unique_id(seen, " a"));
  EXPECT_FALSE(insert_unique_name(seen, "A"));
  EXPECT_TRUE(insert_unique_name(seen, "A"));

  const WindowChoice w{"1", "game.exe", "Title", "Game"};
  WindowChoice other = w;
  EXPECT_TRUE(w.eq(other));
  // One letter in another case is enough to differ.
  other.title = "title";
  EXPECT_FALSE(w.eq(other));
  const CaptureArea a{false, "x11:DP-1", 1, 2, 3, 4};
  CaptureArea b = a;
  EXPECT_TRUE(a.eq(b));
  b.height = 5;
  EXPECT_FALSE(a.eq(b));
}

}  // namespace
}  // namespace zavo
