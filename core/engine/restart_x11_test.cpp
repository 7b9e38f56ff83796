// The restart after a failure on a two-monitor desktop (Xorg with the dummy
// driver), with the X11 backend, Debian's FFmpeg and the real pipeline: a
// monitor that is gone when FFmpeg fails is left out of the restarted
// capture, and that restart is not counted.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class TwoMonitorRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::DummyXServer::unavailable_reason()) GTEST_SKIP() << *why;
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS", "ZAVO_CRASH_AFTER"}) {
      unsetenv(name);
    }
    auto server = test::DummyXServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().fmt();
    server_ = std::move(*server);
    auto arranged = server_->arrange_two_monitors();
    ASSERT_TRUE(arranged.has_value()) << arranged.error().fmt();

    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    settings.system_audio = false;
    settings.microphone.reset();
    settings.fps = 10;
    settings.display_ids = {"x11:DUMMY0", "x11:SECOND"};
    settings.multi_display_output = MultiDisplayOutput::Separate;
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
  void TearDown() override {
    if (engine) {
      (void)engine->stop_capture();
      engine->join_workers();
    }
  }

  std::shared_ptr<Pipeline> running() const { return std::dynamic_pointer_cast<Pipeline>(engine->pipeline()); }

  // Kills the running capture's FFmpeg and waits for the restart's end; the
  // warnings it brought.
  std::vector<std::string> kill_and_wait() {
    std::shared_ptr<Pipeline> p = running();
    EXPECT_TRUE(p);
    if (!p) return {};
    sink->clear();
    EXPECT_EQ(::kill(p->ffmpeg_pid(), SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (engine->state.pipeline.get() == p || (engine->state.pipeline.get() && !running())) {
      if (std::chrono::steady_clock::now() > deadline) break;
      sink->wait_for_count(sink->count() + 1, 1s);
    }
    engine->join_workers();
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
      EXPECT_FALSE(std::holds_alternative<CaptureStoppedEvent>(e));
    }
    return out;
  }

  std::unique_ptr<test::DummyXServer> server_;
  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(TwoMonitorRestart, AMonitorGoneAtTheFailureIsLeftOutAndTheOrdinaryRestartStays) {
  Result<EngineStatus> started = engine->start_capture();
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(running());
  EXPECT_EQ(running()->displays(),
            (std::vector<CapturedDisplay>{{"x11:DUMMY0", "DUMMY0"}, {"x11:SECOND", "SECOND"}}));

  ASSERT_TRUE(server_->xrandr({"--delmonitor", "SECOND"}).has_value());
  std::vector<std::string> warnings = kill_and_wait();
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

}  // namespace
}  // namespace zavo
