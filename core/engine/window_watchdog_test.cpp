/*
 * Runs the watchdog loop on the test's own thread, against a real engine with a fake pipeline,
 * backend and library. Time comes from a scripted clock: each tick moves it one second on and runs
 * the test's script, which plays the window capture and the desktop by clearing the lost flag,
 * taking the handed-over window or swapping the engine's pipeline. Because the loop has returned
 * before anything is checked, tick counts, events and stops can be read without waiting.
 */
#include "core/engine/window_watchdog.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A clock whose every tick is one second later and first runs the test's
// script for that tick (1, 2, ...). After 40 ticks it empties the engine's
// slot, so a watchdog that never ends by itself still does.
class ScriptedClock final : public WatchdogClock {
 public:
  // Runs inside tick(), before the watchdog locks its references and reads the lost flag, so what
  // the script changes at tick n already counts at tick n.
  std::function<void(int)> on_tick;
  std::function<void()> give_up;

  time_point now() override { return now_; }
  void tick() override {
    // Counted before the script runs, so the first call gets 1.
    ++ticks;
    now_ += 1s;
    if (ticks > 40 && give_up) give_up();
    if (on_tick) on_tick(ticks);
  }
  int ticks = 0;

 private:
  // Far from time_point{}, the value the watchdog's loss time starts with: a loss whose start was
  // never noted would measure about 1000 s and fail the timing checks.
  time_point now_ = time_point{} + 1000s;
};

const TriggerSource kSteamGame{TriggerSource::Steam{620}};

class WindowWatchdogTest : public ::testing::Test {
 protected:
  // Takes `clock` and `backend` as they are at the call, so a test that wants fresh ones has to
  // assign them before calling this.
  std::shared_ptr<Engine> make() {
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    inputs.settings.auto_capture.review_when_closed = false;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.backend = backend;
    inputs.program_dir = dir / "program";
    inputs.watchdog_clock = clock;
    return Engine::create(std::move(inputs));
  }

  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
};

TEST_F(WindowWatchdogTest, TheStateTable) {
  // One run of the watchdog. A loss that is there from the start is first seen at tick 1 and
  // counts as 0 s, so tick n sees a loss of n - 1 seconds: 5 s are reached at tick 6 and 10 s at
  // tick 11.
  struct Case {
    const char* name;
    std::optional<std::string> target = "Game";
    bool auto_game = false;
    bool lost = true;              // the window is lost before the first tick
    int found_from = 0;            // the new window is found from this tick on (0: never)
    int found_until = 1000;        // ... up to this tick
    // When false, the handle stays in the slot and the flag stays raised, as with a capture that
    // cannot use the new window.
    bool capture_takes_it = true;  // the window capture takes the handle and clears the flag
    int replaced_at = 0;           // the slot gets another pipeline at this tick (0: never)
    int ticks;                     // the tick at which the watchdog ends
    // The engine's events by type, in order; a stop gives "status" before its warning.
    std::vector<std::string> types;
    std::vector<std::string> warnings;
    bool stopped = false;
    bool switched = false;  // the handle reached the switch slot
  };
  // The warning about a new window comes only when it is found at the tick that first saw the
  // loss; found at tick 4, it is followed silently. A window found but never taken is handed over
  // at ticks 1 to 10, and at tick 11 the search is over and capture stops. In the row without a
  // target name the window is found at tick 1 alone, so the later ticks find nothing and tick 6
  // stops capture.
  const Case cases[] = {
      {.name = "a splash window swapped at the first tick",
       .found_from = 1,
       .replaced_at = 6,
       .ticks = 6,
       .types = {"warning"},
       .warnings = {"Game opened a new window; capture follows it."},
       .switched = true},
      {.name = "a window back after 3 s is followed silently",
       .found_from = 4,
       .replaced_at = 8,
       .ticks = 8,
       .types = {},
       .switched = true},
      {.name = "gone for good stops at the first tick 5 s after the loss",
       .ticks = 6,
       .types = {"status", "warning"},
       .warnings = {"The Game window closed, so capture stopped."},
       .stopped = true},
      {.name = "found but never cleared stops at 10 s",
       .found_from = 1,
       .capture_takes_it = false,
       .ticks = 11,
       .types = {"warning", "status", "warning"},
       .warnings = {"Game opened a new window; capture follows it.", "The Game window closed, so capture stopped."},
       .stopped = true,
       .switched = true},
      {.name = "without a target name the window is the captured one",
       .target = std::nullopt,
       .found_from = 1,
       .found_until = 1,
       .capture_takes_it = false,
       .ticks = 6,
       .types = {"warning", "status", "warning"},
       .warnings = {"captured opened a new window; capture follows it.",
                    "The captured window closed, so capture stopped."},
       .stopped = true,
       .switched = true},
      {.name = "a game of auto-capture is looked for as a game",
       .auto_game = true,
       .found_from = 1,
       .replaced_at = 4,
       .ticks = 4,
       .types = {"warning"},
       .warnings = {"Game opened a new window; capture follows it."},
       .switched = true},
      {.name = "a present window is only watched until the slot holds another pipeline",
       .lost = false,
       .replaced_at = 3,
       .ticks = 3,
       .types = {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // Both are replaced before make(), which passes them to the engine; tick count and recorded
    // calls thus start from nothing in every row.
    clock = std::make_shared<ScriptedClock>();
    backend = std::make_shared<test::FakeCaptureBackend>();
    std::shared_ptr<Engine> engine = make();
    auto signals = std::make_shared<WindowSignals>();
    signals->lost.store(c.lost);
    test::FakePipelineFacts facts;
    facts.folder = dir / "cache" / "sessions" / "session-1";
    auto watched = std::make_shared<test::FakePipeline>(facts);
    watched->set_window_source(signals);
    engine->state.pipeline.set(watched);
    engine->state.target_name.set(c.target);
    engine->state.capture_source.set("window");
    // The fake finds windows by program name, so "game.exe" here has to match the name used in
    // set_found_window below.
    engine->state.capture_window.set(WindowChoice{"7", "game.exe", "Game", "Game"});
    if (c.auto_game) {
      engine->state.auto_game.set(
          std::make_shared<const AutoTrigger>(AutoTrigger{"steam:620", "Portal 2", kSteamGame}));
    }
    const FoundWindow found{42, ScreenRect{0, 0, 1280, 720}};
    bool switched = false;
    auto other = std::make_shared<test::FakePipeline>();
    // Both callbacks refer to locals of this round. They are not called after it, because the next
    // round brings a new clock.
    clock->give_up = [&] { engine->state.pipeline.set(other); };
    clock->on_tick = [&](int tick) {
      // Plays the window capture. The watchdog fills the slot after the script has run, so a
      // handle found at tick 1 is picked up here at tick 2. Exchanging empties the slot as the
      // real taker does; otherwise the handle is only looked at and stays.
      if (std::optional<WindowHandle> taken = signals->switch_to.with([&](auto& slot) {
            return c.capture_takes_it ? std::exchange(slot, std::nullopt) : slot;
          })) {
        EXPECT_EQ(*taken, 42u);
        switched = true;
        // Cleared before the watchdog reads the flag in this same tick, so the loss ends now and
        // its seconds start from 0 if there is another.
        if (c.capture_takes_it) signals->lost.store(false);
      }
      // With found_from 0 the window is not found at any tick; otherwise both ends of the range
      // count.
      const bool finds = c.found_from != 0 && tick >= c.found_from && tick <= c.found_until;
      // Only the lookup that the watchdog should use is given a window; asking the other one would
      // show as a missing handle and a wrong call.
      if (c.auto_game) {
        backend->set_found_game_window(kSteamGame, finds ? std::optional(found) : std::nullopt);
      } else {
        backend->set_found_window("game.exe", finds ? std::optional(found) : std::nullopt);
      }
      if (tick == c.replaced_at) engine->state.pipeline.set(other);
    };

    watch_window_target(engine, watched, clock);

    EXPECT_EQ(clock->ticks, c.ticks);
    EXPECT_THAT(sink->types(), ElementsAreArray(c.types));
    std::vector<std::string> warnings;
    for (const EngineEvent& e : sink->events()) {
      if (auto* w = std::get_if<WarningEvent>(&e)) warnings.push_back(w->message);
    }
    EXPECT_THAT(warnings, ElementsAreArray(c.warnings));
    // The pipeline is stopped once at most, and not at all when the watchdog ends because the slot
    // was swapped.
    EXPECT_EQ(watched->stop_count(), c.stopped ? 1 : 0);
    if (c.stopped) EXPECT_EQ(engine->state.pipeline.get(), nullptr);
    // The handle that the last tick put into the slot counts too.
    switched = switched || signals->switch_to.get().has_value();
    EXPECT_EQ(switched, c.switched);
    // A row with an auto-capture game has a chosen window set as well, so this also shows that the
    // game goes first. With the window present there are no calls to compare.
    for (const std::string& call : backend->calls()) {
      EXPECT_EQ(call, c.auto_game ? "find_game_window" : "find_window game.exe");
    }
  }
}

TEST_F(WindowWatchdogTest, ACaptureOfAutoCaptureStopsThroughTheAutoStop) {
  std::shared_ptr<Engine> engine = make();
  auto signals = std::make_shared<WindowSignals>();
  signals->lost.store(true);
  auto watched = std::make_shared<test::FakePipeline>(
      test::FakePipelineFacts{.folder = dir / "cache" / "sessions" / "session-1"});
  watched->set_window_source(signals);
  engine->state.pipeline.set(watched);
  engine->state.target_name.set("portal2_linux");
  // The trigger alone decides that the stop goes through auto-capture; auto_game adds the name for
  // the event and the source for the lookup.
  engine->state.auto_trigger.set("steam:620");
  engine->state.auto_game.set(std::make_shared<const AutoTrigger>(AutoTrigger{"steam:620", "Portal 2", kSteamGame}));

  watch_window_target(engine, watched, clock);

  // No window is found, so 5 s are reached at tick 6, as for a capture started by hand.
  EXPECT_EQ(clock->ticks, 6);
  EXPECT_THAT(sink->types(), ElementsAreArray({"status", "autoCapture", "status"}));
  // The event names the game, while its message names the capture target; the two differ here so
  // that a mix-up would show. No separate warning is sent.
  EXPECT_EQ(std::get<AutoCaptureEvent>(sink->events()[1]),
            (AutoCaptureEvent{AutoCaptureAction::Stopped, "Portal 2",
                              "The portal2_linux window closed, so capture stopped."}));
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
  EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
}

TEST_F(WindowWatchdogTest, EndsOnceTheEngineOrThePipelineIsGone) {
  std::shared_ptr<Engine> engine = make();
  auto watched = std::make_shared<test::FakePipeline>();
  engine->state.pipeline.set(watched);
  std::weak_ptr<Engine> weak = engine;
  clock->on_tick = [&](int tick) {
    // Drops the only lasting strong reference. If the watchdog kept one from the tick before, the
    // engine would live on and the call below would not return, since this clock has no give_up.
    if (tick == 2) engine.reset();
  };
  watch_window_target(weak, watched, clock);
  EXPECT_EQ(clock->ticks, 2);
  EXPECT_TRUE(weak.expired());  // the watchdog held no strong reference across ticks

  // A new clock starts counting at 0 again and leaves the first script behind.
  clock = std::make_shared<ScriptedClock>();
  engine = make();
  auto gone = std::make_shared<test::FakePipeline>();
  std::weak_ptr<CapturePipeline> weak_pipeline = gone;
  engine->state.pipeline.set(gone);
  // From here the engine's slot is the pipeline's only owner, so emptying it at tick 3 destroys
  // the pipeline and the weak reference no longer locks.
  gone.reset();
  clock->on_tick = [&](int tick) {
    if (tick == 3) engine->state.pipeline.set(nullptr);
  };
  watch_window_target(engine, weak_pipeline, clock);
  EXPECT_EQ(clock->ticks, 3);
  // Ending for want of a pipeline is silent: no stop and no warning.
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(WindowWatchdogTest, AStartedWatchdogUsesTheEnginesClock) {
  std::shared_ptr<Engine> engine = make();
  EXPECT_EQ(engine->watchdog_clock(), clock);
  EngineInputs inputs;
  inputs.library = std::make_shared<test::FakeLibrary>();
  // Without a clock in the inputs the engine falls back to the steady one. Comparing pointers
  // works because steady_watchdog_clock() returns the same shared object at each call.
  EXPECT_EQ(Engine::create(std::move(inputs))->watchdog_clock(), steady_watchdog_clock());
}

}  // namespace
}  // namespace zavo
