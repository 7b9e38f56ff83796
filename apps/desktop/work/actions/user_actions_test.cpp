/*
 * Checks run_action, launch_task and ActionRunner against doubles in place of an engine, a desktop
 * and a page. FakeEngine notes the name and thread of each operation and answers with a default
 * value or one set error; Recorder builds Outlets that store what they are given, and
 * RecordingActions stores what would be spawned. Tests of the free functions run on the test
 * thread and can read the doubles straight away, while the ActionRunner tests read them after the
 * threads have been joined.
 */
#include "apps/desktop/work/actions/user_actions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include <mutex>
#include <thread>

namespace zavo::desktop {
namespace {

// The engine's verbs recording their calls and answering as told.
struct FakeEngine : EngineVerbs {
  // Guards calls and threads, which several action threads may append to at once.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Set by the test before an action starts. The operations leave it as it is, so capturing stays
  // false after a start_capture.
  EngineStatus state;
  std::optional<CoreError> fail_with;  // every operation fails with it
  Tools tool_summary;
  std::vector<std::thread::id> threads;

  // When set, each call waits (at most 10 s) until this many calls are under
  // way at once: actions that run side by side meet here.
  std::size_t meet = 0;
  std::condition_variable met;

  // The shared body of the five operations. It notes the call before it answers, so a call told to
  // fail is still counted.
  template <class T>
  Result<T> call(const char* name) {
    std::unique_lock lock(mutex);
    calls.push_back(name);
    threads.push_back(std::this_thread::get_id());
    if (meet > 0) {
      // With meet at 2, the first call finds calls.size() at 1 and waits, which releases the
      // mutex; the second raises it to 2, wakes the first and passes without waiting. The time
      // limit keeps a lone call from hanging the test.
      met.notify_all();
      met.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= meet; });
    }
    if (fail_with) return fail(*fail_with);
    return T{};
  }
  void set_state(bool capturing, bool recording) {
    state.capturing = capturing;
    state.recording = recording;
  }
  // Like tools, this does not go through call: it neither fails nor shows up in calls.
  EngineStatus status() override { return state; }
  Result<EngineStatus> start_capture() override { return call<EngineStatus>("start_capture"); }
  Result<EngineStatus> stop_capture() override { return call<EngineStatus>("stop_capture"); }
  Result<LibraryItem> save_clip(std::optional<std::uint32_t>, std::vector<std::string>) override {
    return call<LibraryItem>("save_clip");
  }
  Result<EngineStatus> start_recording() override { return call<EngineStatus>("start_recording"); }
  Result<LibraryItem> stop_recording() override { return call<LibraryItem>("stop_recording"); }
  Tools tools() override { return tool_summary; }
};

// Collects what goes out through the outlets. The lambdas capture this object, so it must outlive
// a runner that holds them; the tests declare it before the runner, which is then destroyed first.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> warnings;
  std::vector<std::function<void()>> posted;
  int shown = 0;

  Outlets outlets() {
    Outlets o;
    o.log = [this](LogLevel level, std::string_view target, std::string_view text) {
      std::lock_guard lock(mutex);
      // Warn and Info are told apart; any other level is written as "error".
      const char* l = level == LogLevel::Warn ? "warn" : level == LogLevel::Info ? "info" : "error";
      log.push_back(fmt_line(l, target, text));
    };
    o.notify = [this](std::string_view t, std::string_view b) {
      std::lock_guard lock(mutex);
      notes.push_back({std::string(t), std::string(b)});
    };
    o.warn_page = [this](std::string_view m) {
      std::lock_guard lock(mutex);
      warnings.push_back(std::string(m));
    };
    o.show_main_window = [this] { ++shown; };
    // Jobs are kept and not run, so a test can tell a window that was asked for from one that was
    // shown.
    o.post = [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(job));
    };
    return o;
  }
  static std::string fmt_line(const char* level, std::string_view target, std::string_view text) {
    return std::string(level) + " " + std::string(target) + ": " + std::string(text);
  }
};

// Takes the runner's place for launch_task: a spawn is noted and nothing runs, so the engine sees
// no start_capture from it.
struct RecordingActions : UserActions {
  std::vector<Action> spawned;
  void spawn(Action a) override { spawned.push_back(a); }
};

TEST(UserActions, EachActionCallsTheEngineByItsState) {
  struct Case {
    Action action;
    bool capturing, recording;
    std::vector<std::string> calls;
    bool starting = false;  // a start waits for the desktop (its dialog may be up)
  };
  // ToggleCapture looks at capturing and starting, ToggleRecording at recording alone: the row
  // with capturing true and recording false still starts a recording.
  const Case cases[] = {
      {Action::StartCapture, false, false, {"start_capture"}},
      {Action::ToggleCapture, false, false, {"start_capture"}},
      {Action::ToggleCapture, true, false, {"stop_capture"}},
      // A second press while the first start waits calls that start off.
      {Action::ToggleCapture, false, false, {"stop_capture"}, true},
      {Action::SaveClip, true, false, {"save_clip"}},
      {Action::ToggleRecording, false, false, {"start_recording"}},
      {Action::ToggleRecording, true, false, {"start_recording"}},
      {Action::ToggleRecording, true, true, {"stop_recording"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(action_name(c.action)) + (c.starting ? " while starting" : ""));
    // Fresh doubles for each row, so one row's calls cannot pass for another's.
    FakeEngine engine;
    engine.set_state(c.capturing, c.recording);
    engine.state.starting = c.starting;
    Recorder rec;
    // Empty quit steps will do, as no row is a Quit.
    run_action(engine, rec.outlets(), {}, c.action);
    EXPECT_EQ(engine.calls, c.calls);
    EXPECT_TRUE(rec.log.empty());  // success says nothing: the engine's events do
    EXPECT_TRUE(rec.notes.empty());
    EXPECT_TRUE(rec.warnings.empty());
  }
}

TEST(UserActions, AFailureIsLoggedNotifiedAndSentToThePage) {
  FakeEngine engine;
  engine.fail_with = CoreError::not_capturing();
  Recorder rec;
  run_action(engine, rec.outlets(), {}, Action::SaveClip);
  EXPECT_EQ(rec.log, std::vector<std::string>{"warn zavo_lib::actions: SaveClip failed: Capture is not running."});
  EXPECT_EQ(rec.notes, (std::vector<std::pair<std::string, std::string>>{{"Zavo", "Capture is not running."}}));
  EXPECT_EQ(rec.warnings, std::vector<std::string>{"Capture is not running."});

  // The same recorder takes this second failure, hence back(): the first log entry is still the
  // SaveClip one.
  engine.fail_with = CoreError::already_capturing();
  run_action(engine, rec.outlets(), {}, Action::StartCapture);
  EXPECT_EQ(rec.log.back(), "warn zavo_lib::actions: StartCapture failed: Capture is already running.");
}

TEST(UserActions, QuitStopsCaptureAndExitsWithZeroEvenWhenTheStopFails) {
  struct Case {
    bool capturing, starting;
    bool stops;
  };
  // The rows are a running capture, one still starting and none at all. Either flag is enough for
  // a stop, so only the last row expects no call.
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "capturing " << c.capturing << ", starting " << c.starting);
    FakeEngine engine;
    engine.state.capturing = c.capturing;
    engine.state.starting = c.starting;
    // Makes the stop fail in the rows that reach it; the exit must follow all the same, with
    // nothing reported.
    engine.fail_with = CoreError::ffmpeg("the stop failed");
    Recorder rec;
    // One list takes all three steps, so their order is checked and not just that they ran.
    std::vector<std::string> order;
    QuitSteps quit{[&] { order.push_back("quitting"); }, [&] { order.push_back("not capturing"); },
                   [&](int code) { order.push_back("exit " + std::to_string(code)); }};
    run_action(engine, rec.outlets(), quit, Action::Quit);
    EXPECT_EQ(engine.calls, c.stops ? std::vector<std::string>{"stop_capture"} : std::vector<std::string>{});
    EXPECT_EQ(order, (std::vector<std::string>{"quitting", "not capturing", "exit 0"}));
    EXPECT_TRUE(rec.log.empty());
    EXPECT_TRUE(rec.notes.empty());
    EXPECT_TRUE(rec.warnings.empty());
  }
}

TEST(LaunchTask, LogsTheToolsAndStartsCaptureOnlyWhenAsked) {
  struct Case {
    bool start_on_launch;
    bool ffmpeg;
    std::vector<Action> spawned;
    bool notified;
  };
  // The tools line is expected in all four rows; whether FFmpeg is there changes what happens next
  // only when the start was asked for.
  const Case cases[] = {
      {false, true, {}, false},
      {false, false, {}, false},
      {true, true, {Action::StartCapture}, false},
      {true, false, {}, true},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    // Without FFmpeg the default Tools stays, with no path, version or encoders, which gives "none
    // (not found), 0 encoders".
    if (c.ffmpeg) engine.tool_summary = Tools{"/usr/bin/ffmpeg", std::nullopt, "5.1.6-0+deb12u1", {"a", "b", "c"}, {}};
    Recorder rec;
    RecordingActions actions;
    launch_task(engine, actions, rec.outlets(), c.start_on_launch);
    ASSERT_EQ(rec.log.size(), 1u);
    EXPECT_EQ(rec.log[0], c.ffmpeg ? "info zavo_lib: ffmpeg: \"/usr/bin/ffmpeg\" (5.1.6-0+deb12u1), 3 encoders"
                                   : "info zavo_lib: ffmpeg: none (not found), 0 encoders");
    EXPECT_EQ(actions.spawned, c.spawned);
    if (c.notified) {
      EXPECT_EQ(rec.notes, (std::vector<std::pair<std::string, std::string>>{
                               {"Zavo", "Capture did not start: FFmpeg is needed. Open Zavo to install it."}}));
      ASSERT_EQ(rec.posted.size(), 1u);  // the window is shown on the main thread
      EXPECT_EQ(rec.shown, 0);
      // Plays the main thread's part by running the posted job, which takes shown from 0 to 1.
      rec.posted[0]();
      EXPECT_EQ(rec.shown, 1);
    } else {
      EXPECT_TRUE(rec.notes.empty());
      EXPECT_TRUE(rec.posted.empty());
    }
  }
  // A path without a version: the two fall back separately, and the quotes inside the path come
  // out escaped.
  EXPECT_EQ(tools_log_text(Tools{"/odd \"path\"/ffmpeg", std::nullopt, std::nullopt, {}, {}}),
            "ffmpeg: \"/odd \\\"path\\\"/ffmpeg\" (not found), 0 encoders");
}

TEST(ActionRunner, RunsEachActionOnAThreadOfItsOwnAndJoinsThem) {
  auto engine = std::make_shared<FakeEngine>();
  engine->state.capturing = true;
  engine->meet = 2;  // the second save begins while the first is still under way
  Recorder rec;
  ActionRunner runner(engine, rec.outlets(), {});
  runner.spawn(Action::SaveClip);
  runner.spawn(Action::SaveClip);  // two presses: two saves side by side
  runner.start_launch_task(false);
  runner.join_all();
  // Both entries have the same name, so it does not matter which thread took the mutex first.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"save_clip", "save_clip"}));
  for (auto id : engine->threads) EXPECT_NE(id, std::this_thread::get_id());
  // The ids must differ because both calls were under way together; a thread that had already been
  // joined could have had its id reused.
  EXPECT_NE(engine->threads[0], engine->threads[1]);
  // Both saves succeed and so log nothing, and false keeps the launch task from starting capture.
  EXPECT_EQ(rec.log.size(), 1u);  // the launch task's tools line
}

TEST(ActionRunner, TheLaunchTaskStartsCaptureThroughTheRunner) {
  auto engine = std::make_shared<FakeEngine>();
  engine->tool_summary.ffmpeg = "/usr/bin/ffmpeg";
  // A success leaves no trace in the log, so the failure is what shows that the start went through
  // run_action.
  engine->fail_with = CoreError::ffmpeg_missing();
  Recorder rec;
  {
    ActionRunner runner(engine, rec.outlets(), {});
    runner.start_launch_task(true);
  }  // the destructor joins the launch task and the action it started
  EXPECT_EQ(engine->calls, std::vector<std::string>{"start_capture"});
  // The tools line comes before this one, as launch_task logs it before it spawns the action.
  EXPECT_EQ(rec.log.back(),
            "warn zavo_lib::actions: StartCapture failed: FFmpeg was not found. Install it or set its path in Settings.");
}

}  // namespace
}  // namespace zavo::desktop
