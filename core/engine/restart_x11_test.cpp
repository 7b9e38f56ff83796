// The restart of a capture whose displays change under it, on Xorg with the
// dummy driver, with the X11 backend, Debian's FFmpeg and the real pipeline:
// a monitor that goes, a mode that changes and a monitor that moves restart
// capture with the displays as they are now, and none of them spends the one
// automatic restart that a real failure gets.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_server.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // generous: eight helpers share the machine

bool names_permissions(const std::string& text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("permission") != std::string::npos;
}

// The first frame of a clip: its size and its pixels as RGB.
struct Frame {
  unsigned width = 0, height = 0;
  std::string rgb;

  // Whether the pixel at (x, y) is plainly red (the clip is lossy).
  bool red_at(unsigned x, unsigned y) const {
    const std::size_t at = (std::size_t{y} * width + x) * 3;
    if (at + 3 > rgb.size()) return false;
    const auto r = static_cast<unsigned char>(rgb[at]), g = static_cast<unsigned char>(rgb[at + 1]),
               b = static_cast<unsigned char>(rgb[at + 2]);
    return r > 180 && g < 80 && b < 80;
  }
};

// The clip's picture near its end.
Result<Frame> last_frame(const fs::path& clip, const test::TempDir& dir) {
  auto probe = TRY(command_output(ChildCommand{.program = "ffprobe",
                                               .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                        "stream=width,height", "-of", "csv=p=0:s=x", clip.string()}},
                                  kLimit));
  Frame frame;
  if (std::sscanf(probe.stdout_bytes.c_str(), "%ux%u", &frame.width, &frame.height) != 2) {
    return fail(CoreError::invalid("ffprobe printed " + probe.stdout_bytes));
  }
  const fs::path raw = dir / "frame.rgb";
  TRY(command_output(ChildCommand{.program = "ffmpeg",
                                  .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-sseof", "-0.3",
                                           "-i", clip.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                           "rgb24", raw.string()}},
                     kLimit));
  frame.rgb = test::read_file(raw);
  return frame;
}

class DisplayRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::DummyXServer::unavailable_reason()) GTEST_SKIP() << *why;
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS", "ZAVO_CRASH_AFTER"}) {
      unsetenv(name);
    }
    auto server = test::DummyXServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().fmt();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (engine) {
      (void)engine->stop_capture();
      engine->join_workers();
    }
  }

  void make_engine(std::vector<std::string> ids, MultiDisplayOutput output) {
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    settings.system_audio = false;
    settings.microphone.reset();
    settings.fps = 10;
    settings.display_ids = std::move(ids);
    settings.multi_display_output = output;
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.backend = std::make_shared<x11::X11Capture>(server_->display_name());
    inputs.program_dir = dir / "program";
    engine = Engine::create(std::move(inputs));
  }

  std::shared_ptr<Pipeline> running() const { return std::dynamic_pointer_cast<Pipeline>(engine->pipeline()); }

  // The restart warnings ("Capture stopped unexpectedly (…") sent since the
  // sink was last cleared.
  std::vector<std::string> restart_warnings() const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (auto* w = std::get_if<WarningEvent>(&e); w && w->message.starts_with("Capture stopped unexpectedly (")) {
        out.push_back(w->message);
      }
    }
    return out;
  }

  // Waits until a capture other than `old` runs and the warning of its
  // restart has come; the warnings since the sink was cleared. No capture
  // may have stopped on the way.
  std::vector<std::string> wait_for_restart(const std::shared_ptr<Pipeline>& old) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (restart_warnings().empty() || !running() || running() == old) {
      if (std::chrono::steady_clock::now() > deadline) break;
      sink->wait_for_count(sink->count() + 1, 1s);
    }
    EXPECT_TRUE(running() && running() != old) << "no new capture runs";
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
      EXPECT_FALSE(std::holds_alternative<CaptureStoppedEvent>(e));
    }
    return out;
  }

  // Changes the desktop with xrandr and waits for the restart it brings.
  std::vector<std::string> change_and_wait(const std::vector<std::string>& xrandr_args) {
    std::shared_ptr<Pipeline> old = running();
    EXPECT_TRUE(old);
    sink->clear();
    auto done = server_->xrandr(xrandr_args);
    EXPECT_TRUE(done.has_value()) << done.error().fmt();
    return wait_for_restart(old);
  }

  // Kills the running capture's FFmpeg and waits for the restart.
  std::vector<std::string> kill_and_wait() {
    std::shared_ptr<Pipeline> p = running();
    EXPECT_TRUE(p);
    if (!p) return {};
    sink->clear();
    EXPECT_EQ(::kill(p->ffmpeg_pid(), SIGKILL), 0);
    return wait_for_restart(p);
  }

  // Saves the newest second of the buffer once the running capture has
  // added five more to it; the clip's picture near its end. The encoder
  // holds a few pictures back (its look-ahead and frame threads, seconds at a
  // low frame rate on a loaded machine), so what the buffer holds at this
  // call can still end before the screen as it is now; five seconds more
  // leave room for that.
  Result<Frame> save_a_second() {
    if (!running()) return fail(CoreError::not_capturing());
    const double from = running()->buffer_status().buffered_seconds;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!running() || running()->buffer_status().buffered_seconds < from + 5.0) {
      if (std::chrono::steady_clock::now() > deadline) return fail(CoreError::invalid("the buffer did not fill"));
      std::this_thread::sleep_for(100ms);  // a poll of the buffer, not a wait for time
    }
    LibraryItem item = TRY(engine->save_clip(1));
    return last_frame(item.path, dir);
  }

  std::unique_ptr<test::DummyXServer> server_;
  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine;
};

std::string display_changed(const std::string& what) {
  return "Capture stopped unexpectedly (The display layout changed); " + what +
         ", so capture restarted with the displays as they are now. The replay buffer starts again from now.";
}

TEST_F(DisplayRestart, AMonitorGoneAtTheFailureIsLeftOutAndTheOrdinaryRestartStays) {
  ASSERT_TRUE(server_->arrange_two_monitors().has_value());
  make_engine({"x11:DUMMY0", "x11:SECOND"}, MultiDisplayOutput::Separate);
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  EXPECT_EQ(running()->displays(),
            (std::vector<CapturedDisplay>{{"x11:DUMMY0", "DUMMY0"}, {"x11:SECOND", "SECOND"}}));

  std::vector<std::string> warnings = change_and_wait({"--delmonitor", "SECOND"});
  ASSERT_TRUE(running());
  EXPECT_EQ(running()->displays(), (std::vector<CapturedDisplay>{{"x11:DUMMY0", "DUMMY0"}}));
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(), ::testing::StartsWith("Capture stopped unexpectedly ("));
  EXPECT_THAT(warnings.back(), ::testing::EndsWith("); SECOND disconnected, so capture restarted with the other "
                                                   "displays. The replay buffer starts again from now."));
  EXPECT_EQ(engine->state.restart_count.load(), 0);

  warnings = kill_and_wait();
  ASSERT_TRUE(running());
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(), ::testing::EndsWith("); restarted. The replay buffer starts again from now."));
  EXPECT_EQ(engine->state.restart_count.load(), 1);
}

// Both monitors on one canvas: switching one off restarts with the other at
// once, as a display loss, instead of leaving its tile frozen. Both kinds of
// monitor: a real output, and a monitor the server is told of.
TEST_F(DisplayRestart, AMonitorSwitchedOffInACombinedCaptureRestartsWithTheOther) {
  struct Case {
    std::string second;                  // its name
    bool output;                         // a real output (else a monitor without one)
    std::vector<std::string> switch_off;  // the xrandr arguments
  };
  const Case cases[] = {
      {"DUMMY1", true, {"--output", "DUMMY1", "--off"}},
      {"SECOND", false, {"--delmonitor", "SECOND"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    if (engine) {
      (void)engine->stop_capture();
      engine->join_workers();
      engine.reset();
      server_.reset();
      auto server = test::DummyXServer::start();
      ASSERT_TRUE(server.has_value()) << server.error().fmt();
      server_ = std::move(*server);
    }
    ASSERT_TRUE((c.output ? server_->arrange_two_outputs() : server_->arrange_two_monitors()).has_value());
    make_engine({"x11:DUMMY0", "x11:" + c.second}, MultiDisplayOutput::Combined);
    Result<EngineStatus> started = engine->start_capture();
    ASSERT_TRUE(started) << started.error().fmt();
    ASSERT_TRUE(running());
    EXPECT_EQ(running()->tiles().size(), 2u);

    std::vector<std::string> warnings = change_and_wait(c.switch_off);
    ASSERT_TRUE(running());
    EXPECT_EQ(running()->displays(), (std::vector<CapturedDisplay>{{"x11:DUMMY0", "DUMMY0"}}));
    std::vector<std::string> restarts = restart_warnings();
    ASSERT_EQ(restarts.size(), 1u) << ::testing::PrintToString(restarts);
    EXPECT_THAT(restarts.front(), ::testing::EndsWith("); " + c.second +
                                                      " disconnected, so capture restarted with the other displays. "
                                                      "The replay buffer starts again from now."));
    for (const std::string& w : warnings) EXPECT_FALSE(names_permissions(w)) << w;
    EXPECT_EQ(engine->state.restart_count.load(), 0);
  }
}

// A game that sets its own resolution at start and back at exit, twice:
// each change restarts capture at the display's new size with one notice
// that names it, the last clip shows the whole display again, and the one
// automatic restart is still there for a real failure.
TEST_F(DisplayRestart, ModeChangesRestartCaptureAtTheNewSizeWithoutSpendingTheRestart) {
  ASSERT_TRUE(server_->xrandr({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0"}).has_value());
  make_engine({"x11:DUMMY0"}, MultiDisplayOutput::Separate);
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());

  std::vector<std::string> all;
  for (const char* mode : {"1280x720", "1920x1080", "1280x720", "1920x1080"}) {
    std::vector<std::string> warnings = change_and_wait({"--output", "DUMMY0", "--mode", mode});
    const std::string size = std::string(mode).replace(std::string(mode).find('x'), 1, "\u00d7");
    EXPECT_EQ(restart_warnings(), std::vector<std::string>{display_changed("DUMMY0 changed to " + size)}) << mode;
    for (const std::string& w : warnings) EXPECT_FALSE(names_permissions(w)) << w;
    all.insert(all.end(), warnings.begin(), warnings.end());
  }
  EXPECT_EQ(engine->state.restart_count.load(), 0);
  sink->clear();

  // A window at the bottom-right corner of the display is in the clip.
  test::ColouredWindow corner(server_->display_name(), 1720, 880, 200, 200, 0xFF0000);
  ASSERT_TRUE(corner.ok());
  corner.park_pointer(960, 540);
  Result<Frame> frame = save_a_second();
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_TRUE(frame->red_at(1820, 980));
  EXPECT_FALSE(frame->red_at(100, 100));

  // Nothing more came of the changes meanwhile.
  for (const std::string& w : restart_warnings()) ADD_FAILURE() << "a late restart: " << w;

  std::vector<std::string> warnings = kill_and_wait();
  ASSERT_TRUE(running());
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(), ::testing::StartsWith("Capture stopped unexpectedly (FFmpeg exited with signal: 9"));
  EXPECT_THAT(warnings.back(), ::testing::EndsWith("); restarted. The replay buffer starts again from now."));
  EXPECT_EQ(engine->state.restart_count.load(), 1);
}

// The captured monitor moves to the right and its neighbour takes its old
// place: the next clip shows the captured monitor, not the neighbour.
TEST_F(DisplayRestart, AMovedMonitorIsFollowed) {
  ASSERT_TRUE(server_->arrange_two_outputs().has_value());
  make_engine({"x11:DUMMY0"}, MultiDisplayOutput::Separate);
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());

  change_and_wait({"--output", "DUMMY1", "--pos", "0x0", "--output", "DUMMY0", "--pos", "1280x0"});
  EXPECT_EQ(restart_warnings(), std::vector<std::string>{display_changed("DUMMY0 moved to (1280, 0)")});
  EXPECT_EQ(engine->state.restart_count.load(), 0);

  // Red at the right of the moved monitor, nothing drawn on the neighbour.
  test::ColouredWindow right(server_->display_name(), 1280 + 1720, 880, 200, 200, 0xFF0000);
  ASSERT_TRUE(right.ok());
  right.park_pointer(600, 500);
  Result<Frame> frame = save_a_second();
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_TRUE(frame->red_at(1820, 980));
}

}  // namespace
}  // namespace zavo
