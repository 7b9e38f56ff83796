// A start whose screens the desktop shares (a fake backend stands for the
// desktop and its dialog): a stop or the quit asked for while the start
// waits ends it with no error and no capture, the status says capture is
// starting while it waits, and the desktop's failure is a failure of
// capture while the user's refusal is not.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // generous: a loaded machine

class ScreenShareStart : public ::testing::Test {
 protected:
  ScreenShareStart() {
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    setenv("PATH", (dir / "path").c_str(), 1);
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
    test::FakeFfmpegScript script;
    script.passing_encoders = {"libx264"};
    test::write_fake_ffmpeg(dir / "ffmpeg" / "ffmpeg", script);
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    inputs.settings.ffmpeg_path = dir / "ffmpeg" / "ffmpeg";
    inputs.settings.system_audio = false;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = starter;
    inputs.program_dir = dir / "program";
    inputs.backend = backend;
    engine = Engine::create(std::move(inputs));
    engine->state.recovery_done.store(true);
  }
  ~ScreenShareStart() override {
    engine->end_starts();
    engine.reset();
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  std::future<Result<EngineStatus>> start_in_background() {
    return std::async(std::launch::async, [this] { return engine->start_capture(); });
  }

  // The `starting` of every status sent, in order.
  std::vector<bool> starting_sent() const {
    std::vector<bool> out;
    for (const EngineEvent& e : sink->events())
      if (const auto* s = std::get_if<StatusEvent>(&e)) out.push_back(s->status.starting);
    return out;
  }

  std::vector<std::string> non_status_events() const {
    std::vector<std::string> out;
    for (const std::string& type : sink->types())
      if (type != "status") out.push_back(type);
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakePipelineStarter> starter = std::make_shared<test::FakePipelineStarter>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<Engine> engine;

 private:
  std::optional<std::string> old_path_;
};

// The stop of a start whose dialog is up: the start ends at once with the
// status and no error, the stop answers the status too (no "Capture is not
// running."), nothing started, and the status told of the start and its end.
TEST_F(ScreenShareStart, AStopWhileTheDesktopIsAskedEndsTheStartWithNoError) {
  backend->set_share(backend->dialog_until_called_off());
  auto start = start_in_background();
  ASSERT_TRUE(backend->wait_for_shares(1, kLimit));
  EXPECT_TRUE(engine->status().starting);
  EXPECT_FALSE(engine->status().capturing);

  Result<EngineStatus> stopped = engine->stop_capture();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  Result<EngineStatus> started = start.get();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_FALSE(started->capturing);
  EXPECT_FALSE(started->starting);
  EXPECT_EQ(started->error, std::nullopt);
  EXPECT_FALSE(stopped->starting);
  EXPECT_EQ(starter->start_count(), 0);
  EXPECT_EQ(starting_sent(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(non_status_events().empty());

  // The request ended that start only: the next one asks the desktop again.
  backend->set_share([](const ScreenShareRequest& r) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{r.displays.front().id};
  });
  starter->queue_pipeline(std::make_shared<test::FakePipeline>(test::FakePipelineFacts{}));
  Result<EngineStatus> again = engine->start_capture();
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_TRUE(again->capturing);
  EXPECT_FALSE(again->starting);
  EXPECT_EQ(starter->start_count(), 1);
}

// A stop asked for before the start has come to the desktop is seen there:
// the share is called off at its first look.
TEST_F(ScreenShareStart, AStopAskedForBeforeTheShareIsSeenByIt) {
  std::promise<void> stop_done;
  std::shared_future<void> stopped = stop_done.get_future().share();
  bool called_off_at_once = false;
  backend->set_share([&](const ScreenShareRequest& r) -> Result<std::vector<std::string>> {
    called_off_at_once = r.called_off && r.called_off();
    return fail(CoreError::cancelled());
  });
  // The start waits for the control lock, which the test holds, while the
  // stop is asked for; the stop then waits behind the start.
  std::future<Result<EngineStatus>> start;
  std::future<Result<EngineStatus>> stop;
  {
    std::unique_lock control(engine->state.control);
    start = start_in_background();
    ASSERT_TRUE(test::wait_until([&] { return engine->state.starts.open() == 1; }, kLimit));
    stop = std::async(std::launch::async, [this] { return engine->stop_capture(); });
    ASSERT_TRUE(test::wait_until([&] { return engine->state.starts.called_off(1); }, kLimit));
  }
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(stop.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(start.get());
  EXPECT_TRUE(stop.get());
  // Called off before it asked the desktop: the desktop is not asked at all.
  EXPECT_FALSE(called_off_at_once);
  EXPECT_FALSE(backend->wait_for_shares(1, 0ms));
  EXPECT_EQ(starter->start_count(), 0);
}

// The quit (and the engine's end) calls off the start that waits and every
// later one.
TEST_F(ScreenShareStart, TheEndCallsOffTheStartThatWaitsAndEveryLaterOne) {
  backend->set_share(backend->dialog_until_called_off());
  auto start = start_in_background();
  ASSERT_TRUE(backend->wait_for_shares(1, kLimit));
  engine->end_starts();
  ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(start.get());
  Result<EngineStatus> later = engine->start_capture();
  ASSERT_TRUE(later) << later.error().fmt();
  EXPECT_FALSE(later->capturing);
  EXPECT_FALSE(backend->wait_for_shares(2, 0ms));
  EXPECT_EQ(starter->start_count(), 0);
}

// The desktop's failure is the last error the status shows (a capture
// failure); the user's refusal is answered but kept as no error; both tell
// the page the start is over.
TEST_F(ScreenShareStart, TheDesktopsFailureIsTheLastErrorAndTheUsersRefusalIsNot) {
  const std::string failed = share_failed_text("the portal answered Start with a failure");
  EXPECT_EQ(failed,
            "The desktop's screen sharing failed (the portal answered Start with a failure), so capture did not start.");
  struct Case {
    CoreError answer;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {CoreError::device(std::string(kShareRefused)), std::nullopt},
      {CoreError::device(failed), failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.fmt());
    sink->clear();
    engine->state.last_error.set(std::nullopt);
    backend->set_share([&](const ScreenShareRequest&) -> Result<std::vector<std::string>> { return fail(c.answer); });
    Result<EngineStatus> started = engine->start_capture();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().fmt(), c.answer.fmt());
    EXPECT_EQ(engine->status().error, c.last_error);
    EXPECT_EQ(starting_sent(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(non_status_events().empty());
  }
}

// What the desktop tells of the sharing (its choice cannot be kept) reaches
// the page as a warning at once, whatever the start then does.
TEST_F(ScreenShareStart, TheSharesNoticesReachThePageAtOnce) {
  backend->set_share([](const ScreenShareRequest& r) -> Result<std::vector<std::string>> {
    if (r.on_notice) r.on_notice("The choice cannot be kept.");
    return fail(CoreError::device(std::string(kShareRefused)));
  });
  ASSERT_FALSE(engine->start_capture());
  EXPECT_EQ(non_status_events(), (std::vector<std::string>{"warning"}));
}

}  // namespace
}  // namespace zavo
