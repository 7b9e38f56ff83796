// Auto-capture end to end on the test's X server with openbox: the watcher's
// thread with the system's desktop (Steam files below a temporary home, /proc,
// the X11 backend), the real pipeline and FFmpeg, and copies of the test
// window program in a Steam tree. The test lets each 3 s tick pass.
#include "core/engine/auto_capture.hpp"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/capture_target.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/window_watchdog.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/steam_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/window_manager.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The watcher's 3 s waits end when the test lets a tick run; its shorter
// polls pass at once. Time moves by the waits.
class GatedClock final : public AutoCaptureClock {
 public:
  // Read under the mutex because the watcher's thread moves now_ in wait() while the test's thread
  // drives run_tick().
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Only a wait of exactly kAutoCaptureTick is gated; a wait of any other length moves the time on
  // and returns at once. The result is the watcher's stop request.
  bool wait(std::chrono::milliseconds duration, AutoCaptureWatcher& watcher) override {
    std::unique_lock lock(mutex_);
    if (duration == kAutoCaptureTick) {
      // Counted before blocking: a new entry is how run_tick() learns that the tick before it is
      // over.
      ++entered_;
      // Wakes run_tick(). The loop below also polls every 20 ms, because a stop request does not
      // notify changed_ and would otherwise go unseen while no permit comes.
      changed_.notify_all();
      while (permits_ == 0 && !watcher.stop_requested()) changed_.wait_for(lock, 20ms);
      // A stop leaves without using a permit or moving the time.
      if (watcher.stop_requested()) return true;
      --permits_;
    }
    // One permitted 3 s wait takes now_ from 1000 s to 1003 s, however long the test really took.
    now_ += duration;
    return watcher.stop_requested();
  }
  // Lets one tick run and waits until it is over (the watcher waits again).
  bool run_tick() {
    std::unique_lock lock(mutex_);
    // The watcher must stand at its first gated wait before the count is taken. Otherwise its
    // arrival there would be mistaken for a finished tick.
    if (!changed_.wait_for(lock, 60s, [&] { return entered_ > 0; })) return false;
    const int before = entered_;
    ++permits_;
    changed_.notify_all();
    // With entered_ at 1, the permit lets the watcher go, it does its work and comes back to make
    // it 2. So whatever the tick did has happened when this returns true; false means the watcher
    // did not come back in 120 s.
    return changed_.wait_for(lock, 120s, [&] { return entered_ > before; });
  }

 private:
  // Guards the time and both counters, which the test's and the watcher's threads share.
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_ = time_point{} + 1000s;
  // Gated waits begun so far; it only grows.
  int entered_ = 0;
  // Ticks allowed but not yet taken: run_tick() adds one, wait() takes one.
  int permits_ = 0;
};

// The window watchdog looks but never counts time: the tick decides here.
class StillWatchdogClock final : public WatchdogClock {
 public:
  // Two readings never differ, so no time limit of the watchdog can run out.
  time_point now() override { return time_point{} + 1000s; }
  // A real sleep, so that a loop over tick() does not spin.
  void tick() override { std::this_thread::sleep_for(50ms); }
};

// Runs an engine on the X11 backend with its watcher on the gated clock. SetUp prepares the Steam
// tree, and each test calls start_engine() itself, since one of them needs its window open before
// the watcher exists.
class AutoCaptureEndToEnd : public test::WindowManagerTest {
 protected:
  void SetUp() override {
    test::WindowManagerTest::SetUp();
    // The base class may skip or fail the test, and returning from it does not end this function.
    if (IsSkipped() || HasFatalFailure()) return;
    // Cleared so that the encoder choice does not depend on the environment the test was started
    // from.
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
    tree_.emplace();
    tree_->set_running(0);
  }

  void TearDown() override {
    // Empty when the test was skipped or failed before start_engine().
    if (engine_) {
      (void)engine_->stop_capture();
      // Capture is stopped first, then the workers are joined while the engine still exists, and
      // only then is the reference dropped.
      engine_->join_workers();
      engine_.reset();
    }
  }

  void start_engine(AutoCapture automatic) {
    Settings settings = Settings::defaults();
    settings.library_dir = dir_.path() / "library";
    settings.system_audio = false;
    settings.microphone.reset();
    settings.fps = 30;
    settings.auto_capture = automatic;
    EngineInputs inputs;
    inputs.data_dir = dir_.path() / "data";
    inputs.cache_dir = dir_.path() / "cache";
    inputs.events = sink_;
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    PipelineFacilities facilities;
    facilities.start_window = x11::window_feeder_starter();
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.backend = std::make_shared<x11::X11Capture>(display_);
    inputs.program_dir = dir_.path() / "program";
    inputs.watchdog_clock = std::make_shared<StillWatchdogClock>();
    engine_ = Engine::create(std::move(inputs));
    // Comes after create() because it works on the finished engine. The desktop is built on the
    // engine's own backend, and clock_ stays with the fixture so that the test can release ticks.
    sync_auto_capture(*engine_, AutoCaptureFacilities{system_auto_capture_desktop(engine_->capture_backend(), display_),
                                                       clock_});
    // Without a watcher nothing would enter the gated wait, and run_tick() would sit out its 60 s.
    ASSERT_TRUE(engine_->state.auto_watcher.get());
  }

  // The arguments switch the two rules under test, and chosen apps stay off. With one rule on, a
  // Started event can only come from that rule.
  static AutoCapture automatic(bool steam, bool fullscreen) {
    AutoCapture a;
    a.enabled = true;
    a.steam_games = steam;
    a.chosen_apps = false;
    a.fullscreen_games = fullscreen;
    a.stop_delay_seconds = 0;
    a.review_when_closed = false;
    a.capture = AutoCaptureTarget::Window;
    a.sound = AutoCaptureSound::Off;
    a.microphone = AutoCaptureMicrophone::Off;
    return a;
  }

  // Returns the events since the test began, not those of the last tick, so expectations list the
  // whole history in order.
  std::vector<AutoCaptureEvent> auto_events() const {
    std::vector<AutoCaptureEvent> out;
    for (const EngineEvent& e : sink_->events()) {
      if (const auto* a = std::get_if<AutoCaptureEvent>(&e)) out.push_back(*a);
    }
    return out;
  }

  test::TestWindowProgram run(const fs::path& program) {
    auto started = test::TestWindowProgram::start(program);
    if (!started) ADD_FAILURE() << started.error().fmt();
    return std::move(*started);
  }

  test::TempDir dir_;
  // Optional because the tree is made only once the base set-up has passed.
  std::optional<test::SteamTree> tree_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<GatedClock> clock_ = std::make_shared<GatedClock>();
  std::shared_ptr<Engine> engine_;
};

// The window is already open at the first tick, which shows that an open window starts nothing
// until Steam reports the app as running.
TEST_F(AutoCaptureEndToEnd, ASteamGameIsCapturedByItsWindowAndStoppedOnceItHasGone) {
  const fs::path folder = tree_->add_app(570, "Window Game", "WindowGame");
  // The program is copied below the app's own folder, so the path of its process lies inside the
  // folder of app 570.
  auto game = run(test::SteamTree::copy_program(test::test_window_program(), folder / "bin", "windowgame"));
  auto window = game.open("main", 640, 480, "ff0000", "normal", "Window Game");
  ASSERT_TRUE(window) << window.error().fmt();
  start_engine(automatic(true, false));

  ASSERT_TRUE(clock_->run_tick());  // Steam runs nothing yet
  EXPECT_THAT(auto_events(), ::testing::IsEmpty());

  tree_->set_running(570);
  ASSERT_TRUE(clock_->run_tick());
  ASSERT_THAT(auto_events(),
              ::testing::ElementsAre(AutoCaptureEvent{AutoCaptureAction::Started, "Window Game", std::nullopt}));
  const EngineStatus status = engine_->status();
  EXPECT_TRUE(status.capturing);
  EXPECT_EQ(status.auto_capture_trigger, "Window Game");
  EXPECT_EQ(status.capture_source, "window");
  EXPECT_EQ(status.capture_target, "Window Game");
  std::shared_ptr<const CaptureTarget> pinned = engine_->state.pinned_target.get();
  ASSERT_TRUE(pinned);
  // Compares the handle, since another window could carry the same title.
  EXPECT_EQ(pinned->window, *window);
  std::shared_ptr<CapturePipeline> pipeline = engine_->pipeline();
  ASSERT_TRUE(pipeline);
  EXPECT_TRUE(pipeline->window_source());  // the window itself, not its screen region
  // The test's reference must not keep the pipeline alive past the engine's own stop.
  pipeline.reset();

  ASSERT_TRUE(clock_->run_tick());  // still running: nothing more
  EXPECT_EQ(auto_events().size(), 1u);

  tree_->set_running(0);
  (void)game.send("exit");
  // The process has to be gone before the tick, or the tick could still find it running.
  ASSERT_TRUE(game.child().wait_for(test::kWindowManagerWait));
  ASSERT_TRUE(clock_->run_tick());  // a stop delay of 0 s: the first tick without it stops
  EXPECT_THAT(auto_events(),
              ::testing::ElementsAre(AutoCaptureEvent{AutoCaptureAction::Started, "Window Game", std::nullopt},
                                     AutoCaptureEvent{AutoCaptureAction::Stopped, "Window Game", std::nullopt}));
  EXPECT_FALSE(engine_->pipeline());
  EXPECT_EQ(engine_->status().auto_capture_trigger, std::nullopt);
}

// No app is added to the Steam tree here and the Steam rule is off, so only the full-screen rule
// can act.
TEST_F(AutoCaptureEndToEnd, AFullScreenProgramFromAGameFolderStartsCaptureAndABrowserDoesNot) {
  const fs::path common = tree_->install() / "steamapps" / "common";
  start_engine(automatic(false, true));
  // A second desktop over the same backend lets the test ask the window questions itself, which
  // tells a wrong reading of the window from a wrong decision.
  const std::shared_ptr<AutoCaptureDesktop> desktop =
      system_auto_capture_desktop(engine_->capture_backend(), display_);

  // The same program named "chrome", in exclusive full screen: never.
  {
    // The browser lies in the same game folder and is full screen, so its program name is all that
    // keeps it from being captured.
    auto browser = run(test::SteamTree::copy_program(test::test_window_program(), common / "Browser", "chrome"));
    auto window = browser.open("main", 640, 480, "00ff00", "normal", "Browser");
    ASSERT_TRUE(window) << window.error().fmt();
    ASSERT_TRUE(browser.send("fullscreen main bypass"));
    ASSERT_TRUE(browser.send("activate main"));
    // Checked before the tick, so that the empty event list cannot come from a window that was not
    // in front or not yet full screen.
    EXPECT_EQ(desktop->foreground_window(), *window);
    EXPECT_TRUE(desktop->exclusive_fullscreen(*window));
    EXPECT_TRUE(desktop->is_fullscreen(*window));
    ASSERT_TRUE(clock_->run_tick());
    EXPECT_THAT(auto_events(), ::testing::IsEmpty());
    EXPECT_FALSE(engine_->pipeline());
    (void)browser.send("exit");
    ASSERT_TRUE(browser.child().wait_for(test::kWindowManagerWait));
  }

  // A window of a program under "steamapps/common": once it covers its
  // display (without asking to bypass the compositor).
  auto game = run(test::SteamTree::copy_program(test::test_window_program(), common / "FullGame", "fullgame"));
  auto window = game.open("main", 640, 480, "0000ff", "normal", "Full Game");
  ASSERT_TRUE(window) << window.error().fmt();
  ASSERT_TRUE(game.send("activate main"));
  // In front and in a game folder, but only 640 × 480: the tick below shows that this is not
  // enough.
  EXPECT_FALSE(desktop->is_fullscreen(*window));
  ASSERT_TRUE(clock_->run_tick());
  EXPECT_THAT(auto_events(), ::testing::IsEmpty());

  ASSERT_TRUE(game.send("fullscreen main"));
  // Not exclusive, yet full screen: covering the display is sufficient by itself.
  EXPECT_FALSE(desktop->exclusive_fullscreen(*window));
  EXPECT_TRUE(desktop->is_fullscreen(*window));
  ASSERT_TRUE(clock_->run_tick());
  EXPECT_THAT(auto_events(),
              ::testing::ElementsAre(AutoCaptureEvent{AutoCaptureAction::Started, "fullgame", std::nullopt}));
  // The trigger is the program's file name, not the window title "Full Game".
  EXPECT_EQ(engine_->status().auto_capture_trigger, "fullgame");
  std::shared_ptr<const CaptureTarget> pinned = engine_->state.pinned_target.get();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->window, *window);
}

}  // namespace
}  // namespace zavo
