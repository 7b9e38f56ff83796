/*
 * Runs the engine's two stops, the user's and auto-capture's, against a fake pipeline and checks
 * what they leave behind: the events in order, the engine's state slots, the files on disk and the
 * kept snapshot. The fixture puts a pipeline straight into the engine's slot instead of starting
 * one, and the tests script how its recording and its snapshot turn out. One table drives most
 * sequences through the same checks; two smaller tests cover an automatic stop without ffprobe and
 * one with nothing running.
 */
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/library/buffer_snapshot.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

LibraryItem item(std::string id) {
  LibraryItem out;
  out.id = std::move(id);
  out.kind = ItemKind::Recording;
  return out;
}

BufferSnapshot snapshot(std::string id) {
  BufferSnapshot out;
  out.id = std::move(id);
  out.duration_seconds = 12.0;
  out.buffered_seconds = 12.0;
  return out;
}

// Points PATH at an empty folder while a test runs, so the tools are found through the configured
// ffmpeg_path and not through an installed FFmpeg. Without this, deleting the fake ffprobe would
// not make it missing on a machine that has a real one.
class StopCaptureTest : public ::testing::Test {
 protected:
  StopCaptureTest() {
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    setenv("PATH", (dir / "path").c_str(), 1);
    test::write_fake_ffmpeg(dir / "ffmpeg" / "ffmpeg");
    test::write_fake_ffprobe(dir / "ffmpeg" / "ffprobe");
  }
  ~StopCaptureTest() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  std::shared_ptr<Engine> make(bool review_when_closed) {
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    // The setting names ffmpeg alone; the ffprobe beside it is expected to be found from there, as
    // the paths checked in snapshot_calls show.
    inputs.settings.ffmpeg_path = dir / "ffmpeg" / "ffmpeg";
    inputs.settings.auto_capture.review_when_closed = review_when_closed;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    return Engine::create(std::move(inputs));
  }

  // A running pipeline in the slot with a work folder holding one segment,
  // and what a start by auto-capture leaves in the engine.
  std::shared_ptr<test::FakePipeline> running(Engine& engine) {
    test::FakePipelineFacts facts;
    facts.folder = session();
    test::write_file(facts.folder / "seg_00000000.ts", "segment");
    auto p = std::make_shared<test::FakePipeline>(facts);
    p->set_buffer(4.0, 4096);
    // Set directly, so no start runs and the slots below hold known values that the stop has to
    // clear.
    engine.state.pipeline.set(p);
    engine.state.target_name.set("Game");
    engine.state.capture_source.set("window");
    engine.state.auto_trigger.set("app:game.exe");
    engine.state.capture_window.set(WindowChoice{"7", "game.exe", "Game", "Game"});
    engine.state.auto_game.set(std::make_shared<const AutoTrigger>(
        AutoTrigger{"app:game.exe", "Game", TriggerSource{TriggerSource::App{"game.exe"}}}));
    return p;
  }

  fs::path session() const { return dir / "cache" / "sessions" / "session-1"; }
  fs::path review() const { return dir / "cache" / "review"; }

  test::TempDir dir;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();

 private:
  std::optional<std::string> old_path_;
};

// How finish_recording is scripted to end. NotFiled fails with nothing filed; FirstOfTwoFiled
// fails after one item was filed, so its recordingSaved event comes before the warning. After
// either failure the pipeline must still count as recording, since that is what makes end_pipeline
// keep the folder.
enum class Recording { None, FiledAsTwo, NotFiled, FirstOfTwoFiled };

// Every stop sequence, user's and auto-capture's: the events in order, the
// warnings, what stays on disk and which snapshot is kept afterwards.
TEST_F(StopCaptureTest, EveryStopSequence) {
  // The defaults describe a user's stop of a running capture with no recording, so a case names
  // just what differs. Designated initialisers have to follow the order of these fields.
  struct Case {
    const char* name;
    bool running = true;
    Recording recording = Recording::None;
    bool auto_stop = false;
    bool review_when_closed = true;
    std::optional<Result<BufferSnapshot>> snapshot;  // none: the pipeline is not asked
    std::vector<std::string> types;
    std::vector<std::string> warnings;
    bool folder_stays = false;
    bool keeps_new_snapshot = false;
  };
  // end_pipeline wraps the text of the scripted error in this sentence, so the part in brackets
  // must match the message given to CoreError::invalid below.
  const std::string recording_text =
      "The recording could not be saved (No space left for the recording.); it will be recovered on next start.";
  // The order of types follows the code: a failed snapshot warns before the stop begins, a failed
  // recording warns inside end_pipeline, and stop_capture then sends its status. An automatic stop
  // adds autoCapture, bufferKept if a snapshot was kept, and a second status. Keeping the buffer
  // therefore gives status, autoCapture, bufferKept, status.
  const Case cases[] = {
      {.name = "idle", .running = false, .types = {}},
      {.name = "plain", .types = {"status"}},
      {.name = "recording filed as two items",
       .recording = Recording::FiledAsTwo,
       .types = {"recordingSaved", "recordingSaved", "status"}},
      {.name = "recording not filed",
       .recording = Recording::NotFiled,
       .types = {"warning", "status"},
       .warnings = {recording_text},
       .folder_stays = true},
      {.name = "recording whose second file is not filed",
       .recording = Recording::FirstOfTwoFiled,
       .types = {"recordingSaved", "warning", "status"},
       .warnings = {recording_text},
       .folder_stays = true},
      {.name = "auto stop keeping the buffer",
       .auto_stop = true,
       .snapshot = snapshot("01JNEWSNAPSHOTNEWSNAPSHOT0"),
       .types = {"status", "autoCapture", "bufferKept", "status"},
       .keeps_new_snapshot = true},
      {.name = "auto stop without review",
       .auto_stop = true,
       .review_when_closed = false,
       .types = {"status", "autoCapture", "status"}},
      {.name = "auto stop whose buffer cannot be kept",
       .auto_stop = true,
       .snapshot = std::unexpected(CoreError::buffer_too_short(1.5)),
       .types = {"warning", "status", "autoCapture", "status"},
       .warnings = {"The buffer could not be kept for Vuvido (The replay buffer only holds 1.5 s so far.)."}},
      {.name = "auto stop with a recording not filed",
       .recording = Recording::NotFiled,
       .auto_stop = true,
       .review_when_closed = false,
       .types = {"warning", "status", "autoCapture", "status"},
       .warnings = {recording_text},
       .folder_stays = true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // The session path is the same for all cases, so files left by one case would otherwise be
    // seen by the next.
    fs::remove_all(dir / "cache");
    // Another snapshot's files, which the page may still have open.
    test::write_file(review() / "01JOLDSNAPSHOTOLDSNAPSHOT0.mp4", "video");
    test::write_file(review() / "01JOLDSNAPSHOTOLDSNAPSHOT0.layout", "{}");
    std::shared_ptr<Engine> engine = make(c.review_when_closed);
    auto old = std::make_shared<const BufferSnapshot>(snapshot("01JOLDSNAPSHOTOLDSNAPSHOT0"));
    // An older snapshot in the slot shows whether the stop wrote to it. An idle stop returns
    // before that step, while a stop of a running capture replaces it, with null if nothing was
    // kept.
    engine->state.kept_snapshot.set(old);

    std::shared_ptr<test::FakePipeline> p;
    if (c.running) {
      p = running(*engine);
    } else {
      // A trigger without a pipeline: stop_capture clears the slots before it looks for a
      // pipeline, so this one must be gone even though the call reports NotCapturing.
      engine->state.auto_trigger.set("app:game.exe");
    }
    if (c.recording != Recording::None) {
      p->set_recording(true);
      test::write_file(session() / "recording.json", "{}");
    }
    if (c.recording == Recording::FiledAsTwo) p->set_finish(std::vector<LibraryItem>{item("first"), item("second")});
    if (c.recording == Recording::NotFiled || c.recording == Recording::FirstOfTwoFiled) {
      std::vector<LibraryItem> filed;
      if (c.recording == Recording::FirstOfTwoFiled) filed.push_back(item("first"));
      p->set_finish(std::unexpected(CoreError::invalid("No space left for the recording.")), filed);
    }
    if (c.snapshot) p->set_snapshot(*c.snapshot);

    if (c.auto_stop) {
      engine->stop_auto_capture("Game", "The Game window closed, so capture stopped.");
    } else {
      Result<EngineStatus> stopped = engine->stop_capture();
      // A stop succeeds whenever a capture ran, even if its recording could not be saved, because
      // stop_capture ignores the result of end_pipeline.
      EXPECT_EQ(stopped.has_value(), c.running);
      if (!c.running) {
        EXPECT_EQ(stopped.error().kind(), CoreError::Kind::NotCapturing);
      } else if (stopped) {
        EXPECT_EQ(EngineEvent(StatusEvent{*stopped}), sink->events().back());
      }
    }

    EXPECT_THAT(sink->types(), ElementsAreArray(c.types));
    std::vector<std::string> warnings;
    std::vector<std::string> saved;
    for (const EngineEvent& e : sink->events()) {
      if (auto* w = std::get_if<WarningEvent>(&e)) warnings.push_back(w->message);
      if (auto* r = std::get_if<RecordingSavedEvent>(&e)) saved.push_back(r->item.id);
      if (auto* a = std::get_if<AutoCaptureEvent>(&e)) {
        EXPECT_EQ(*a, (AutoCaptureEvent{AutoCaptureAction::Stopped, "Game",
                                        "The Game window closed, so capture stopped."}));
      }
      if (auto* k = std::get_if<BufferKeptEvent>(&e)) {
        ASSERT_TRUE(k->snapshot);
        EXPECT_EQ(k->snapshot->id, "01JNEWSNAPSHOTNEWSNAPSHOT0");
        EXPECT_EQ(k->trigger, "Game");
      }
      // This holds for the first status too, since the slots are cleared and the pipeline taken
      // out before any status is sent.
      if (auto* s = std::get_if<StatusEvent>(&e)) {
        EXPECT_FALSE(s->status.capturing);
        EXPECT_EQ(s->status.auto_capture_trigger, std::nullopt);
        EXPECT_EQ(s->status.capture_target, std::nullopt);
      }
    }
    EXPECT_THAT(warnings, ElementsAreArray(c.warnings));
    if (c.recording == Recording::FiledAsTwo) EXPECT_THAT(saved, ElementsAreArray({"first", "second"}));
    if (c.recording == Recording::FirstOfTwoFiled) EXPECT_THAT(saved, ElementsAreArray({"first"}));
    // The last number in the expected call is 2^32 - 1, the uint32_t maximum that
    // stop_auto_capture passes as its final argument.
    if (c.snapshot) {
      EXPECT_THAT(p->snapshot_calls(),
                  ElementsAreArray({fmt::format("{} {} {} 4294967295", (dir / "ffmpeg" / "ffmpeg").string(),
                                                (dir / "ffmpeg" / "ffprobe").string(), review().string())}));
    } else if (p) {
      EXPECT_TRUE(p->snapshot_calls().empty());
    }

    // The engine is idle and its slots are clear whatever happened.
    EXPECT_EQ(engine->state.pipeline.get(), nullptr);
    EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
    EXPECT_EQ(engine->state.target_name.get(), std::nullopt);
    EXPECT_EQ(engine->state.capture_source.get(), std::nullopt);
    EXPECT_EQ(engine->state.capture_window.get(), std::nullopt);
    EXPECT_EQ(engine->state.auto_game.get(), nullptr);
    // An automatic stop goes through stop_capture too, so the pipeline is stopped once on either
    // road.
    if (p) EXPECT_EQ(p->stop_count(), 1);

    // The work folder goes unless a recording in it still has to be saved.
    if (c.running) EXPECT_EQ(fs::exists(session() / "seg_00000000.ts"), c.folder_stays);
    if (c.folder_stays) EXPECT_TRUE(fs::exists(session() / "recording.json"));

    // No stop deletes a snapshot: the other one's files survive every stop.
    EXPECT_TRUE(fs::exists(review() / "01JOLDSNAPSHOTOLDSNAPSHOT0.mp4"));
    EXPECT_TRUE(fs::exists(review() / "01JOLDSNAPSHOTOLDSNAPSHOT0.layout"));

    // The kept snapshot: untouched when idle, else the one the stop kept (or none).
    std::shared_ptr<const BufferSnapshot> kept = engine->state.kept_snapshot.get();
    if (!c.running) {
      EXPECT_EQ(kept, old);
    } else if (c.keeps_new_snapshot) {
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->id, "01JNEWSNAPSHOTNEWSNAPSHOT0");
      EXPECT_TRUE(fs::exists(review() / "01JNEWSNAPSHOTNEWSNAPSHOT0.mp4"));
    } else {
      EXPECT_EQ(kept, nullptr);
    }
  }
}

// Both tools are needed for a snapshot. With one missing, the result keeps its initial
// ffmpeg_missing error, the warning goes out, and the stop carries on without a bufferKept event.
TEST_F(StopCaptureTest, AnAutoStopWithoutFfprobeCannotKeepTheBuffer) {
  fs::remove(dir / "ffmpeg" / "ffprobe");
  std::shared_ptr<Engine> engine = make(true);
  std::shared_ptr<test::FakePipeline> p = running(*engine);
  // A snapshot is ready to be returned, so the missing bufferKept event comes from the pipeline
  // not being asked and not from a failed answer.
  p->set_snapshot(snapshot("01JNEWSNAPSHOTNEWSNAPSHOT0"));
  engine->stop_auto_capture("Game", std::nullopt);
  EXPECT_THAT(sink->types(), ElementsAreArray({"warning", "status", "autoCapture", "status"}));
  EXPECT_EQ(std::get<WarningEvent>(sink->events()[0]).message,
            fmt::format("The buffer could not be kept for Vuvido ({}).", CoreError::ffmpeg_missing().fmt()));
  EXPECT_EQ(std::get<AutoCaptureEvent>(sink->events()[2]).message, std::nullopt);
  EXPECT_TRUE(p->snapshot_calls().empty());
}

// With no pipeline there is nothing to snapshot and so no warning, and the NotCapturing error from
// stop_capture ends stop_auto_capture before it sends its own events.
TEST_F(StopCaptureTest, AnAutoStopWhenNothingRunsSendsNothing) {
  std::shared_ptr<Engine> engine = make(true);
  engine->stop_auto_capture("Game", "The Game window closed, so capture stopped.");
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace zavo
