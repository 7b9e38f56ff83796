// The restart after a failure with Debian's FFmpeg, the real pipeline and
// the lavfi test picture: a capture whose FFmpeg is killed comes back once.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Signal 0 delivers nothing and only asks whether the process can be signalled. The check for a
// positive pid comes first because kill() takes 0 and negative numbers as process groups. A killed
// child that nobody has waited for still counts as existing, so a false answer also shows that it
// was reaped.
bool process_exists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class RealRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are cleared before the test body runs, so values from the caller's shell don't steer
    // the engine, while a test can still set one itself before make().
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS", "ZAVO_CRASH_AFTER"}) {
      unsetenv(name);
    }
  }
  void TearDown() override {
    // The engine is null when a test ended before make() built one. Capture is stopped first and
    // the workers joined after it; the result is dropped because capture may have stopped already.
    if (engine) {
      (void)engine->stop_capture();
      engine->join_workers();
    }
    // The environment belongs to the whole process, so a variable left set here would reach
    // whatever runs next in it.
    unsetenv("ZAVO_CRASH_AFTER");
  }

  void make() {
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    // With system audio off and no microphone, the test needs no sound device.
    settings.system_audio = false;
    settings.microphone.reset();
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;  // a loaded machine may be slow to show the first picture
    inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
    inputs.backend = std::make_shared<test::FakeCaptureBackend>();
    inputs.program_dir = dir / "program";
    engine = Engine::create(std::move(inputs));
  }

  // The engine hands out the base type, while the tests need the folder and the pid of the real
  // pipeline. The cast gives null for an empty slot, so callers assert the result before using it.
  std::shared_ptr<Pipeline> running() const { return std::dynamic_pointer_cast<Pipeline>(engine->pipeline()); }

  // Waits until an event of `type` has come; its index.
  std::optional<std::size_t> wait_for(const std::string& type, std::chrono::seconds limit = 90s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each round scans from the first event, so one that came before the call is found too. A
      // test that waits for a new event must clear the sink before it causes that event.
      std::vector<std::string> types = sink->types();
      for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == type) return i;
      }
      // The limit is looked at after a scan, so even a late call scans once. As a round waits up
      // to 1 s, the whole wait can pass the limit by about that much.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      sink->wait_for_count(types.size() + 1, 1s);
    }
  }

  std::vector<std::string> of_type(const std::string& type) const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      // Only warnings and captureStopped events give a text here. Asking for another type returns
      // an empty list even when such events came, so emptiness proves something for these two
      // alone.
      if (event_type(e) != type) continue;
      if (auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
      if (auto* s = std::get_if<CaptureStoppedEvent>(&e)) out.push_back(s->error.value_or(""));
    }
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(RealRestart, AKilledFfmpegRestartsOnceAndTheSecondKillStopsCapture) {
  make();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  std::shared_ptr<Pipeline> first = running();
  ASSERT_TRUE(first);
  const fs::path first_folder = first->folder();
  const pid_t first_pid = first->ffmpeg_pid();
  ASSERT_TRUE(process_exists(first_pid));
  // Drops the events of the start, so the wait below can only be answered by the restart.
  sink->clear();

  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(wait_for("warning"));
  engine->join_workers();  // the restart has ended
  std::vector<std::string> warnings = of_type("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("Capture stopped unexpectedly ("));
  // A bare "restarted" is the wording for a new capture with the same encoder names as the old
  // one. The reason in the brackets is left open.
  EXPECT_THAT(warnings[0], EndsWith("); restarted. The replay buffer starts again from now."));
  EXPECT_TRUE(of_type("captureStopped").empty());
  std::shared_ptr<Pipeline> second = running();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(second->folder(), first_folder);
  EXPECT_TRUE(fs::exists(second->folder()));
  EXPECT_FALSE(fs::exists(first_folder));
  EXPECT_TRUE(engine->status().capturing);
  const pid_t second_pid = second->ffmpeg_pid();
  EXPECT_NE(second_pid, first_pid);
  first.reset();
  sink->clear();

  // The first kill took the restart counter from 0 to 1. This one finds 1, so capture stops
  // instead of starting a third time.
  ASSERT_EQ(::kill(second_pid, SIGKILL), 0);
  std::optional<std::size_t> stopped = wait_for("captureStopped");
  ASSERT_TRUE(stopped);
  engine->join_workers();
  // The slot is empty by now, but the test's own pointer keeps the second pipeline alive, so its
  // error can be compared with what was told.
  const std::optional<std::string> failure = second->last_error();
  ASSERT_TRUE(failure);
  EXPECT_EQ(of_type("captureStopped"), std::vector<std::string>{*failure});
  ASSERT_EQ(sink->types().back(), "status");
  EXPECT_EQ(std::get<StatusEvent>(sink->events().back()).status.error, *failure);
  EXPECT_TRUE(of_type("warning").empty());
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
  EXPECT_FALSE(fs::exists(second->folder()));
  // By now both processes must be gone and also reaped, or process_exists would still say true.
  EXPECT_FALSE(process_exists(first_pid));
  EXPECT_FALSE(process_exists(second_pid));
}

TEST_F(RealRestart, ASimulatedEncoderCrashIsNamedInBothTexts) {
  // The variable stays set through the restart, so the second capture fails in the same way as the
  // first. That is why one start leads to both a warning and a captureStopped with nothing killed
  // by the test.
  setenv("ZAVO_CRASH_AFTER", "1", 1);
  make();
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();

  ASSERT_TRUE(wait_for("captureStopped"));
  engine->join_workers();
  // The warning puts the reason in brackets without its final period, while captureStopped and the
  // status carry the failure text whole.
  EXPECT_EQ(of_type("warning"),
            std::vector<std::string>{"Capture stopped unexpectedly (Simulated failure of the libx264 encoder "
                                     "(ZAVO_CRASH_AFTER)); restarted. The replay buffer starts again from now."});
  EXPECT_EQ(of_type("captureStopped"),
            std::vector<std::string>{"Simulated failure of the libx264 encoder (ZAVO_CRASH_AFTER)."});
  EXPECT_EQ(engine->status().error, "Simulated failure of the libx264 encoder (ZAVO_CRASH_AFTER).");
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
}

}  // namespace
}  // namespace zavo
