/*
 * Checks the main window's life against a fake shell that records its calls. The placement rules
 * and the page-reload limit are tested as plain values; the other tests feed window events and
 * page ends to the handlers, then read back the shell's calls, the log records and the shared
 * AppState. Handlers may post work, so the tests call run_posted before they look at whether the
 * window still exists.
 */
#include "apps/desktop/state/main_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/desktop/app_fixture.hpp"
#include "apps/desktop/state/window_state.hpp"

namespace zavo::app {
namespace {

using shell::MonitorInfo;
using shell::Point;
using shell::Size;
using shell::WindowEvent;
using test::read_file;
using ::testing::ElementsAre;

// Position and size are before scaling: 2560x1440 at scale 2.0 gives a logical 1280x720.
MonitorInfo display(int x, int y, int w, int h, double scale = 1.0) { return {{x, y}, {w, h}, scale}; }

// A saved placement counts as on a display when its title strip, the top 32 rows, overlaps it by
// at least 96 px across and one row down. At width 1180, x -1084 leaves 96 px and passes, while x
// -1085 leaves 95 and fails; y -31 leaves one row and y -32 none. A placement that passes is
// shrunk to its display and moved inside it.
TEST(PlanPlacement, PlacementRules) {
  struct Case {
    const char* name;
    std::optional<Geometry> geometry;
    std::vector<MonitorInfo> displays;
    // Rows set only the fields that differ from a default PlacementPlan, but the loop compares all
    // six, so an unexpected change in another field fails too.
    PlacementPlan want;
  };
  const auto hd = display(0, 0, 1920, 1080);
  // The largest overlap picks the display: x 1700 with width 400 puts 220 px on the first and 180
  // on the second, so the first wins and x becomes 1920 - 400 = 1520. The minimum size and the
  // maximised default go by the smallest display instead: 800x600 lowers the minimum, while
  // 1280x720 leaves it and still maximises.
  const std::vector<Case> cases = {
      {"no placement, room for the default size: centred", std::nullopt, {hd}, {.center = true}},
      {"kept where it was", Geometry{100, 50, 1180, 820, false}, {hd},
       {.position = Point{100, 50}, .size = Size{1180, 820}}},
      {"left 100 px on the display, 1200 wide on a 1024 display: moved inside and shrunk",
       Geometry{-1100, 40, 1200, 700, false}, {display(0, 0, 1024, 768)},
       {.position = Point{0, 40}, .size = Size{1024, 700}}},
      {"96 px overlap qualifies", Geometry{-1084, 40, 1180, 700, false}, {hd},
       {.position = Point{0, 40}, .size = Size{1180, 700}}},
      {"95 px overlap is off-screen", Geometry{-1085, 40, 1180, 700, false}, {hd},
       {.center = true, .off_screen = true}},
      {"title strip above the display is off-screen", Geometry{100, -32, 800, 700, false}, {hd},
       {.center = true, .off_screen = true}},
      {"title strip touching the top by one pixel qualifies; y clamped", Geometry{100, -31, 800, 700, false}, {hd},
       {.position = Point{100, 0}, .size = Size{800, 700}}},
      {"equal overlap with two displays: the later one wins", Geometry{1820, 100, 200, 500, false},
       {hd, display(1920, 0, 1280, 1024)}, {.position = Point{1920, 100}, .size = Size{200, 500}}},
      {"larger overlap wins over a later display", Geometry{1700, 100, 400, 500, false},
       {hd, display(1920, 0, 1280, 1024)}, {.position = Point{1520, 100}, .size = Size{400, 500}}},
      {"restored size clamped to the chosen (second) display", Geometry{2000, 0, 1900, 1080, false},
       {hd, display(1920, 0, 1280, 1024)}, {.position = Point{1920, 0}, .size = Size{1280, 1024}}},
      {"maximised placement: position and size, then maximise", Geometry{10, 10, 1000, 700, true}, {hd},
       {.position = Point{10, 10}, .size = Size{1000, 700}, .maximize = true}},
      {"smallest display 1280x720: minimum stands, no placement maximised", std::nullopt,
       {hd, display(1920, 0, 1280, 720)}, {.center = true, .maximize = true}},
      {"smallest display 800x600: the minimum becomes 800x600", std::nullopt, {hd, display(1920, 0, 800, 600)},
       {.min_size = Size{800, 600}, .center = true, .maximize = true}},
      {"a scaled display: its logical 1280x720 decides", std::nullopt, {display(0, 0, 2560, 1440, 2.0)},
       {.center = true, .maximize = true}},
      {"no display known: centred, a placement off-screen, never maximised", Geometry{0, 0, 800, 600, true}, {},
       {.center = true, .off_screen = true}},
  };
  for (const auto& c : cases) {
    const PlacementPlan got = plan_placement(test_support::main_entry(), c.geometry, c.displays);
    EXPECT_EQ(got.min_size, c.want.min_size) << c.name;
    EXPECT_EQ(got.position, c.want.position) << c.name;
    EXPECT_EQ(got.size, c.want.size) << c.name;
    EXPECT_EQ(got.center, c.want.center) << c.name;
    EXPECT_EQ(got.maximize, c.want.maximize) << c.name;
    EXPECT_EQ(got.off_screen, c.want.off_screen) << c.name;
  }
}

// gtest builds a new one for each test, so the shell, the records and the state start fresh.
struct MainWindow : ::testing::Test, test_support::AppFixture {};

// The window must be placed before show_window, or it would be seen to jump. Position and size are
// set even when it is then maximised, as they are what it returns to afterwards.
TEST_F(MainWindow, CreatesHiddenPlacesThenShows) {
  AppState& state = with_state();
  state.geometry = Geometry{10, 10, 1000, 700, true};
  state.pending_ui.page_ready = true;
  shell.monitor_list = {display(0, 0, 1920, 1080)};
  show_main_window(app);
  EXPECT_THAT(shell.calls, ElementsAre("create_window", "set_window_position", "set_window_size", "maximize_window",
                                       "show_window", "unminimize_window", "focus_window"));
  EXPECT_EQ(shell.position, (Point{10, 10}));
  EXPECT_EQ(shell.size, (Size{1000, 700}));
  EXPECT_FALSE(state.pending_ui.page_ready);  // a new page is about to load
  EXPECT_TRUE(logged("window created"));

  shell.calls.clear();
  show_main_window(app);  // exists: only brought forward
  EXPECT_THAT(shell.calls, ElementsAre("show_window", "unminimize_window", "focus_window"));
}

TEST_F(MainWindow, OffScreenPlacementIsCentredWithARecordAndSmallDisplaysSetTheMinimum) {
  AppState& state = with_state();
  // x 5000 lies beyond the 800 px wide display, so this placement is dropped. Its maximized flag
  // is false: the maximise call below comes from the small display.
  state.geometry = Geometry{5000, 10, 1000, 700, false};
  shell.monitor_list = {display(0, 0, 800, 600)};
  show_main_window(app);
  EXPECT_THAT(shell.calls, ElementsAre("create_window", "set_window_min_size", "center_window", "maximize_window",
                                       "show_window", "unminimize_window", "focus_window"));
  EXPECT_TRUE(logged("the saved window placement is off-screen now; using the default"));
}

// Without the main window's entry there is nothing to create a window from, so the only outcome is
// the error record.
TEST_F(MainWindow, NoEntryIsAnErrorAndNothingIsShown) {
  with_state();
  app.main_window.reset();
  show_main_window(app);
  EXPECT_TRUE(shell.calls.empty());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Error);
}

// The rows fill this by position, so the order of the members matters. The last two default to
// false, which lets rows with a tray leave them out.
struct CloseCase {
  const char* name;
  bool close_to_tray, capturing, ui_job;
  // The expected outcome. kept_open is the handler's return value, not whether the window
  // survives: released rows expect both kept_open and released to be true.
  bool kept_open, quitting, hidden, released;
  bool no_tray = false;  // no tray shows the icon
  bool minimized = false;
};

// Capturing keeps the program alive even with close-to-tray off, and close-to-tray has an effect
// only where a tray shows the icon. With a tray the window is released, or just hidden while a UI
// job runs; without one it is minimised while capturing, so it stays within reach.
TEST_F(MainWindow, CloseRequests) {
  const std::vector<CloseCase> cases = {
      {"close-to-tray off, idle: quits", false, false, false, false, true, false, false},
      {"close-to-tray off while capturing: to the tray", false, true, false, true, false, false, true},
      {"close-to-tray on: released", true, false, false, true, false, false, true},
      {"close-to-tray on with a UI job: hidden, kept", true, false, true, true, false, true, false},
      {"no tray, close-to-tray on, idle: quits", true, false, false, false, true, false, false, true},
      {"no tray, while capturing: minimised", true, true, false, true, false, false, false, true, true},
      {"no tray, with a UI job while capturing: minimised", false, true, true, true, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    // Each row gets its own fixture, since quitting, the hint flag and the saved file would
    // otherwise carry over to the next row.
    test_support::AppFixture f;
    AppState& state = f.with_state();
    // show_tray succeeds even when no tray runs, so the handler has to find out for itself that no
    // icon is shown.
    f.tray_host->tray_runs = !c.no_tray;
    ASSERT_TRUE(f.show_tray());
    state.app_settings.close_to_tray = c.close_to_tray;
    state.capturing = c.capturing;
    // Gives the save something to write: save_window_placement returns early while no placement is
    // known.
    state.geometry = Geometry{1, 2, 3, 4, false};
    show_main_window(f.app);
    // Declared after `f`, so the job ends before the app it refers to is destroyed.
    std::optional<UiJob> job;
    if (c.ui_job) job.emplace(f.app);
    const bool kept = handle_window_event(f.app, WindowEvent::CloseRequested);
    f.shell.run_posted();
    EXPECT_EQ(kept, c.kept_open) << c.name;
    EXPECT_EQ(state.quitting.load(), c.quitting) << c.name;
    EXPECT_EQ(f.shell.exists && !f.shell.state.visible, c.hidden) << c.name;
    EXPECT_EQ(!f.shell.exists, c.released) << c.name;
    EXPECT_EQ(f.shell.exists && f.shell.state.minimized, c.minimized) << c.name;
    EXPECT_FALSE(c.no_tray && state.tray_hint_shown) << c.name << ": the tray hint without a tray";
    // Every path saves the placement (forced).
    EXPECT_TRUE(std::filesystem::exists(state.geometry_path)) << c.name;
    // Once quitting, a close goes ahead.
    if (c.quitting) {
      EXPECT_FALSE(handle_window_event(f.app, WindowEvent::CloseRequested));
    }
  }
}

TEST_F(MainWindow, MinimiseGoesToTheTrayOnlyWhenAsked) {
  AppState& state = with_state();
  show_main_window(app);
  // A minimise reaches the handler as a Resized event while the shell reports the window as
  // minimized.
  shell.state.minimized = true;
  state.app_settings.minimize_to_tray = false;
  EXPECT_FALSE(handle_window_event(app, WindowEvent::Resized));
  shell.run_posted();
  EXPECT_TRUE(shell.exists);
  EXPECT_EQ(state.geometry, std::nullopt);  // nothing recorded while minimised

  // Without a tray, minimise-to-tray on leaves the window minimised.
  tray_host->tray_runs = false;
  ASSERT_TRUE(show_tray());
  state.app_settings.minimize_to_tray = true;
  EXPECT_FALSE(handle_window_event(app, WindowEvent::Resized));
  shell.run_posted();
  EXPECT_TRUE(shell.exists);
  EXPECT_FALSE(state.tray_hint_shown);

  // A tray that comes later is used.
  tray_host->tray_runs = true;
  // show_tray is not called again: the tray is looked at when the event comes, so its earlier
  // absence is not remembered.
  handle_window_event(app, WindowEvent::Resized);
  shell.run_posted();
  EXPECT_FALSE(shell.exists);
  EXPECT_TRUE(logged("window released to the tray"));
}

TEST_F(MainWindow, TheTrayHintAppearsOnce) {
  AppState& state = with_state();
  // The second close finds tray_hint_shown already set, so one notification is expected, not two.
  for (int i = 0; i < 2; ++i) {
    show_main_window(app);
    handle_window_event(app, WindowEvent::CloseRequested);
    shell.run_posted();
  }
  EXPECT_THAT(shell.notifications(),
              ElementsAre(std::pair<std::string, std::string>(
                  "Zavo is still running",
                  "Zavo is in the tray. Click its icon and choose Open Zavo to open it, or Quit to quit.")));
  EXPECT_TRUE(state.tray_hint_shown);
}

TEST_F(MainWindow, AFailedHideShowsNoHint) {
  AppState& state = with_state();
  // A running UI job makes hide_to_tray hide the window instead of releasing it, and hiding is the
  // step that fails here.
  UiJob job(app);
  hide_to_tray(app);  // no window: the hide fails
  EXPECT_FALSE(state.tray_hint_shown);
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(MainWindow, MovesAndResizesRecordThePlacement) {
  AppState& state = with_state();
  show_main_window(app);
  // The event carries only its kind, so the handler must ask the shell for the position and size
  // set here.
  shell.position = {40, 30};
  shell.size = {1000, 700};
  handle_window_event(app, WindowEvent::Moved);
  EXPECT_EQ(state.geometry, (Geometry{40, 30, 1000, 700, false}));
  EXPECT_EQ(load_geometry(read_file(state.geometry_path)).value(), *state.geometry);

  // The maximised bounds of 1920x1050 must not replace 1000x700, or leaving the maximised state
  // after a restart would keep the window at full size.
  shell.state.maximized = true;
  shell.position = {0, 0};
  shell.size = {1920, 1050};
  handle_window_event(app, WindowEvent::Resized);  // maximised: the normal placement kept
  EXPECT_EQ(state.geometry, (Geometry{40, 30, 1000, 700, true}));

  shell.state.visible = false;
  shell.state.maximized = false;
  handle_window_event(app, WindowEvent::Moved);  // hidden: nothing recorded
  // The shell no longer reports maximized, so a recorded event would have turned this false.
  EXPECT_TRUE(state.geometry->maximized);
}

// With no earlier normal placement to keep, storing the maximised bounds would pass them off as
// the normal ones.
TEST_F(MainWindow, MaximisedWithoutAKnownPlacementRecordsNothing) {
  AppState& state = with_state();
  show_main_window(app);
  shell.state.maximized = true;
  handle_window_event(app, WindowEvent::Resized);
  EXPECT_EQ(state.geometry, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state.geometry_path));
}

TEST_F(MainWindow, TheLastUiJobReleasesAHiddenWindow) {
  AppState& state = with_state();
  show_main_window(app);
  {
    UiJob a(app);
    {
      // std::move forces a real move, which plain `UiJob b(UiJob(app))` would elide. If the
      // emptied temporary also ended its job, the count would be 1 here instead of 2.
      UiJob b(std::move(UiJob(app)));  // a moved job ends once
      EXPECT_EQ(state.ui_jobs.load(), 2u);
    }
    EXPECT_EQ(state.ui_jobs.load(), 1u);
    handle_window_event(app, WindowEvent::CloseRequested);  // hidden, kept
    shell.run_posted();
    EXPECT_TRUE(shell.exists);
  }
  // The closing brace ended `a`, the last job, while the window was hidden; run_posted then
  // carries out the release.
  EXPECT_EQ(state.ui_jobs.load(), 0u);
  shell.run_posted();
  EXPECT_FALSE(shell.exists);
  EXPECT_TRUE(logged("UI jobs finished while hidden; releasing the window"));

  // Ending while the window is shown changes nothing.
  show_main_window(app);
  { UiJob c(app); }
  shell.run_posted();
  EXPECT_TRUE(shell.exists);
  EXPECT_TRUE(shell.state.visible);
}

TEST_F(MainWindow, ReviewBufferIsKeptUntilThePageTakesIt) {
  AppState& state = with_state();
  send_ui_action(app);  // creates the window; its page is not ready
  send_ui_action(app);
  EXPECT_TRUE(shell.emitted().empty());
  // Taking the action also marks the page ready, which is why the next send_ui_action emits at
  // once. The two sends before it left a single pending action.
  EXPECT_EQ(take_pending_ui_action(state), std::optional<std::string>("reviewBuffer"));
  EXPECT_EQ(take_pending_ui_action(state), std::nullopt);  // taken once

  send_ui_action(app);  // the page is ready now: sent
  ASSERT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(shell.emitted()[0].event, "clips://ui-action");
  EXPECT_EQ(shell.emitted()[0].payload, "reviewBuffer");

  // A released window leaves the flag; the next window clears it again.
  release_window(app);
  shell.run_posted();
  EXPECT_TRUE(state.pending_ui.page_ready);
  // page_ready is still true from the released window. Opening the new window has to clear it
  // before the action is dispatched, or the action would be emitted to a page that has not loaded
  // yet.
  send_ui_action(app);
  EXPECT_EQ(shell.emitted().size(), 1u);
  EXPECT_EQ(state.pending_ui.action, std::optional<std::string>("reviewBuffer"));
}

// on_end allows a load while fewer than three earlier loads are under 60 s old, and refused ends
// are not counted. In the fourth case the loads are at 0, 1 and 2; at 61 only the one at 2 is
// still under a minute, so the page is loaded. Had the refusals at 3 and 4 counted, there would be
// three.
TEST(PageReloads, AtMostThreeLoadsWithinAMinute) {
  using std::chrono::seconds;
  struct Step {
    int at;     // seconds from the first end
    bool load;  // loaded again
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three ends within a minute are each loaded again, the fourth is not",
       {{0, true}, {10, true}, {20, true}, {30, false}}},
      {"a load a minute old no longer counts", {{0, true}, {10, true}, {20, true}, {60, true}, {61, false}}},
      {"just under a minute it still counts", {{0, true}, {1, true}, {2, true}, {59, false}, {60, true}}},
      {"ends given up on do not count as loads", {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {61, true}}},
      {"ends far apart are always loaded again", {{0, true}, {61, true}, {122, true}, {183, true}, {244, true}}},
  };
  for (const auto& c : cases) {
    PageReloads reloads;
    const MonotonicTime start{std::chrono::hours(5)};
    for (const Step& step : c.steps) {
      EXPECT_EQ(reloads.on_end(start + seconds(step.at)), step.load) << c.name << ", at " << step.at << " s";
      EXPECT_EQ(reloads.given_up(), !step.load) << c.name << ", at " << step.at << " s";
    }
    // Without the reset, a row that ends in a refusal would be refused again at the same second.
    reloads.reset();
    EXPECT_FALSE(reloads.given_up()) << c.name;
    EXPECT_TRUE(reloads.on_end(start + seconds(c.steps.back().at))) << c.name << ": counting starts afresh";
  }
}

TEST_F(MainWindow, AnEndedPageIsLoadedAgainAndAUiActionWaitsForTheNewOne) {
  AppState& state = with_state();
  show_main_window(app);
  EXPECT_EQ(take_pending_ui_action(state), std::nullopt);  // the first page is ready
  shell.calls.clear();

  handle_page_end(app, shell::PageEnd::Crashed);
  EXPECT_THAT(shell.calls, ElementsAre("reload_page"));
  EXPECT_FALSE(state.pending_ui.page_ready);
  EXPECT_TRUE(logged("the page's web process crashed; loading the page again"));
  // Sent while the new page loads, the action waits for it instead of going to the page that ended.
  send_ui_action(app);
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_EQ(take_pending_ui_action(state), std::optional<std::string>("reviewBuffer"));

  // Two more ends within the minute are loaded again; the fourth is given up on with a notification.
  clock.advance(std::chrono::seconds(20));
  handle_page_end(app, shell::PageEnd::ExceededMemory);
  EXPECT_TRUE(logged("the page's web process went past its memory limit; loading the page again"));
  clock.advance(std::chrono::seconds(20));
  handle_page_end(app, shell::PageEnd::TerminatedByApi);
  EXPECT_TRUE(logged("the page's web process was ended through the web engine's call; loading the page again"));
  EXPECT_TRUE(shell.notifications().empty());
  shell.calls.clear();
  // This is 59 s after the first load, so all three still count; at 60 s the first would drop out
  // and the page would be loaded again.
  clock.advance(std::chrono::seconds(19));
  (void)take_pending_ui_action(state);
  // The take just above marked the page ready, so the check of page_ready below shows that giving
  // up clears it too.
  handle_page_end(app, shell::PageEnd::Crashed);
  EXPECT_TRUE(shell.calls.empty()) << "loaded again a fourth time within a minute";
  EXPECT_FALSE(state.pending_ui.page_ready);
  EXPECT_THAT(shell.notifications(),
              ElementsAre(std::pair<std::string, std::string>(kPageGoneTitle, kPageGoneBody)));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::Warn);
  EXPECT_EQ(records.back().text,
            "the page's web process crashed; it was loaded again 3 times within 60 s, so it waits until the window is "
            "opened");

  // Opening the window loads the page that was given up on, and counting starts afresh.
  show_main_window(app);
  EXPECT_THAT(shell.calls, ElementsAre("reload_page", "show_window", "unminimize_window", "focus_window"));
  EXPECT_FALSE(state.pending_ui.page_ready);
  shell.calls.clear();
  show_main_window(app);  // a page that loads: only brought forward
  EXPECT_THAT(shell.calls, ElementsAre("show_window", "unminimize_window", "focus_window"));
  shell.calls.clear();
  // The clock still stands at 59 s, where the loads at 0, 20 and 40 s would refuse another; this
  // one goes ahead because opening the window reset the count.
  handle_page_end(app, shell::PageEnd::Crashed);
  EXPECT_THAT(shell.calls, ElementsAre("reload_page"));
}

// While quitting, the handler changes nothing: page_ready keeps the value that taking the action
// gave it.
TEST_F(MainWindow, APageThatEndsWhileTheProgramQuitsIsNotLoadedAgain) {
  AppState& state = with_state();
  show_main_window(app);
  (void)take_pending_ui_action(state);
  shell.calls.clear();
  state.quitting.store(true);
  handle_page_end(app, shell::PageEnd::Crashed);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(state.pending_ui.page_ready);
}

}  // namespace
}  // namespace zavo::app
