/*
 * Covers the placement file from text to disk: the strict reader and its inverse, the throttled
 * save, and the recovering load. The save tests share a fixture whose AppState points into a
 * temporary folder and whose clock is advanced by hand, so the one-second limit is checked without
 * waiting. The load tests write the main file and its copy themselves and look at what is left in
 * the folder.
 */
#include "apps/desktop/state/window_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/base/log.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/not_a_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::app {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

TEST(LoadGeometry, ReadsTheFiveFieldsStrictly) {
  struct Case {
    std::string text;
    std::optional<Geometry> want;  // none: an error holding `error`
    std::string error;
  };
  // Each refused row breaks one rule: a key missing or repeated, a negative width, a fraction,
  // text after the object, or a value of the wrong kind. x may be negative, as on a display left
  // of the main one. The wanted error is only a fragment, so the rest of the reader's wording may
  // change.
  const std::vector<Case> cases = {
      {R"({"x": -8, "y": 10, "width": 1180, "height": 820, "maximized": false})", Geometry{-8, 10, 1180, 820, false}},
      {"\xEF\xBB\xBF{\"x\": 1, \"y\": 2, \"width\": 3, \"height\": 4, \"maximized\": true}", Geometry{1, 2, 3, 4, true}},
      {R"({"maximized": true, "height": 4, "extra": [1, {"a": 2}], "width": 3, "y": 2, "x": 1})",
       Geometry{1, 2, 3, 4, true}},
      {R"([5, 6, 7, 8, false])", Geometry{5, 6, 7, 8, false}},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4})", std::nullopt, "missing field `maximized`"},
      {R"({"x": 1, "y": 2, "width": -3, "height": 4, "maximized": false})", std::nullopt, "invalid value"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "maximized": false, "x": 2})", std::nullopt,
       "duplicate field `x`"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "maximized": false} x)", std::nullopt, "trailing characters"},
      {R"("left")", std::nullopt, "struct Geometry"},
      {R"({"x": 1.5, "y": 2, "width": 3, "height": 4, "maximized": false})", std::nullopt, "floating point"},
  };
  for (const auto& c : cases) {
    auto got = load_geometry(c.text);
    if (c.want) {
      // Asserted, because dereferencing an expected that holds an error is undefined.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_THAT(got.error(), HasSubstr(c.error)) << c.text;
    }
  }
}

// The exact text is compared, so a change of indent or key order or an added final line break
// fails; reading it back shows that writer and reader agree on the keys.
TEST(GeometryFile, IsSixIndentedLinesThatReadBack) {
  const Geometry g{-1920, 0, 1280, 720, true};
  const std::string text = geometry_to_json(g);
  EXPECT_EQ(text, "{\n  \"x\": -1920,\n  \"y\": 0,\n  \"width\": 1280,\n  \"height\": 720,\n  \"maximized\": true\n}");
  EXPECT_EQ(load_geometry(text).value(), g);
}

struct SaveFixture : ::testing::Test {
  TempDir dir;
  test::FakeClock clock;
  AppState state;
  SaveFixture() { state.geometry_path = dir / "window-state.json"; }
  std::string file() { return read_file(state.geometry_path); }
  // Takes geometry_mutex, the lock under which save_window_placement copies the placement. It
  // changes memory only, not the file.
  void place(std::int32_t x) {
    std::lock_guard lock(state.geometry_mutex);
    state.geometry = Geometry{x, 20, 1000, 700, false};
  }
};

TEST_F(SaveFixture, NothingKnownWritesNothing) {
  // Forced, so the throttle cannot be the reason that nothing is written.
  save_window_placement(state, clock, true);
  EXPECT_FALSE(std::filesystem::exists(state.geometry_path));
}

TEST_F(SaveFixture, UnforcedSavesWriteAtMostOnceASecond) {
  place(1);
  save_window_placement(state, clock, false);
  EXPECT_THAT(file(), HasSubstr("\"x\": 1,"));
  place(2);
  clock.advance(800ms);
  save_window_placement(state, clock, false);  // 0.8 s later: skipped
  EXPECT_THAT(file(), HasSubstr("\"x\": 1,"));
  // The skipped save must not restart the throttle: 0.8 s and 0.2 s add up to a whole second since
  // the first write.
  clock.advance(200ms);
  save_window_placement(state, clock, false);  // a whole second: written
  EXPECT_THAT(file(), HasSubstr("\"x\": 2,"));
  place(3);
  save_window_placement(state, clock, true);  // forced right after: written
  EXPECT_THAT(file(), HasSubstr("\"x\": 3,"));
  // The copy is written in the same save as the main file, so it does not trail one save behind.
  EXPECT_EQ(read_file(dir / "window-state.json.bak"), file());
}

TEST_F(SaveFixture, AFailedWriteIsLoggedAndStillCountsForTheThrottle) {
  std::filesystem::create_directories(dir / "window-state.json.tmp" / "x");  // the temporary file cannot be made
  std::vector<log::Record> seen;
  log::ScopedSink sink([&](const log::Record& r) { seen.push_back(r); });
  place(1);
  save_window_placement(state, clock, false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, log::Level::Warn);
  EXPECT_EQ(seen[0].target, "zavo_lib::window");
  EXPECT_THAT(seen[0].text, HasSubstr("could not save the window placement: "));
  std::filesystem::remove_all(dir / "window-state.json.tmp");
  // Writing would work again now, but only 0.5 s have passed since the failed try, so the missing
  // file shows that the throttle held this save back.
  clock.advance(500ms);
  save_window_placement(state, clock, false);
  EXPECT_FALSE(std::filesystem::exists(state.geometry_path));
  EXPECT_EQ(state.geometry.value().x, 1);  // kept in memory for the next save
}

TEST(LoadWindowState, RecoversFromTheCopyOrFallsBackToNone) {
  TempDir dir;
  EXPECT_EQ(load_window_state(dir.path()).record, std::nullopt);  // missing: none, no notice
  EXPECT_EQ(load_window_state(dir.path()).notice, std::nullopt);

  const std::string good = geometry_to_json({4, 5, 900, 600, false});
  // This lacks `maximized` and is refused, so the copy is read and put back as the main file,
  // while the refused one is kept as .damaged.
  write_file(dir / "window-state.json", R"({"x": 1, "y": 2, "width": 3, "height": 4})");
  write_file(dir / "window-state.json.bak", good);
  auto restored = load_window_state(dir.path());
  EXPECT_EQ(restored.record, (Geometry{4, 5, 900, 600, false}));
  EXPECT_EQ(read_file(dir / "window-state.json"), good);
  EXPECT_TRUE(std::filesystem::exists(dir / "window-state.json.damaged"));
  ASSERT_TRUE(restored.notice);
  EXPECT_THAT(*restored.notice, HasSubstr("window-state.json could not be read ("));
  EXPECT_THAT(*restored.notice, HasSubstr("); restored the last saved copy."));

  write_file(dir / "window-state.json", "{");
  // Valid JSON but without the five values, so the copy fails too and the load falls back to none.
  write_file(dir / "window-state.json.bak", "[]");
  auto lost = load_window_state(dir.path());
  EXPECT_EQ(lost.record, std::nullopt);
  ASSERT_TRUE(lost.notice);
  EXPECT_THAT(*lost.notice, HasSubstr("; using defaults. The damaged file was kept as window-state.json.damaged."));
}

TEST(LoadWindowState, WhatIsNotAFileIsSetAsideUnread) {
  for (const auto& k : test::not_a_file_kinds()) {
    TempDir dir;
    test::make_not_a_file(dir / "window-state.json", k.kind);
    const auto loaded = load_window_state(dir.path());
    EXPECT_EQ(loaded.record, std::nullopt) << k.name;
    const std::string reason = k.kind == test::NotAFile::huge ? "window-state.json is larger than 16 MiB"
                                                              : "window-state.json is not a regular file";
    EXPECT_EQ(loaded.notice, "window-state.json could not be read (" + reason +
                                 "); using defaults. The damaged file was kept as window-state.json.damaged.")
        << k.name;
    // symlink_status looks at the entry itself, so a link that was set aside counts even if its
    // target is missing.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / "window-state.json.damaged"))) << k.name;
  }
}

}  // namespace
}  // namespace zavo::app
