/*
 * Drives the exit decision, the final exit and the hand-over of a second start by calling their
 * handlers directly, with no main loop running. Outcomes are read back from what the fixture's
 * shell, the scripted verbs, the event sink and the log have recorded. A fixture counts as not set
 * up until `with_state` is called, which the tests use to cover the time before setup. Where a
 * running capture matters, an engine built of fakes is attached to that state, and one test runs
 * the final exit on a second thread to show that it waits.
 */
#include "apps/desktop/program/run_loop.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "tests/support/desktop/app_fixture.hpp"
#include "tests/support/desktop/scripted_verbs.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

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
  const std::vector<Case> cases = {
      {"before setup registered the state: passes", false, false, std::nullopt, false},
      {"last window gone while living in the tray: refused", true, false, std::nullopt, true},
      {"after Quit or a quitting close: passes", true, true, std::nullopt, false},
      {"explicit exit with a code passes while not quitting", true, false, 0, false},
      {"a restart's code passes", true, false, 3, false},
  };
  for (const auto& c : cases) {
    test_support::AppFixture f;
    // The row without a registered state leaves its `quitting` value unused, as there is nothing
    // to hold it.
    if (c.registered) f.with_state().quitting = c.quitting;
    EXPECT_EQ(handle_run_event(f.app, ExitRequested{c.code}), c.refused) << c.name;
    // The same request now goes through the asking side, which must agree with the decision: code
    // 3 quits with 3, no code while quitting gives 0, and a refused request leaves `quit_code`
    // empty.
    request_exit(f.app, c.code);
    EXPECT_EQ(f.shell.quit_code.has_value(), !c.refused) << c.name;
    if (!c.refused) EXPECT_EQ(*f.shell.quit_code, c.code.value_or(0)) << c.name;
  }
}

TEST(RunEvents, FinalExitSavesThePlacementAndStopsARunningCapture) {
  for (const bool capturing : {false, true}) {
    test_support::AppFixture f;
    AppState& state = f.with_state();
    auto verbs = std::make_shared<test::ScriptedVerbs>();
    state.capturing = capturing;
    state.geometry = Geometry{1, 2, 300, 400, false};
    state.geometry_saved_at = f.clock.now_monotonic();  // just saved: the throttle must not skip the exit's save
    EXPECT_FALSE(handle_run_event(f.app, FinalExit{verbs}));
    // The stop depends on the flag, but the placement must be saved in both passes.
    EXPECT_EQ(verbs->calls("stop_capture"), capturing ? 1 : 0);
    EXPECT_TRUE(std::filesystem::exists(state.geometry_path));
  }
  // Here the verbs pointer is null and no state exists, so the handler must get by without either.
  test_support::AppFixture bare;
  EXPECT_FALSE(handle_run_event(bare.app, FinalExit{}));  // nothing registered: passed over
}

// An engine of fakes whose folders lie in `dir`.
std::shared_ptr<Engine> fake_engine(const test::TempDir& dir, std::shared_ptr<EventSink> events) {
  EngineInputs inputs;
  inputs.data_dir = dir / "data";
  inputs.cache_dir = dir / "cache";
  inputs.events = std::move(events);
  inputs.settings = Settings::defaults();
  inputs.library = std::make_shared<test::FakeLibrary>();
  inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
  inputs.backend = std::make_shared<test::FakeCaptureBackend>();
  return Engine::create(std::move(inputs));
}

// A capture whose start has just ended, before its status event reached the
// program's flag, is stopped as well.
TEST(RunEvents, FinalExitStopsACaptureTheStatusHasNotToldYet) {
  test::TempDir dir;
  std::shared_ptr<Engine> engine = fake_engine(dir, std::make_shared<test::CollectingEventSink>());
  // Set directly, without a start, so the engine has a pipeline while the program's flag still
  // says false. The one stop expected below can therefore only come from asking the engine.
  engine->state.pipeline.set(std::make_shared<test::FakePipeline>(test::FakePipelineFacts{.folder = dir / "cache" / "s"}));

  test_support::AppFixture f;
  AppState& state = f.with_state();
  state.engine = engine;
  state.capturing = false;
  auto verbs = std::make_shared<test::ScriptedVerbs>();
  EXPECT_FALSE(handle_run_event(f.app, FinalExit{verbs}));
  EXPECT_EQ(verbs->calls("stop_capture"), 1);
  // The pipeline was put in by hand, so it is taken out by hand before the engine and its folder
  // go.
  engine->state.pipeline.set(nullptr);
}

TEST(RunEvents, FinalExitWaitsForTheEnginesRestartWorkers) {
  test::TempDir dir;
  auto sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine = fake_engine(dir, sink);
  auto failed = std::make_shared<test::FakePipeline>(test::FakePipelineFacts{.folder = dir / "cache" / "s"});
  failed->fail("FFmpeg exited with exit code: 1.");
  engine->state.pipeline.set(failed);
  engine->state.restart_count.store(1);  // no restart: the worker reports the stop

  test_support::AppFixture f;
  f.with_state().engine = engine;
  std::unique_lock control(engine->state.control);  // the worker waits for it
  engine->pipeline_callbacks().on_failure("FFmpeg exited with exit code: 1.");
  // Needs its own thread: the exit waits for the worker, the worker waits for `control`, and this
  // thread holds it, so a direct call would deadlock. With no verbs given, the events can only
  // come from the worker.
  std::thread exit([&] { handle_run_event(f.app, FinalExit{}); });
  // Shows that the worker has reported nothing while the lock is held; it does not show how far
  // the exit thread has come.
  EXPECT_EQ(sink->count(), 0u);
  control.unlock();
  exit.join();
  // Read straight after the join, with no polling, so an exit that returned before the worker
  // ended could be caught with events missing.
  EXPECT_THAT(sink->types(), ElementsAre("captureStopped", "status"));  // the worker had ended
}

TEST(RunEvents, ASecondStartOnlyBringsTheWindowForward) {
  test_support::AppFixture f;
  f.with_state();
  // "--autostart" is not a command, so this start counts as one without commands and creates the
  // absent window.
  on_second_instance(f.app, {"--autostart"}, "/");
  EXPECT_TRUE(f.shell.exists);
  EXPECT_TRUE(f.shell.state.visible);
  // Drops the calls made while creating the window, so the list below holds just those for a
  // window that already exists.
  f.shell.calls.clear();
  on_second_instance(f.app, {}, "/");
  EXPECT_THAT(f.shell.calls, ElementsAre("show_window", "unminimize_window", "focus_window"));
}

// A second start with commands runs their actions in the running program
// and brings no window forward; before setup has made the hotkeys each is
// only logged.
TEST(RunEvents, ASecondStartWithCommandsActsWithoutAWindow) {
  test_support::AppFixture f;
  f.with_state();
  on_second_instance(f.app, {"--save-clip"}, "/");
  EXPECT_TRUE(f.logged("Command --save-clip ignored: Zavo has not finished starting"));

  // Records the actions in order instead of running them.
  struct Actions : desktop::UserActions {
    std::vector<desktop::Action> spawned;
    void spawn(desktop::Action a) override { spawned.push_back(a); }
  };
  auto actions = std::make_shared<Actions>();
  int reviews = 0;
  desktop::Outlets outlets;
  outlets.send_review_buffer = [&] { ++reviews; };
  // From here on commands reach their actions; the call above ran with no hotkeys set and was only
  // logged.
  f.app.hotkeys = std::make_shared<desktop::HotkeyBindings>(
      desktop::HotkeyBindings::Connections{f.hotkeys, actions, {}, outlets, {}});
  // Three of the four commands arrive as spawned actions in argument order, while "--open-review"
  // goes through the outlet and is counted in `reviews`.
  on_second_instance(f.app, {"--toggle-capture", "--save-clip", "--toggle-recording", "--open-review"}, "/");
  EXPECT_THAT(actions->spawned, ElementsAre(desktop::Action::ToggleCapture, desktop::Action::SaveClip,
                                            desktop::Action::ToggleRecording));
  EXPECT_EQ(reviews, 1);
  // The shell's calls were never cleared, so this covers the ignored command as well as the four
  // that acted.
  EXPECT_FALSE(f.shell.exists);
  EXPECT_TRUE(f.shell.calls.empty());
}

}  // namespace
}  // namespace zavo::app
