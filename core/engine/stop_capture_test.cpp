#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

class StopCaptureTest : public ::testing::Test {
 protected:
  StopCaptureTest() {
    EngineParts parts;
    parts.data_dir = dir / "data";
    parts.cache_dir = dir / "cache";
    parts.events = sink;
    parts.settings = Settings::defaults();
    parts.settings.library_dir = dir / "library";
    parts.library = std::make_shared<test::FakeLibrary>();
    parts.pipelines = std::make_shared<test::FakePipelineStarter>();
    engine = Engine::create(std::move(parts));
  }

  // A running pipeline in the slot with a work folder holding one segment,
  // and what a start leaves in the engine.
  std::shared_ptr<test::FakePipeline> running() {
    test::FakePipelineFacts facts;
    facts.folder = dir / "cache" / "sessions" / "session-1";
    fs::create_directories(facts.folder);
    test::write_file(facts.folder / "seg_00000000.ts", "segment");
    auto p = std::make_shared<test::FakePipeline>(facts);
    p->set_buffer(4.0, 4096);
    engine->state.pipeline.set(p);
    engine->state.target_name.set("Game");
    engine->state.capture_source.set("window");
    engine->state.auto_trigger.set("app:game");
    return p;
  }

  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(StopCaptureTest, StopsTheCaptureRemovesItsFolderAndSendsTheIdleStatus) {
  std::shared_ptr<test::FakePipeline> p = running();
  ASSERT_TRUE(engine->status().capturing);

  Result<EngineStatus> stopped = engine->stop_capture();
  ASSERT_TRUE(stopped) << stopped.error().fmt();
  EXPECT_FALSE(stopped->capturing);
  EXPECT_EQ(stopped->buffered_seconds, 0.0);
  EXPECT_EQ(stopped->capture_target, std::nullopt);
  EXPECT_EQ(stopped->capture_source, std::nullopt);
  EXPECT_EQ(stopped->auto_capture_trigger, std::nullopt);
  EXPECT_EQ(p->stop_count(), 1);
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
  EXPECT_FALSE(fs::exists(dir / "cache" / "sessions" / "session-1"));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0], EngineEvent(StatusEvent{*stopped}));
}

TEST_F(StopCaptureTest, AFolderWithALongRecordingInItStays) {
  std::shared_ptr<test::FakePipeline> p = running();
  p->set_recording(true);
  ASSERT_TRUE(engine->stop_capture());
  EXPECT_EQ(p->stop_count(), 1);
  EXPECT_TRUE(fs::exists(dir / "cache" / "sessions" / "session-1" / "seg_00000000.ts"));
}

TEST_F(StopCaptureTest, NothingRunningIsNotCapturingWithNoEventButTheSlotsAreCleared) {
  engine->state.target_name.set("Game");
  engine->state.auto_trigger.set("app:game");
  Result<EngineStatus> stopped = engine->stop_capture();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CoreError::Kind::NotCapturing);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(engine->state.target_name.get(), std::nullopt);
  EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
}

}  // namespace
}  // namespace zavo
