/*
 * Checks how settings and pinned targets become a target, a display plan and notices, using a fake
 * backend that answers what each test sets, so no real screen or window is needed. Each
 * CaptureTarget test goes through resolve(), which runs choose_target and then plan_capture and
 * returns both results. Some pass the resolution on to video_inputs or display_notices. The last
 * test covers window_program by itself.
 */
#include "core/engine/capture_target.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_capture_backend.hpp"

namespace zavo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spelled out instead of taken from kFallbackPhrase, so a change to the wording makes these tests
// fail.
const std::string F = "so capture uses the screens selected on the Capture page";

// The top edge is always 0, so displays made here differ in place only by x.
Display display(std::string id, std::string name, std::int32_t x, std::uint32_t w, std::uint32_t h,
                bool primary = false) {
  return Display{std::move(id), std::move(name), w, h, x, 0, primary};
}

// The three displays stand side by side without a gap: Left covers x 0 to 1919, Right 1920 to 3839
// and Third starts at 3840. Only Left is primary, so it is the one whole-display capture falls
// back to.
const Display A = display("x11:A", "Left", 0, 1920, 1080, true);
const Display B = display("x11:B", "Right", 1920, 1920, 1080);
const Display C = display("x11:C", "Third", 3840, 1920, 1080);

// Both stages are kept because capture_window exists only in the choice and is not carried into
// the resolution.
struct Resolved {
  TargetChoice choice;
  Result<TargetResolution> resolution;
};

Resolved resolve(const Settings& settings, const std::vector<Display>& displays, const CaptureBackend& backend,
                 const std::optional<CaptureTarget>& pinned = std::nullopt) {
  TargetChoice choice = choose_target(settings, pinned, displays, backend);
  // plan_capture empties the choice it is given by moving its parts out, so the copy has to be
  // made first.
  TargetChoice copy = choice;
  return {std::move(copy), plan_capture(std::move(choice), settings, displays, backend)};
}

// Everything else stays at its default, including the display ids, so an unusable window leads to
// the primary display.
Settings window_settings(WindowChoice choice) {
  Settings s = Settings::defaults();
  s.capture_source = CaptureSource::Window;
  s.capture_window = std::move(choice);
  return s;
}

// The values of an area are, in order: whether it spans the desktop, the display id, x, y, width
// and height. With the first one true, x and y are desktop coordinates and the id is not used.
Settings area_settings(CaptureArea area) {
  Settings s = Settings::defaults();
  s.capture_source = CaptureSource::Area;
  s.capture_area = area;
  return s;
}

// Every choice that cannot be honoured says why and captures whole displays.
TEST(CaptureTarget, UnusableChoicesFallBackToWholeDisplaysWithTheirNotice) {
  // One choice that cannot be used, what the backend finds for it, and the single notice expected.
  struct Case {
    const char* what;
    Settings settings;
    std::optional<FoundWindow> found;  // for the program "game.exe"
    std::string notice;
  };
  // No rectangle at all, which choose_window reports as minimised. The next two do have one and
  // get past that check, to fail when they are placed on a display.
  const FoundWindow minimised{42, std::nullopt};
  const FoundWindow off_screen{42, ScreenRect{-5000, -5000, -4000, -4000}};
  // 40 × 40 pixels, from 10 to 50 on both axes, and fully on Left: its size is the only thing
  // wrong with it.
  const FoundWindow tiny{42, ScreenRect{10, 10, 50, 50}};
  std::vector<Case> cases = {
      {"no window chosen", window_settings({}), std::nullopt, "No window is chosen, " + F + "."},
      {"exe only spaces", window_settings({"1", "   ", "Title", "Name"}), std::nullopt,
       "No window is chosen, " + F + "."},
      {"not open", window_settings({"1", "game.exe", "Title", "Game"}), std::nullopt,
       "The Game window is not open, " + F + "."},
      {"minimised", window_settings({"1", "game.exe", "Title", "Game"}), minimised,
       "The Game window is minimised, " + F + ". Restore it and start capture again."},
      {"called by its title", window_settings({"1", "game.exe", "The Title", "  "}), minimised,
       "The The Title window is minimised, " + F + ". Restore it and start capture again."},
      {"called by its exe, untrimmed", window_settings({"1", " game.exe", "", ""}), std::nullopt,
       "The  game.exe window is not open, " + F + "."},
      {"off screen", window_settings({"1", "game.exe", "", "Game"}), off_screen,
       "The Game window is off screen or too small, " + F + "."},
      {"too small", window_settings({"1", "game.exe", "", "Game"}), tiny,
       "The Game window is off screen or too small, " + F + "."},
      {"no area", [] {
         // Built by hand because area_settings() always sets an area, and this case needs the
         // source without one.
         Settings s = Settings::defaults();
         s.capture_source = CaptureSource::Area;
         return s;
       }(),
       std::nullopt, "No screen area is set, " + F + "."},
      {"area display gone", area_settings({false, "x11:Z", 0, 0, 400, 400}), std::nullopt,
       "The display of the screen area is not connected, " + F + "."},
      {"area over two displays, 50 px on each", area_settings({true, "", 1870, 0, 100, 600}), std::nullopt,
       "The screen area is smaller than 64\u00d764 pixels or off the screen, " + F + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeCaptureBackend backend;
    // Set for both spellings because the backend is asked with the program name as stored, leading
    // space included.
    backend.set_found_window(" game.exe", c.found);
    backend.set_found_window("game.exe", c.found);
    Resolved r = resolve(c.settings, {A, B}, backend);
    ASSERT_TRUE(r.resolution.has_value());
    EXPECT_FALSE(r.resolution->target);
    // The engine must not be told of a chosen window when none became the target.
    EXPECT_FALSE(r.choice.capture_window);
    // ElementsAre also fails on a second notice, so each case has to stop at its first failed
    // check.
    EXPECT_THAT(r.resolution->notices, ElementsAre(c.notice));
    EXPECT_THAT(r.resolution->plan, ElementsAre(A));  // the primary display of the default ids
  }
}

TEST(CaptureTarget, AFoundWindowBecomesTheTargetWithItsChoiceKept) {
  test::FakeCaptureBackend backend;
  // The rectangle runs from x 2020 to 2821 and from y 100 to 701, so it is 801 × 601 and lies on
  // Right, although Left is the primary display.
  backend.set_found_window("game.exe", FoundWindow{42, ScreenRect{1920 + 100, 100, 1920 + 901, 701}});
  WindowChoice choice{"42", "game.exe", "Title", "Game"};
  Resolved r = resolve(window_settings(choice), {A, B}, backend);
  ASSERT_TRUE(r.resolution.has_value());
  ASSERT_TRUE(r.resolution->target);
  EXPECT_EQ(r.resolution->target->window, 42u);
  EXPECT_EQ(r.resolution->target->label, "Game");
  EXPECT_EQ(r.resolution->target->display, B);
  EXPECT_EQ(r.resolution->target->width, 800u);  // 801 made even
  // The choice is kept as it was given, not rebuilt from the window that was found.
  EXPECT_EQ(r.choice.capture_window, choice);
  EXPECT_FALSE(r.resolution->is_area);
  // No window capture on this backend: the window's screen region is the plan.
  EXPECT_FALSE(r.resolution->window_capture);
  // The entry has Right's id but the window's label, its even size of 800 × 600 and its corner in
  // desktop coordinates.
  EXPECT_THAT(r.resolution->plan, ElementsAre(Display{"x11:B", "Game", 800, 600, 2020, 100, false}));
  EXPECT_THAT(r.resolution->notices, IsEmpty());
}

TEST(CaptureTarget, WindowSizeAnswersDecideTheWindowCapture) {
  test::FakeCaptureBackend backend;
  // The region on screen is 800 × 600, unlike the size set below, so the plan shows which of the
  // two was used.
  backend.set_found_window("game.exe", FoundWindow{42, ScreenRect{100, 100, 900, 700}});
  Settings settings = window_settings({"42", "game.exe", "", "Game"});
  settings.fps = 30;

  // The outer level of the answer says whether the backend can capture windows at all, the inner
  // one holds the size or the reason against it.
  backend.set_window_size(42, std::expected<CaptureSize, std::string>(CaptureSize{1000, 500}));
  Resolved r = resolve(settings, {A}, backend);
  ASSERT_TRUE(r.resolution->window_capture);
  // The rate of 30 comes from the settings; the backend gives only the size.
  EXPECT_EQ(*r.resolution->window_capture, (WindowCapture{42, 1000, 500, 30}));
  EXPECT_EQ(r.resolution->plan.at(0).width, 1000u);  // the window capture's size
  auto inputs = video_inputs(*r.resolution, backend, 30);
  // A window captured through the pipe has no FFmpeg input of its own, so its place is filled by
  // an empty one.
  EXPECT_THAT(*inputs, ElementsAre(VideoInput{}));

  // The same window now answers with a reason instead of a size. The target remains, and only the
  // capture of the window itself is given up.
  backend.set_window_size(42, std::unexpected(std::string("the window is protected")));
  r = resolve(settings, {A}, backend);
  EXPECT_FALSE(r.resolution->window_capture);
  EXPECT_THAT(r.resolution->notices,
              ElementsAre("The Game window could not be captured on its own (the window is protected), so capture "
                          "records the part of the screen it covers: it does not follow the window, and windows on "
                          "top of it are recorded too."));
}

// The window of a Wayland program has no program file: the desktop's
// sharing gives it, where it can.
TEST(CaptureTarget, AWaylandProgramsWindowIsTheSharedOneWhereTheDesktopSharesWindows) {
  // The three steps move one check further each time: the desktop shares no windows, it shares
  // them but none is open, and a shared window is there.
  test::FakeCaptureBackend backend;
  const WindowChoice choice{std::string(kWaylandWindowId), "", "", std::string(kWaylandWindowName)};
  Settings settings = window_settings(choice);
  settings.fps = 30;

  Resolved r = resolve(settings, {A}, backend);
  EXPECT_FALSE(r.resolution->target);
  EXPECT_THAT(r.resolution->notices, ElementsAre("This desktop cannot share a window of a Wayland program, " + F + "."));

  // The choice now passes the sharing check. The notice says "not open" instead of "No window is
  // chosen", so a missing program name is accepted for this kind of window.
  backend.set_shares_windows(true);
  r = resolve(settings, {A}, backend);
  EXPECT_FALSE(r.resolution->target);
  EXPECT_THAT(r.resolution->notices, ElementsAre("The Wayland program window is not open, " + F + "."));

  backend.set_found_window("", FoundWindow{kWaylandWindowHandle, ScreenRect{0, 0, 700, 500}});
  backend.set_window_size(kWaylandWindowHandle, std::expected<CaptureSize, std::string>(CaptureSize{700, 500}));
  r = resolve(settings, {A}, backend);
  // The assertion must come before the label is read, since an empty target may not be
  // dereferenced.
  ASSERT_TRUE(r.resolution->target);
  EXPECT_EQ(r.resolution->target->label, "Wayland program");
  EXPECT_EQ(r.choice.capture_window, choice);
  EXPECT_EQ(r.resolution->window_capture, (WindowCapture{kWaylandWindowHandle, 700, 500, 30}));
  EXPECT_THAT(r.resolution->notices, IsEmpty());
}

TEST(CaptureTarget, AnAreaInputErrorCapturesTheTargetsWholeDisplay) {
  test::FakeCaptureBackend backend;
  // The error meets the probe in plan_capture, after the area was already accepted as the target.
  backend.set_area_input(fail(CoreError::unsupported("no areas")));
  Resolved r = resolve(area_settings({false, "x11:B", 10, 10, 400, 300}), {A, B}, backend);
  ASSERT_TRUE(r.resolution.has_value());
  EXPECT_FALSE(r.resolution->target);
  EXPECT_FALSE(r.resolution->is_area);
  // Right, where the area lies, and not the primary Left: this fallback stays with the target's
  // display instead of going back to the settings.
  EXPECT_THAT(r.resolution->plan, ElementsAre(B));
  EXPECT_THAT(r.resolution->notices,
              ElementsAre("Capturing a single window is not available here, so capture records the display Screen "
                          "area is on (Right)."));
}

TEST(CaptureTarget, ScreenAreasAreSplitIntoEvenPiecesSortedByPosition) {
  test::FakeCaptureBackend backend;
  // 1001 × 600 wholly on one display: one piece of 1000 × 600, no tiles.
  Resolved one = resolve(area_settings({false, "x11:A", 0, 0, 1001, 600}), {A, B}, backend);
  ASSERT_TRUE(one.resolution->target);
  // 1001 is odd and loses one pixel; 600 is even and stays.
  EXPECT_EQ(one.resolution->target->width, 1000u);
  EXPECT_EQ(one.resolution->target->height, 600u);
  EXPECT_TRUE(one.resolution->is_area);
  // Tiles are filled only from two pieces on.
  EXPECT_THAT(one.resolution->tiles, IsEmpty());
  EXPECT_THAT(one.resolution->plan, ElementsAre(Display{"x11:A", "Screen area", 1000, 600, 0, 0, true}));

  // 800 × 600 on each of two side-by-side displays (listed right one first):
  // two tiles by x, the later equal piece is the target, two displays planned.
  Resolved two = resolve(area_settings({true, "", 1120, 0, 1600, 600}), {B, A}, backend);
  ASSERT_TRUE(two.resolution->target);
  // The area covers x 1120 to 2720 and the displays meet at 1920, so each gets 800 pixels of
  // width.
  ASSERT_EQ(two.resolution->tiles.size(), 2u);
  // Left comes first although Right was listed first, because the pieces are sorted by x.
  EXPECT_EQ(two.resolution->tiles[0].display, A);
  EXPECT_EQ(two.resolution->tiles[1].display, B);
  // Both pieces have 480,000 pixels, and on a tie the later one in sorted order is taken.
  EXPECT_EQ(two.resolution->target->display, B);
  EXPECT_THAT(two.resolution->plan, ElementsAre(Display{"x11:A", "Screen area", 800, 600, 1120, 0, true},
                                                Display{"x11:B", "Screen area", 800, 600, 1920, 0, false}));
  auto inputs = video_inputs(*two.resolution, backend, 60);
  ASSERT_TRUE(inputs.has_value());
  // One input for each tile, not one for the target alone.
  EXPECT_EQ(inputs->size(), 2u);
  EXPECT_THAT(backend.calls(), ::testing::Contains("area_input Screen area 60"));

  // Relative coordinates are taken from the display's own corner.
  std::vector<CaptureTarget> pieces = split_area({false, "x11:B", 100, 50, 300, 200}, {A, B});
  // The id restricts the area to Right, so Left gives no piece.
  ASSERT_EQ(pieces.size(), 1u);
  // Right's own left edge at 1920 plus the area's 100.
  EXPECT_EQ(pieces[0].x, 2020);
  EXPECT_EQ(pieces[0].y, 50);
}

TEST(CaptureTarget, ChosenDisplaysAreCapturedOnceInOrderWithTheMissingOnesNamed) {
  // The ids stand for the settings and connected for the displays present. The two may differ in
  // order, and the plan has to follow the ids.
  struct Case {
    std::vector<std::string> ids;
    std::vector<Display> connected;
    std::vector<Display> plan;
    std::vector<std::string> notices;
  };
  // In the first case two of three ids are missing and Right is all that is left to name. Naming
  // Left twice counts as two ids, but none is missing, so no notice follows.
  std::vector<Case> cases = {
      {{"x11:A", "x11:B", "x11:C"}, {B}, {B}, {"2 of the chosen displays are not connected; capturing Right."}},
      {{"x11:A", "x11:B", "x11:C"}, {A, B}, {A, B}, {"1 of the chosen displays is not connected; capturing Left, Right."}},
      {{"x11:A", "x11:A"}, {A, B}, {A}, {}},
      {{"x11:B"}, {A, B}, {B}, {}},
      // One chosen display that is gone: the primary one, without a notice.
      {{"x11:C"}, {B, A}, {A}, {}},
  };
  test::FakeCaptureBackend backend;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size());
    Settings settings = Settings::defaults();
    settings.display_ids = c.ids;
    Resolved r = resolve(settings, c.connected, backend);
    ASSERT_TRUE(r.resolution.has_value());
    EXPECT_EQ(r.resolution->plan, c.plan);
    // The missing displays are reported by display_notices, not in the resolution's own notices.
    EXPECT_EQ(display_notices(*r.resolution, backend), c.notices);
  }
}

TEST(CaptureTarget, NoDisplayAtAllFailsWithTheDisplayChoiceError) {
  test::FakeCaptureBackend backend;
  // With no display the plan stays empty, and choose_display's error comes back in place of a
  // resolution.
  Resolved r = resolve(Settings::defaults(), {}, backend);
  // An assertion, because error() may be read only when there is no value.
  ASSERT_FALSE(r.resolution.has_value());
  EXPECT_EQ(r.resolution.error().fmt(), "No display was found to capture.");
}

TEST(CaptureTarget, APinnedTargetWhoseDisplayIsGoneFallsBack) {
  test::FakeCaptureBackend backend;
  // A region on Third from x 3900 to 4700, with a window handle. Third is left out of the first
  // list and put back in the second, so only the display's presence changes.
  CaptureTarget pinned{"Game", C, 42, 3900, 0, 800, 600};
  Resolved r = resolve(Settings::defaults(), {A, B}, backend, pinned);
  EXPECT_FALSE(r.resolution->target);
  EXPECT_THAT(r.resolution->notices,
              ElementsAre("The display Game was on is gone, so capture uses the screens selected on the Capture page."));
  EXPECT_THAT(r.resolution->plan, ElementsAre(A));

  r = resolve(Settings::defaults(), {A, B, C}, backend, pinned);
  ASSERT_TRUE(r.resolution->target);
  EXPECT_EQ(r.resolution->target->window, 42u);
  // Though it is a window, it was pinned and not chosen in the settings, so the slot stays empty.
  EXPECT_FALSE(r.choice.capture_window);
}

// Both displays have a reason in each part, so a notice that is absent shows which display was not
// asked.
TEST(CaptureTarget, GdiReasonsComeFromTheTargetsDisplayOrEachPlannedDisplay) {
  test::FakeCaptureBackend backend;
  backend.set_gdi_reason("x11:A", "A is slow.");
  backend.set_gdi_reason("x11:B", "B is slow.");
  Settings settings = Settings::defaults();
  settings.display_ids = {"x11:A", "x11:B"};
  Resolved r = resolve(settings, {A, B}, backend);
  EXPECT_THAT(display_notices(*r.resolution, backend), ElementsAre("A is slow.", "B is slow."));
  // The area lies on Right, so Left's reason must not appear even though the settings still name
  // Left.
  r = resolve(area_settings({false, "x11:B", 0, 0, 400, 400}), {A, B}, backend);
  EXPECT_THAT(display_notices(*r.resolution, backend), ElementsAre("B is slow."));
}

// Each step adds one link of the chain from window to process to path, and a missing link gives no
// name instead of an error.
TEST(WindowProgram, IsTheFileNameOfTheOwningProcessesExecutable) {
  test::FakeCaptureBackend backend;
  EXPECT_EQ(window_program(backend, 7), std::nullopt);  // no process
  backend.set_window_process(7, 1234);
  EXPECT_EQ(window_program(backend, 7), std::nullopt);  // no path
  backend.set_process_image(1234, std::filesystem::path("/opt/games/Game.x86_64"));
  // Only the last "/" matters: the part after the dot belongs to the name and is not cut off as an
  // extension.
  EXPECT_EQ(window_program(backend, 7), "Game.x86_64");
}

}  // namespace
}  // namespace zavo
