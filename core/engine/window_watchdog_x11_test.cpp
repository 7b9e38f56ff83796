// The window watchdog with the real window capture and the X11 backend:
// a game that replaces its window, and one that exits.
#include "core/engine/window_watchdog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/platform/fifo.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/picture_stream_reader.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/window_manager.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Waits in real time, checking every 20 ms. The X server and the window capture do not follow the
// scripted clock, so the tests wait here for them to catch up.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = test::kWindowManagerWait) {
  return test::wait_until(done, limit, 20ms);
}

// Every tick is one second later; the test's script runs first.
class ScriptedClock final : public WatchdogClock {
 public:
  // May block: the watchdog stands still until the script returns, so a slow machine does not use
  // up its scripted seconds.
  std::function<void(int)> on_tick;
  time_point now() override { return now_; }
  void tick() override {
    ++ticks;
    now_ += 1s;
    if (on_tick) on_tick(ticks);
  }
  int ticks = 0;

 private:
  time_point now_ = time_point{} + 1000s;
};

// Sets up a real window, whose pictures go through the window feeder and a pipe to a reader thread
// that keeps one pixel. The engine's pipeline is a fake, but its window source is the feeder's own
// signals, so the watchdog and the real capture work on the same lost flag and switch slot.
class WatchedWindow : public test::WindowManagerTest {
 protected:
  void SetUp() override {
    test::WindowManagerTest::SetUp();
    // A skip or failed assertion in the base only leaves the base's SetUp, so it has to be asked
    // for here before its display is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto program = test::TestWindowProgram::start();
    ASSERT_TRUE(program) << program.error().fmt();
    program_.emplace(std::move(*program));
    auto window = program_->open("one", 320, 240, "ff0000", "normal", "Game");
    ASSERT_TRUE(window) << window.error().fmt();
    first_ = *window;

    auto folder = platform::PipeFolder::create(dir_.path() / "pipes");
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    auto feeder = x11::start_window_feeder(display_, *folder_, "cap", WindowSpec{first_, 320, 240, 30});
    ASSERT_TRUE(feeder) << feeder.error().fmt();
    feeder_.emplace(std::move(*feeder));
    // FFmpeg's part: read every picture, keep the centre pixel of the last.
    reader_ = std::thread([this, path = feeder_->pipe_path] {
      // Opening a pipe for reading waits until a writer opens it, which is one reason for doing
      // this on a separate thread.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (auto stream = test::PictureStreamReader::open(fd, 30)) {
        while (const auto picture = stream->next()) {
          // A picture is 320 * 240 * 4 = 307200 bytes; with any other size the offset below would
          // not be the centre, so reading ends.
          if (picture->bytes.size() != 320 * 240 * 4) break;
          const auto* pixels = reinterpret_cast<const std::uint8_t*>(picture->bytes.data());
          // Row 120, column 160: (120 * 320 + 160) * 4 = byte 154240.
          const std::size_t centre = (120 * 320 + 160) * 4;
          // The bytes lie as blue, green, red in memory, so a window filled with "ff0000" gives
          // 0xff0000.
          centre_.store(pixels[centre] | pixels[centre + 1] << 8 | pixels[centre + 2] << 16);
        }
      }
      ::close(fd);
    });

    EngineInputs inputs;
    inputs.data_dir = dir_.path() / "data";
    inputs.cache_dir = dir_.path() / "cache";
    inputs.events = sink_;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir_.path() / "library";
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.backend = std::make_shared<x11::X11Capture>(display_);
    inputs.program_dir = dir_.path() / "program";
    inputs.watchdog_clock = clock_;
    engine_ = Engine::create(std::move(inputs));
    watched_ = std::make_shared<test::FakePipeline>(
        test::FakePipelineFacts{.folder = dir_.path() / "cache" / "sessions" / "session-1"});
    watched_->set_window_source(feeder_->signals);
    engine_->state.pipeline.set(watched_);
    engine_->state.target_name.set("Game");
    engine_->state.capture_source.set("window");
    // Once the first window is gone its id finds nothing, and the program name and title are what
    // is left to find the next one by.
    engine_->state.capture_window.set(WindowChoice{std::to_string(first_), "zavo_test_window", "Game", "Game"});
  }

  void TearDown() override {
    // The feeder has to stop before the join: the reader leaves its loop only when the stream
    // ends. Both checks allow for a SetUp that returned early.
    if (feeder_ && feeder_->stop) feeder_->stop();
    if (reader_.joinable()) reader_.join();
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink_->events()) {
      if (auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
    }
    return out;
  }

  // Declared first and so destroyed last, because the pipes and the engine's folders lie inside
  // it.
  test::TempDir dir_;
  std::optional<test::TestWindowProgram> program_;
  WindowHandle first_ = 0;
  std::optional<platform::PipeFolder> folder_;
  std::optional<WindowFeeder> feeder_;
  std::thread reader_;
  // Written by the reader thread and polled by the test, hence atomic.
  std::atomic<std::uint32_t> centre_{0};  // R << 16 | G << 8 | B
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<ScriptedClock> clock_ = std::make_shared<ScriptedClock>();
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<test::FakePipeline> watched_;
};

TEST_F(WatchedWindow, AReplacedWindowIsFollowedWithoutARestart) {
  // Makes sure the capture is delivering the first window's red before that window is closed.
  ASSERT_TRUE(wait_until([&] { return centre_.load() == 0xff0000; }));
  auto other = std::make_shared<test::FakePipeline>();
  clock_->on_tick = [&](int tick) {
    if (tick == 1) {
      // The game's next window comes, then the first goes.
      ASSERT_TRUE(program_->open("two", 320, 240, "00ff00", "normal", "Game"));
      ASSERT_TRUE(program_->send("close one"));
      // Waiting inside tick 1 makes the watchdog see the loss at that very tick, with the second
      // window already open. That is the case that gives the warning.
      ASSERT_TRUE(wait_until([&] { return feeder_->signals->lost.load(); }));
    }
    if (tick == 3) {
      // The watchdog handed the window over at tick 1, and the capture takes it in its own time.
      // Tick 2 may still see the loss and hand the same window over again without a second
      // warning; waiting here ends the loss well before 5 s.
      ASSERT_TRUE(wait_until([&] { return !feeder_->signals->lost.load(); }));
    }
    if (tick == 5 || tick > 20) engine_->state.pipeline.set(other);
  };
  watch_window_target(engine_, watched_, clock_);
  EXPECT_EQ(clock_->ticks, 5);
  EXPECT_THAT(warnings(), ElementsAre("Game opened a new window; capture follows it."));
  EXPECT_EQ(watched_->stop_count(), 0);
  // Green arrives through the same pipe and reader, which shows that the running capture changed
  // windows by itself.
  EXPECT_TRUE(wait_until([&] { return centre_.load() == 0x00ff00; }));
}

TEST_F(WatchedWindow, AWindowThatExitsStopsCapture) {
  ASSERT_TRUE(wait_until([&] { return centre_.load() == 0xff0000; }));
  clock_->on_tick = [&](int tick) {
    if (tick == 1) {
      // Whether the program still answers is left open, since it may be gone before it can; the
      // lost flag is what counts.
      ASSERT_TRUE(program_->send("exit").has_value() || true);
      ASSERT_TRUE(wait_until([&] { return feeder_->signals->lost.load(); }));
    }
    // Ends the loop if the watchdog has not stopped by itself by then; it is due to at tick 6.
    if (tick > 20) engine_->state.pipeline.set(std::make_shared<test::FakePipeline>());
  };
  watch_window_target(engine_, watched_, clock_);
  EXPECT_THAT(warnings(), ElementsAre("The Game window closed, so capture stopped."));
  EXPECT_EQ(watched_->stop_count(), 1);
  EXPECT_EQ(engine_->state.pipeline.get(), nullptr);
  // The capture wrote the last picture on until it was stopped.
  EXPECT_EQ(centre_.load(), 0xff0000u);
}

}  // namespace
}  // namespace zavo
