// The engine's start and stop of a long recording over a scripted pipeline:
// the refusals, the replies and the order of the events.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_zone.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

// Sets just the id and the kind; every other field keeps its default, so the tests below tell
// items apart by id alone.
LibraryItem item(std::string id) {
  LibraryItem out;
  out.id = std::move(id);
  out.kind = ItemKind::Recording;
  return out;
}

// Drives a real engine over a fake library and fake pipelines, so the finish of a recording is
// scripted by the test and its events are collected in memory.
class LongRecording : public ::testing::Test {
 protected:
  // The default initialisers of the members run before this body, so the folder and the sink
  // already exist when the inputs take them.
  LongRecording() {
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    engine = Engine::create(std::move(inputs));
  }
  // Puts the pipeline straight into the engine's slot instead of starting a capture, so the sink
  // holds no event from it. The test and the slot share the returned object, which is how a test
  // can script it after it is installed.
  std::shared_ptr<test::FakePipeline> running() {
    test::FakePipelineFacts facts;
    facts.folder = dir / "cache" / "sessions" / "session-1";
    auto p = std::make_shared<test::FakePipeline>(facts);
    engine->state.pipeline.set(p);
    return p;
  }

  // Declared first and so destroyed last: the fixture lets go of its engine before the folder
  // goes.
  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Engine> engine;
};

TEST_F(LongRecording, StartAnswersTheStatusAndASecondStartIsRefused) {
  auto p = running();
  auto started = engine->start_recording();
  ASSERT_TRUE(started) << started.error().fmt();
  EXPECT_TRUE(started->recording);
  EXPECT_TRUE(started->capturing);
  EXPECT_EQ(sink->types(), std::vector<std::string>{"status"});
  EXPECT_EQ(std::get<StatusEvent>(sink->events()[0]).status, *started);

  auto again = engine->start_recording();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().fmt(), "A recording is already in progress.");
  EXPECT_TRUE(p->is_recording());
  // Still the one event of the first start: a refusal sends nothing.
  EXPECT_EQ(sink->types().size(), 1u);
}

TEST_F(LongRecording, StartOnAStoppingCaptureIsRefused) {
  auto p = running();
  // The stopped pipeline stays in the slot, so the refusal comes from its state and not from an
  // empty slot.
  p->stop();
  auto started = engine->start_recording();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::NotCapturing);
  EXPECT_TRUE(sink->types().empty());
}

TEST_F(LongRecording, StopRefusalsAndReplies) {
  struct Case {
    const char* name;
    bool capture = true;
    bool recording = true;
    // The outer optional says whether the finish is scripted at all, the Result inside what it
    // gives: items, possibly none, or an error.
    std::optional<Result<std::vector<LibraryItem>>> finish;
    std::optional<std::string> error;  // none: the reply is item "R1"
    std::vector<std::string> types;
  };
  // An empty finish and a failed one both give an error, but the empty one still sends a status,
  // while the failed one sends no event.
  const std::vector<Case> cases = {
      {.name = "idle", .capture = false, .error = "Not recording."},
      {.name = "no recording", .recording = false, .error = "Not recording."},
      {.name = "two items",
       .finish = std::vector<LibraryItem>{item("R1"), item("R2")},
       .types = {"recordingSaved", "recordingSaved", "status"}},
      {.name = "no item", .finish = std::vector<LibraryItem>{}, .error = "Nothing was saved.", .types = {"status"}},
      {.name = "join failed",
       .finish = std::unexpected(CoreError::ffmpeg("FFmpeg failed (exit code 1).")),
       .error = "FFmpeg failed (exit code 1)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // Empties the slot between cases; otherwise a case without a capture would find the pipeline
    // of the one before.
    if (auto old = engine->state.pipeline.take()) old->stop();
    if (c.capture) {
      auto p = running();
      p->set_recording(c.recording);
      if (c.finish) p->set_finish(*c.finish);
    }
    auto stopped = engine->stop_recording();
    if (c.error) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().fmt(), *c.error);
    } else {
      ASSERT_TRUE(stopped) << stopped.error().fmt();
      EXPECT_EQ(stopped->id, "R1");
      // Both indexes rely on "two items" being the sole case without an error; a success with
      // fewer events would read past the end.
      const auto events = sink->events();
      EXPECT_EQ(std::get<RecordingSavedEvent>(events[0]).item.id, "R1");
      EXPECT_EQ(std::get<RecordingSavedEvent>(events[1]).item.id, "R2");
    }
    EXPECT_EQ(sink->types(), c.types);
  }
}

// The title shows the start in local time, as "Recording {date} {time}" does.
TEST(RecoveredTitle, TheStartInLocalTime) {
  // Pins the zone so that the expected titles don't depend on the machine: Berlin is one hour
  // ahead of UTC in December and two in July.
  test::ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    const char* started_at;
    const char* title;
  };
  // An offset is applied before the change to local time: 04:20:19-05:00 is 09:20:19 UTC, hence
  // 10:20:19 in Berlin. Text that is no time isn't shifted, so 03:18:34 stays.
  const Case cases[] = {
      {"2026-12-16T09:20:19Z", "Recovered recording 2026-12-16 10:20:19"},
      {"2026-07-01T22:30:00Z", "Recovered recording 2026-07-02 00:30:00"},  // summer time, the next day
      {"2026-12-16T10:20:19+01:00", "Recovered recording 2026-12-16 10:20:19"},
      {"2026-12-16T04:20:19-05:00", "Recovered recording 2026-12-16 10:20:19"},
      // Not a time: as written, without its T and final Z.
      {"2026-12-16T03:18:34ZZ", "Recovered recording 2026-12-16 03:18:34"},
      {"Zt", "Recovered recording Zt"},
  };
  for (const Case& c : cases) EXPECT_EQ(recovered_title(c.started_at), c.title) << c.started_at;
}

}  // namespace
}  // namespace zavo
