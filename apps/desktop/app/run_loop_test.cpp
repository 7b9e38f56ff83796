/*
 * Drives the run-loop handlers against a fake shell and checks which exits are refused, what the
 * final exit still does and how a second start is answered. Each scenario builds its own fixture,
 * and calling `with_state` is what separates a registered program from one still before setup.
 */
#include "apps/desktop/app/run_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/app/app_fixture_test.hpp"

namespace zavo::app {
namespace {

using ::testing::ElementsAre;

TEST(RunEvents, ExitRequestDecision) {
  struct Case {
    const char* name;
    bool registered;
    bool quitting;
    std::optional<int> code;
    bool refused;
  };
  // An exit is refused only when the state is registered, `quitting` is false and no code is
  // given. A code of 0 still counts as a code, so {true, false, 0} passes while {true, false,
  // nullopt} is refused.
  const std::vector<Case> cases = {
      {"before setup registered the state: passes", false, false, std::nullopt, false},
      {"last window gone while living in the tray: refused", true, false, std::nullopt, true},
      {"after Quit or a quitting close: passes", true, true, std::nullopt, false},
      {"explicit exit with a code passes while not quitting", true, false, 0, false},
      {"a restart's code passes", true, false, 3, false},
  };
  for (const auto& c : cases) {
    test_support::AppFixture f;
    if (c.registered) f.with_state().quitting = c.quitting;
    EXPECT_EQ(handle_run_event(f.app, ExitRequested{c.code}), c.refused) << c.name;
    request_exit(f.app, c.code);
    EXPECT_EQ(f.shell.quit_code.has_value(), !c.refused) << c.name;
    // A passed exit without a code must quit with 0, while a given code such as 3 arrives
    // unchanged.
    if (!c.refused) EXPECT_EQ(*f.shell.quit_code, c.code.value_or(0)) << c.name;
  }
}

TEST(RunEvents, FinalExitSavesThePlacementAndStopsARunningCapture) {
  for (const bool capturing : {false, true}) {
    test_support::AppFixture f;
    AppState& state = f.with_state();
    int stops = 0;
    f.app.stop_capture = [&] { ++stops; };
    state.capturing = capturing;
    state.geometry = Geometry{1, 2, 300, 400, false};
    state.geometry_saved_at = f.clock.now_monotonic();  // just saved: the throttle must not skip the exit's save
    EXPECT_FALSE(handle_run_event(f.app, FinalExit{}));
    EXPECT_EQ(stops, capturing ? 1 : 0);
    EXPECT_TRUE(std::filesystem::exists(state.geometry_path));
  }
  test_support::AppFixture bare;
  EXPECT_FALSE(handle_run_event(bare.app, FinalExit{}));  // nothing registered: passed over
}

TEST(RunEvents, ASecondStartOnlyBringsTheWindowForward) {
  test_support::AppFixture f;
  f.with_state();
  on_second_instance(f.app, {"--autostart"}, "/");
  EXPECT_TRUE(f.shell.exists);
  EXPECT_TRUE(f.shell.state.visible);
  // The first start's calls are dropped, so the exact list below covers just a window that already
  // exists.
  f.shell.calls.clear();
  on_second_instance(f.app, {}, "/");
  EXPECT_THAT(f.shell.calls, ElementsAre("show_window", "unminimize_window", "focus_window"));
}

}  // namespace
}  // namespace zavo::app
