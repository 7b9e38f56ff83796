/*
 * Checks the engine with fakes in place of the library, the pipeline and, where a test needs one,
 * FFmpeg, so no real capture runs. The fixture's make() builds an engine from the fixture's
 * fields, and a test usually drives it by putting a fake pipeline into engine->state.pipeline and
 * firing the callbacks that the engine handed out. Results are read back from status(), from the
 * calls the fake library recorded and from the order of events in the shared sink. Much of the
 * code is about lifetime and threads: callbacks must not keep the engine alive, and dropping the
 * last reference must stop the pipeline on whatever thread that happens.
 */
#include "core/engine/engine.hpp"

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

// Every field of a status, for the message of a failed comparison.
std::string described(const EngineStatus& s) {
  // The quotes keep a missing value (none) apart from an empty string (""), which would otherwise
  // look alike in a failure message.
  const auto text = [](const std::optional<std::string>& v) { return v ? fmt::format("\"{}\"", *v) : "none"; };
  return fmt::format("capturing {} recording {} buffered {} s {} bytes, recording {} s, display {} of [{}] "
                     "(choose {}), encoder {}, audio [{}], storage {}, trigger {}, target {}, source {}, error {}",
                     s.capturing, s.recording, s.buffered_seconds, s.buffer_bytes, s.recording_seconds,
                     text(s.display_id), fmt::join(s.displays, ", "), s.can_choose_displays, text(s.encoder),
                     fmt::join(s.audio_tracks, ", "), text(s.buffer_storage), text(s.auto_capture_trigger),
                     text(s.capture_target), text(s.capture_source), text(s.error));
}
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An engine over fakes. PATH points at an empty folder of the test, so that
// no search reaches the machine's own FFmpeg.
class EngineTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so it is set up here, before a test body can
  // build an engine. The library folder is put below the temporary folder as well, so that the
  // default settings do not decide where files go.
  EngineTest() {
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    setenv("PATH", (dir / "path").c_str(), 1);
    unsetenv("ZAVO_FORCE_ENCODER");
    settings.library_dir = dir / "library";
  }
  ~EngineTest() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  // Reads the fixture's fields at the time of the call, so a test has to change settings or
  // backend first; a later change does not reach an engine already built. Engines made by repeated
  // calls share the same sink, library and starter, and so their recorded events and calls add up
  // in one place.
  std::shared_ptr<Engine> make(std::optional<std::string> notice = std::nullopt) {
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.settings_notice = std::move(notice);
    inputs.library = library;
    inputs.pipelines = starter;
    inputs.program_dir = dir / "program";
    inputs.backend = backend;
    return Engine::create(std::move(inputs));
  }

  // Makes the session folder on disk with one segment in it, so that a test can see whether a stop
  // removed or kept the files. Without a folder in the facts, repeated calls use the same path; a
  // test that compares several pipelines on disk passes its own.
  std::shared_ptr<test::FakePipeline> pipeline(test::FakePipelineFacts facts = {}) {
    if (facts.folder.empty()) facts.folder = dir / "cache" / "sessions" / "session-01JTESTTESTTESTTESTTESTTEST";
    fs::create_directories(facts.folder);
    test::write_file(facts.folder / "seg_00000000.ts", "segment");
    return std::make_shared<test::FakePipeline>(std::move(facts));
  }

  // Declared first and therefore destroyed last of the fields, so the folder outlives the fakes
  // that may still refer to paths in it.
  test::TempDir dir;
  Settings settings = Settings::defaults();
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::shared_ptr<test::FakePipelineStarter> starter = std::make_shared<test::FakePipelineStarter>();
  // Null unless a test sets it before calling make().
  std::shared_ptr<CaptureBackend> backend;

 private:
  // Empty when PATH was not set at all, which is different from a PATH set to an empty string.
  std::optional<std::string> old_path_;
};

// 71582788 minutes give 4294967280 seconds, the last product that fits into 32 bits. One minute
// more would be 4294967340, 45 above the maximum of 4294967295, so the result stays at the maximum
// instead of wrapping round to 44.
TEST(PartSeconds, SaturatesAtTheLargestUnsigned32BitNumber) {
  struct Case {
    std::uint32_t minutes;
    std::uint32_t seconds;
  };
  const Case cases[] = {{0, 0},
                        {1, 60},
                        {30, 1800},
                        {71582788, 4294967280u},
                        {71582789, 4294967295u},
                        {std::numeric_limits<std::uint32_t>::max(), 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(part_seconds_for(c.minutes), c.seconds) << c.minutes;
}

// The result has at least one entry in these cases: with neither field set it is a single nullopt,
// not an empty list, so a caller that loops over it still gets one display to work with.
TEST(SettingsDisplayIds, FallsBackToTheOneDisplayId) {
  Settings s = Settings::defaults();
  EXPECT_THAT(settings_display_ids(s), ElementsAre(std::nullopt));
  s.display_id = "x11:DP-1";
  EXPECT_THAT(settings_display_ids(s), ElementsAre(std::optional<std::string>("x11:DP-1")));
  // display_id still holds x11:DP-1 here. A filled list replaces it rather than being merged with
  // it, and the order of the list is kept, so x11:HDMI-1 comes first.
  s.display_ids = {"x11:HDMI-1", "x11:DP-1"};
  EXPECT_THAT(settings_display_ids(s), ElementsAre(std::optional<std::string>("x11:HDMI-1"),
                                                   std::optional<std::string>("x11:DP-1")));
}

// The strings are a contract with the page that receives the events. Renaming one here and in the
// engine alone would leave the page without a match for that event.
TEST(EventType, NamesEveryEventAsThePageKnowsIt) {
  const std::pair<EngineEvent, std::string> cases[] = {
      {StatusEvent{}, "status"},
      {LibraryChangedEvent{}, "libraryChanged"},
      {ClipSavedEvent{}, "clipSaved"},
      {RecordingSavedEvent{}, "recordingSaved"},
      {CaptureStoppedEvent{}, "captureStopped"},
      {WarningEvent{}, "warning"},
      {AutoCaptureEvent{}, "autoCapture"},
      {BufferKeptEvent{}, "bufferKept"},
  };
  for (const auto& [event, name] : cases) EXPECT_EQ(event_type(event), name);
  EXPECT_EQ(auto_capture_action_text(AutoCaptureAction::Started), "started");
  EXPECT_EQ(auto_capture_action_text(AutoCaptureAction::Stopped), "stopped");
  EXPECT_EQ(auto_capture_action_text(AutoCaptureAction::Failed), "failed");
}

TEST_F(EngineTest, StartsFromTheSettingsWithEverySlotEmpty) {
  settings.buffer_seconds = 45;
  // The first number of minutes whose seconds no longer fit into 32 bits, so the check of
  // part_seconds() below also shows that the engine goes through the saturating conversion.
  settings.recording_part_minutes = 71582789;
  settings.quality = Quality::High;
  std::shared_ptr<Engine> engine = make("settings.json could not be read (x); using defaults.");

  EXPECT_EQ(engine->buffer_seconds()->load(), 45u);
  EXPECT_EQ(engine->part_seconds()->load(), 4294967295u);
  EXPECT_EQ(engine->settings(), settings);
  EXPECT_EQ(engine->data_dir(), dir / "data");
  EXPECT_EQ(engine->cache_dir(), dir / "cache");
  EXPECT_EQ(Engine::review_dir(engine->cache_dir()), dir / "cache" / "review");
  EXPECT_TRUE(library->has_callbacks());
  EXPECT_EQ(engine->backend(), nullptr);  // the desktop program injects none
  backend = std::make_shared<test::FakeCaptureBackend>();
  // The backend is taken over when an engine is built, so a second engine is needed to see the one
  // just assigned; the first keeps its null.
  EXPECT_EQ(make()->backend(), backend);
  EXPECT_EQ(engine->pipeline(), nullptr);
  EXPECT_EQ(engine->state.last_error.get(), std::nullopt);
  EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
  EXPECT_EQ(engine->state.capture_window.get(), std::nullopt);
  EXPECT_EQ(engine->state.kept_snapshot.get(), nullptr);
  EXPECT_EQ(engine->state.restart_count.load(), 0);
  EXPECT_FALSE(engine->state.recovery_done.load());
  EXPECT_EQ(engine->encoder_tests.size(), 0u);

  // Taking the notices empties the list, so a second call finds nothing and a notice is not shown
  // twice.
  EXPECT_THAT(engine->take_notices(), ElementsAre("settings.json could not be read (x); using defaults."));
  EXPECT_THAT(engine->take_notices(), IsEmpty());
  EXPECT_THAT(make()->take_notices(), IsEmpty());
  EXPECT_EQ(sink->count(), 0u);  // building emits nothing
}

// The choice falls back to nullopt, which means automatic, and the reason is added behind the
// notice about the settings file, so the two arrive in the order in which they arose. h264_qsv is
// kept although no FFmpeg has been placed for this test: building the engine does not test whether
// the encoder works.
TEST_F(EngineTest, AStoredEncoderOfAnotherKindGivesWayToTheAutomaticChoice) {
  settings.encoder = "rawvideo";
  auto engine = make("settings.json could not be read (x); restored the last saved copy.");
  EXPECT_EQ(engine->settings().encoder, std::nullopt);
  EXPECT_THAT(engine->take_notices(),
              ElementsAre("settings.json could not be read (x); restored the last saved copy.",
                          "The encoder rawvideo does not make H.264 video, so Zavo chose one itself."));
  settings.encoder = "h264_qsv";
  EXPECT_EQ(make()->settings().encoder, "h264_qsv");
}

// Follows the different sources of events, the library's callbacks, the pipeline's callbacks and a
// direct emit(), into the one sink. Notices from the library and from the pipeline both arrive as
// warnings with their text unchanged.
TEST_F(EngineTest, EmitsItsEventsIntoTheSink) {
  std::shared_ptr<Engine> engine = make();
  std::shared_ptr<test::FakePipeline> running = pipeline({.encoder_names = {"libx264"}});
  engine->state.pipeline.set(running);
  PipelineCallbacks callbacks = engine->pipeline_callbacks();

  library->fire_changed();
  library->fire_notice("Library: library.json could not be read (x); using defaults.");
  callbacks.on_status();
  callbacks.on_notice("The buffer reached its memory cap.");
  engine->emit(CaptureStoppedEvent{"FFmpeg exited with exit code: 1."});

  EXPECT_THAT(sink->types(), ElementsAre("libraryChanged", "warning", "status", "warning", "captureStopped"));
  std::vector<EngineEvent> events = sink->events();
  EXPECT_EQ(std::get<WarningEvent>(events[1]).message,
            "Library: library.json could not be read (x); using defaults.");
  // Nothing alters the engine between the callback and this line, so the status carried by the
  // event has to equal one built now.
  EXPECT_EQ(std::get<StatusEvent>(events[2]).status, engine->status());
  EXPECT_TRUE(std::get<StatusEvent>(events[2]).status.capturing);
  EXPECT_EQ(std::get<WarningEvent>(events[3]).message, "The buffer reached its memory cap.");
}

TEST_F(EngineTest, ACaptureFailureIsHandledOnARestartWorkerThatTheFinalExitJoins) {
  backend = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<Engine> engine = make();
  std::shared_ptr<test::FakePipeline> failed = pipeline();
  engine->state.pipeline.set(failed);
  engine->state.restart_count.store(1);  // the start's one restart is spent
  // The fake has to be marked as failed before the callback runs, since the error is expected in
  // the status event as well as in the captureStopped event.
  failed->fail("FFmpeg exited with exit code: 1.");
  engine->pipeline_callbacks().on_failure("FFmpeg exited with exit code: 1.");
  // The callback leaves the work to another thread. Joining it first makes the checks below free
  // of races without any sleep.
  engine->join_workers();

  EXPECT_THAT(sink->types(), ElementsAre("captureStopped", "status"));
  EXPECT_EQ(std::get<CaptureStoppedEvent>(sink->events()[0]).error, "FFmpeg exited with exit code: 1.");
  EXPECT_EQ(std::get<StatusEvent>(sink->events()[1]).status.error, "FFmpeg exited with exit code: 1.");
  // The worker has taken the pipeline out of its slot, not merely hidden it as pipeline() does,
  // and the stop count shows that it was stopped exactly once on the way.
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
  EXPECT_EQ(failed->stop_count(), 1);
  engine->join_workers();  // nothing left to wait for
}

// The worker holds a strong reference while it runs. If the owner lets go in the meantime, the
// engine's destructor runs on that worker, where joining all workers would mean a thread waiting
// for itself.
TEST_F(EngineTest, ARestartWorkerThatHoldsTheLastReferenceEndsTheEngineOnItsOwnThread) {
  backend = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<Engine> engine = make();
  std::shared_ptr<test::FakePipeline> failed = pipeline();
  engine->state.pipeline.set(failed);
  engine->state.restart_count.store(1);
  failed->fail("FFmpeg exited with exit code: 1.");
  std::weak_ptr<Engine> weak = engine;
  {
    std::unique_lock control(engine->state.control);  // the worker waits for it, holding the engine
    engine->pipeline_callbacks().on_failure("FFmpeg exited with exit code: 1.");
    engine.reset();
    // The worker's reference keeps the engine alive here, which the lock above also depends on:
    // its mutex is part of the engine and is released only at the end of this block.
    ASSERT_FALSE(weak.expired());
  }
  // With the restart already spent, the failure ends in captureStopped and then status. Both are
  // sent while the worker still holds the engine, so their arrival does not yet prove that the
  // engine is gone.
  ASSERT_TRUE(sink->wait_for_count(2));
  // Polls for at most 2000 times 5 ms, about 10 seconds, so a leaked reference fails the check
  // below instead of hanging the test.
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());  // dropped on the worker's thread, which did not join itself
  EXPECT_THAT(sink->types(), ElementsAre("captureStopped", "status"));
}

// Collects the callbacks while the engine lives and calls them after it has died. They hold weak
// references, so each has to find out for itself that there is nothing left to act on.
TEST_F(EngineTest, CallbacksDoNothingOnceTheEngineIsGone) {
  std::shared_ptr<Engine> engine = make();
  std::weak_ptr<Engine> weak = engine;
  PipelineCallbacks callbacks = engine->pipeline_callbacks();
  std::function<void()> status = notify_status(weak);
  std::function<void(std::string)> failure = on_capture_failure(weak);
  std::function<void(std::string)> notice = library_notice_callback(weak);
  ChangeCallback changed = library_changed_callback(weak);
  ProgressCallback progress = library_progress_callback(weak);
  engine->sync_library_tools();
  // Holding the callback itself keeps it callable after the engine's end, as a library would that
  // is still working with tools it was given earlier.
  std::shared_ptr<const EncoderCallback> encoder = library->tools().encoder_callback;
  ASSERT_TRUE(encoder);
  engine.reset();
  // Has to be fatal: if something still held the engine, the calls below would reach a living one
  // and prove nothing.
  ASSERT_TRUE(weak.expired());  // nothing handed out kept the engine alive

  callbacks.on_status();
  callbacks.on_notice("dropped");
  callbacks.on_failure("dropped");
  status();
  failure("dropped");
  notice("dropped");
  changed(std::nullopt);
  progress({2, 1});
  library->fire_changed();
  library->fire_notice("dropped");
  EXPECT_EQ(sink->count(), 0u);
  // Unlike the notifications, which can simply return, this callback owes its caller a result, so
  // a dead engine is answered with the not-capturing error.
  EXPECT_EQ((*encoder)(), std::unexpected(CoreError::not_capturing()));
  EXPECT_EQ(library_encoder(weak), std::unexpected(CoreError::not_capturing()));
}

// pipeline() is for callers that need a running capture, whereas the slot keeps a failed pipeline
// until something takes it out. Code that has to stop or describe a failed pipeline must therefore
// read state.pipeline.
TEST_F(EngineTest, PipelineHidesAFailedPipelineThatStaysInItsSlot) {
  std::shared_ptr<Engine> engine = make();
  std::shared_ptr<test::FakePipeline> p = pipeline();
  engine->state.pipeline.set(p);
  EXPECT_EQ(engine->pipeline(), p);
  p->fail("FFmpeg produced no new segment for 10 s; capture may be stalled.");
  EXPECT_EQ(engine->pipeline(), nullptr);
  EXPECT_EQ(engine->state.pipeline.get(), p);
}

// A pipeline is stopped once even if it has already failed. Its folder is deleted along with the
// buffer unless a recording was running, whose segments are still needed after the engine has
// gone.
TEST_F(EngineTest, DroppingTheEngineStopsThePipelineAndKeepsTheFolderOnlyForARecording) {
  struct Case {
    const char* name;
    bool recording;
    bool failed;
    bool folder_stays;
  };
  const Case cases[] = {
      {"capturing", false, false, false},
      {"failed", false, true, false},
      {"recording", true, false, true},
  };
  for (const Case& c : cases) {
    // A folder per case, so that what one case leaves behind, as the recording does, cannot
    // satisfy the check of another.
    std::shared_ptr<test::FakePipeline> p =
        pipeline({.folder = dir / "cache" / "sessions" / (std::string("session-") + c.name)});
    p->set_recording(c.recording);
    if (c.failed) p->fail("FFmpeg exited with exit code: 1.");
    std::shared_ptr<Engine> engine = make();
    engine->state.pipeline.set(p);
    engine.reset();
    EXPECT_EQ(p->stop_count(), 1) << c.name;
    EXPECT_EQ(fs::exists(p->folder()), c.folder_stays) << c.name;
    // Checked apart from the folder, since a folder that stays but has lost its segments would be
    // of no use for the recording.
    EXPECT_EQ(fs::exists(p->folder() / "seg_00000000.ts"), c.folder_stays) << c.name;
  }
  make().reset();  // without a pipeline there is nothing to stop
}

TEST_F(EngineTest, DroppingTheEngineOnAPipelineThreadWorks) {
  std::shared_ptr<test::FakePipeline> p = pipeline();
  std::shared_ptr<Engine> engine = make();
  engine->state.pipeline.set(p);
  // The callback refers to the engine weakly, so it does not count as an owner. After the move
  // into the thread's lambda, the lambda's copy is the sole strong reference.
  std::function<void()> status = engine->pipeline_callbacks().on_status;
  // The monitor's status call holds the last strong reference when the owner lets go.
  std::thread monitor([&status, engine = std::move(engine)]() mutable {
    status();
    // Runs the engine's destructor, and with it the pipeline's stop, on this thread.
    engine.reset();
  });
  monitor.join();
  EXPECT_EQ(p->stop_count(), 1);
  EXPECT_FALSE(fs::exists(p->folder()));
  // The status comes from the explicit call. Dropping the engine stops the pipeline without
  // sending an event of its own.
  EXPECT_THAT(sink->types(), ElementsAre("status"));
}

// Fields that a case does not name keep the defaults of EngineStatus and are compared too, so a
// value that shows up where none is expected also fails the test.
TEST_F(EngineTest, StatusDescribesTheEngineAndItsPipeline) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> setup;
    EngineStatus expected;
  };
  const CapturedDisplay dp1{"x11:DP-1", "Dell U2720Q"};
  const CapturedDisplay hdmi{"x11:HDMI-1", "LG Ultragear"};
  const Case cases[] = {
      {"idle after a failed start",
       [](Engine& e) { e.state.last_error.set("FFmpeg produced no video within 8 s."); },
       {.error = "FFmpeg produced no video within 8 s."}},
      {"a failed pipeline in the slot",
       [&](Engine& e) {
         // Must lose against the pipeline's own error: while a failed pipeline is in the slot, its
         // message is the one reported. The buffer figures, displays and encoder of that pipeline
         // stay visible too.
         e.state.last_error.set("an older failure");
         auto p = pipeline({.displays = {dp1, hdmi},
                            .encoder_names = {"h264_nvenc"},
                            .track_titles = {"System audio", "Microphone"},
                            .in_memory = true});
         p->set_buffer(12.5, 4096);
         p->fail("FFmpeg exited with exit code: 1.");
         e.state.pipeline.set(p);
       },
       {.capturing = false,
        .buffered_seconds = 12.5,
        .buffer_bytes = 4096,
        .display_id = "x11:DP-1",
        .displays = {"x11:DP-1", "x11:HDMI-1"},
        .can_choose_displays = false,  // not while it has failed
        .encoder = "h264_nvenc",
        .audio_tracks = {"System audio", "Microphone"},
        .buffer_storage = "memory",
        .error = "FFmpeg exited with exit code: 1."}},
      {"a window",
       [&](Engine& e) {
         // The pipeline has a display, yet the expected status names none: for a window, the
         // target's name stands in for the displays.
         e.state.pipeline.set(pipeline({.displays = {dp1}}));
         e.state.target_name.set("Portal 2 \u2014 Portal 2");
         e.state.capture_source.set("window");
         e.state.auto_trigger.set("steam:Portal 2");
       },
       {.capturing = true,
        .encoder = "libx264",
        .buffer_storage = "disk",
        .auto_capture_trigger = "steam:Portal 2",
        .capture_target = "Portal 2 \u2014 Portal 2",
        .capture_source = "window"}},
      {"a window over two displays",
       [&](Engine& e) {
         // Two displays make the choice possible even for a window, although the status still
         // leaves their ids out.
         e.state.pipeline.set(pipeline({.displays = {dp1, hdmi}}));
         e.state.target_name.set("Game");
         e.state.capture_source.set("window");
       },
       {.capturing = true,
        .can_choose_displays = true,
        .encoder = "libx264",
        .buffer_storage = "disk",
        .capture_target = "Game",
        .capture_source = "window"}},
      {"an area over two displays, recording",
       [&](Engine& e) {
         auto p = pipeline({.displays = {dp1, hdmi}});
         p->set_recording(true);
         p->set_buffer(20.0, 10, 65.5);
         e.state.pipeline.set(p);
         // An area keeps its displays in the status, unlike a window, and has no target name.
         e.state.capture_source.set("area");
       },
       {.capturing = true,
        .recording = true,
        .buffered_seconds = 20.0,
        .buffer_bytes = 10,
        .recording_seconds = 65.5,
        .display_id = "x11:DP-1",
        .displays = {"x11:DP-1", "x11:HDMI-1"},
        .can_choose_displays = true,
        .encoder = "libx264",
        .buffer_storage = "disk",
        .capture_source = "area"}},
      {"two streams on one encoder",
       [&](Engine& e) {
         // Each stream reports its encoder, and equal names are merged, so the text is h264_nvenc
         // and not the same name twice.
         e.state.pipeline.set(pipeline({.displays = {dp1, hdmi}, .encoder_names = {"h264_nvenc", "h264_nvenc"}}));
       },
       {.capturing = true,
        .display_id = "x11:DP-1",
        .displays = {"x11:DP-1", "x11:HDMI-1"},
        .can_choose_displays = true,
        .encoder = "h264_nvenc",
        .buffer_storage = "disk"}},
      {"encoders joined in order of first use",
       [&](Engine& e) {
         // The third name repeats the first and is skipped, which leaves h264_nvenc + libx264. The
         // order is that of the streams, not the alphabet.
         e.state.pipeline.set(
             pipeline({.displays = {dp1, hdmi}, .encoder_names = {"h264_nvenc", "libx264", "h264_nvenc"}}));
       },
       {.capturing = true,
        .display_id = "x11:DP-1",
        .displays = {"x11:DP-1", "x11:HDMI-1"},
        .can_choose_displays = true,
        .encoder = "h264_nvenc + libx264",
        .buffer_storage = "disk"}},
      {"buffered seconds capped at the buffer length",
       [&](Engine& e) {
         // The pipeline reports 31.2 seconds against a buffer length of 30, so the status shows
         // 30.0. The byte count is not scaled down with it and stays at 9000.
         e.buffer_seconds()->store(30);
         auto p = pipeline({.displays = {dp1}});
         p->set_buffer(31.2, 9000);
         e.state.pipeline.set(p);
       },
       {.capturing = true,
        .buffered_seconds = 30.0,
        .buffer_bytes = 9000,
        .display_id = "x11:DP-1",
        .displays = {"x11:DP-1"},
        .encoder = "libx264",
        .buffer_storage = "disk"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    settings.library_dir = dir / ("library" + std::to_string(n++));
    std::shared_ptr<Engine> engine = make();
    // Runs on a finished engine, because the cases write straight into its state, which does not
    // exist before make().
    c.setup(*engine);
    EXPECT_EQ(engine->status(), c.expected) << c.name << "\n"
                                            << described(engine->status()) << "\n"
                                            << described(c.expected);
    engine->state.pipeline.take();  // keep the folders for the next case
  }
}

// A start or stop can hold the control lock for seconds, and the page's queries must still be
// answered then. If one of these calls took the lock, done.get() would wait for good, so a mistake
// shows as a test that hangs rather than as a failed comparison.
TEST_F(EngineTest, QueriesAndCallbacksDoNotWaitForTheControlLock) {
  std::shared_ptr<Engine> engine = make();
  engine->state.pipeline.set(pipeline());
  std::lock_guard control(engine->state.control);  // a start or a stop under way
  std::future<bool> done = std::async(std::launch::async, [&] {
    engine->status();
    engine->pipeline();
    engine->settings();
    engine->tools();
    engine->sync_library_tools();
    engine->pipeline_callbacks().on_status();
    library->fire_changed();
    // Adding no files succeeds and announces nothing: the single libraryChanged below comes from
    // fire_changed().
    return engine->add_to_library(ItemKind::Clip, {}, {}, std::nullopt).has_value();
  });
  EXPECT_TRUE(done.get());
  EXPECT_THAT(sink->types(), ElementsAre("status", "libraryChanged"));
}

// Files are filed one after another and the first error ends the loop. Here A is filed, B fails
// and C is not tried, so the error names B and C, the two that exist on disk without an entry in
// the library.
TEST_F(EngineTest, AddToLibraryKeepsTheFileThatFailedAndEveryLaterOneAndSaysWhere) {
  std::shared_ptr<Engine> engine = make();
  std::vector<LibraryFile> files;
  for (const char* id : {"01JAAAAAAAAAAAAAAAAAAAAAAA", "01JBBBBBBBBBBBBBBBBBBBBBBB", "01JCCCCCCCCCCCCCCCCCCCCCCC"}) {
    fs::path path = dir / "library" / "clips" / (std::string(id) + ".mp4");
    test::write_file(path, "video");
    files.push_back({id, path});
  }
  // Set for one id, so the file before it still goes through and the partial result can be seen.
  library->fail_add("01JBBBBBBBBBBBBBBBBBBBBBBB", CoreError::ffmpeg("Invalid data found when processing input"));

  std::vector<std::string> filed;
  const fs::path into = dir / "library";
  Result<std::vector<LibraryItem>> items = engine->add_to_library(
      ItemKind::Clip, files, {}, std::nullopt, [&](const LibraryItem& item) { filed.push_back(item.id); }, into);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), CoreError::ffmpeg(fmt::format(
                               "Invalid data found when processing input. The clips were kept as {}, {}.",
                               files[1].path.string(), files[2].path.string())));
  for (const LibraryFile& file : files) EXPECT_TRUE(fs::exists(file.path)) << file.path;
  ASSERT_EQ(library->items().size(), 1u);  // the first stays filed
  EXPECT_EQ(library->items()[0].id, files[0].id);
  EXPECT_THAT(filed, ElementsAre(files[0].id));  // announced as it was filed
  std::vector<test::FakeLibrary::AddCall> calls = library->add_calls();
  ASSERT_EQ(calls.size(), 2u);  // the third is never offered
  for (const auto& call : calls) EXPECT_EQ(call.into, into);
  // The one item that was filed is announced although the call as a whole returns an error;
  // otherwise the page would not show it.
  EXPECT_THAT(sink->types(), ElementsAre("libraryChanged"));
}

// Errors that carry a text keep their kind and get the sentence appended. FFmpeg-missing has no
// text of its own to extend, so it turns into an invalid error holding its message plus the
// sentence. A full stop is added where the text lacks one ("probe refused") and not doubled where
// it has one ("Nope."). Without kept files the error comes back unchanged.
TEST(WithKeptFiles, NamesTheKeptFilesAndKeepsTheKindWhereItCarriesAText) {
  const std::vector<fs::path> one = {"/v/clips/A.mp4"};
  struct Case {
    CoreError error;
    ItemKind kind;
    std::vector<fs::path> kept;
    CoreError expected;
  };
  const Case cases[] = {
      {CoreError::ffmpeg("probe refused"), ItemKind::Clip, one,
       CoreError::ffmpeg("probe refused. The clip was kept as /v/clips/A.mp4.")},
      {CoreError::ffmpeg_missing(), ItemKind::Recording, {"/v/recordings/R.mp4", "/v/recordings/S.mp4"},
       CoreError::invalid("FFmpeg was not found. Install it or set its path in Settings. The recordings were kept as "
                          "/v/recordings/R.mp4, /v/recordings/S.mp4.")},
      {CoreError::invalid("Nope."), ItemKind::Import, one,
       CoreError::invalid("Nope. The video was kept as /v/clips/A.mp4.")},
      {CoreError::ffmpeg("x"), ItemKind::Clip, {}, CoreError::ffmpeg("x")},
  };
  for (const Case& c : cases) EXPECT_EQ(with_kept_files(c.error, c.kind, c.kept), c.expected) << c.expected.fmt();

  // An I/O error stays one, with its hint before the sentence.
  const CoreError full = with_kept_files(CoreError::from_errno(ENOSPC), ItemKind::Clip, one);
  // The kind and its source have to survive, so that a caller can still recognise a full disk
  // after the text has grown.
  EXPECT_EQ(full.kind(), CoreError::Kind::Io);
  EXPECT_EQ(full.source()->kind, IoKind::StorageFull);
  EXPECT_EQ(full.fmt(), CoreError::from_errno(ENOSPC).fmt() + " The clip was kept as /v/clips/A.mp4.");
}

// Labels are matched to files by position. A file with a label gets "title, dash, label", and one
// beyond the end of the labels gets the bare title. With a label but no title, the default title
// is built first; with neither, nullopt is passed on and the library is left to choose.
TEST_F(EngineTest, AddToLibraryTitlesLabelledItemsWithAnEmDash) {
  std::shared_ptr<Engine> engine = make();
  std::vector<LibraryFile> files = {{"A", dir / "a.mp4"}, {"B", dir / "b.mp4"}, {"C", dir / "c.mp4"}};
  // The fake library gives a fixed time for titles, so the default title can be written down in
  // advance.
  const std::string clip_title = "Clip " + std::string(test::FakeLibrary::kTitleTime);
  struct Case {
    std::vector<std::string> labels;
    std::optional<std::string> title;
    ItemKind kind;
    std::vector<std::optional<std::string>> titles;
  };
  const Case cases[] = {
      {{"Dell U2720Q", "LG Ultragear"}, "Match", ItemKind::Recording,
       {"Match \u2014 Dell U2720Q", "Match \u2014 LG Ultragear", "Match"}},
      {{"Dell U2720Q"}, std::nullopt, ItemKind::Clip, {clip_title + " \u2014 Dell U2720Q", std::nullopt, std::nullopt}},
      {{}, "Recovered recording 2025-01-07 09:05:03", ItemKind::Recording,
       {"Recovered recording 2025-01-07 09:05:03", "Recovered recording 2025-01-07 09:05:03",
        "Recovered recording 2025-01-07 09:05:03"}},
      {{}, std::nullopt, ItemKind::Clip, {std::nullopt, std::nullopt, std::nullopt}},
      {{"1", "2", "3", "4"}, "T", ItemKind::Clip, {"T \u2014 1", "T \u2014 2", "T \u2014 3"}},  // extra labels ignored
  };
  // The fake library's list of calls grows over the cases, so this is the index where the current
  // case starts: 0, 3, 6 and so on.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    Result<std::vector<LibraryItem>> items = engine->add_to_library(c.kind, files, c.labels, c.title);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    std::vector<test::FakeLibrary::AddCall> calls = library->add_calls();
    ASSERT_EQ(calls.size(), seen + 3);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(calls[seen + j].title, c.titles[j]) << j;
      EXPECT_EQ(calls[seen + j].kind, c.kind);
      EXPECT_EQ(calls[seen + j].id, files[j].id);
      EXPECT_EQ((*items)[j].id, files[j].id);  // in file order
    }
    seen += 3;
  }
  // The label has no file to go with, and the result is an empty list, not an error.
  EXPECT_EQ(engine->add_to_library(ItemKind::Clip, {}, {"x"}, std::nullopt)->size(), 0u);
}

TEST_F(EngineTest, ToolsAreProbedOnceCachedAndDroppedByRefresh) {
  fs::path ffmpeg = dir / "data" / "bin" / "ffmpeg";
  test::write_fake_ffmpeg(ffmpeg);
  test::write_fake_ffprobe(dir / "data" / "bin" / "ffprobe");
  settings.quality = Quality::High;
  std::shared_ptr<Engine> engine = make();

  // Several threads at once: FFmpeg is probed once.
  std::vector<std::future<Tools>> calls;
  // The calls compete for an empty cache. One probe has to serve all four threads, so the others
  // wait for its result instead of starting their own.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return engine->tools(); }));
  std::vector<Tools> results;
  for (auto& f : calls) results.push_back(f.get());
  for (const Tools& t : results) EXPECT_EQ(t, results.front());
  EXPECT_EQ(results.front().ffmpeg, ffmpeg);
  EXPECT_EQ(results.front().version, "9.9-fake");
  // A single probe runs this fake four times. Four separate probes would have left 16 runs, so the
  // number shows that the threads shared one.
  EXPECT_EQ(test::fake_ffmpeg_runs(ffmpeg).size(), 4u);

  engine->sync_library_tools();  // cached: nothing runs
  EXPECT_EQ(test::fake_ffmpeg_runs(ffmpeg).size(), 4u);
  LibraryTools handed = library->tools();
  EXPECT_EQ(handed.encoders, results.front().encoders);
  EXPECT_EQ(handed.ffmpeg, ffmpeg);
  EXPECT_EQ(handed.ffprobe, dir / "data" / "bin" / "ffprobe");
  EXPECT_EQ(handed.quality, Quality::High);
  EXPECT_TRUE(handed.encoder_callback);

  Tools fresh = engine->refresh_tools();
  EXPECT_EQ(fresh, results.front());
  // The refresh ran one more probe, four further runs on top of the first four, although the
  // outcome is the same.
  EXPECT_EQ(test::fake_ffmpeg_runs(ffmpeg).size(), 8u);
  // One hand-over came from sync_library_tools() and one from refresh_tools(). Asking for tools()
  // does not pass anything to the library.
  EXPECT_EQ(library->set_tools_count(), 2);
  EXPECT_NE(library->tools().encoder_callback, handed.encoder_callback);  // a new callback each time
}

// Not finding FFmpeg is a result that is cached like any other, so a program installed later goes
// unnoticed until a refresh.
TEST_F(EngineTest, ARecordWithoutFfmpegStaysCachedUntilARefresh) {
  std::shared_ptr<Engine> engine = make();
  EXPECT_EQ(engine->tools(), Tools{});
  test::write_fake_ffmpeg(dir / "path" / "ffmpeg");
  EXPECT_EQ(engine->tools().ffmpeg, std::nullopt);
  EXPECT_EQ(engine->refresh_tools().ffmpeg, dir / "path" / "ffmpeg");
  // Drops the record without searching. The next tools() call searches again and so notices that
  // the file has gone; a cached record would still name it.
  engine->forget_tools();
  fs::remove(dir / "path" / "ffmpeg");
  EXPECT_EQ(engine->tools().ffmpeg, std::nullopt);
}

TEST_F(EngineTest, TheSearchUsesTheSettingsTheBinFolderTheProgramFolderAndPath) {
  struct Case {
    const char* place;  // where the one ffmpeg lies
    bool via_settings;
  };
  const Case cases[] = {{"custom/renamed-ffmpeg", true}, {"data/bin/ffmpeg", false}, {"program/ffmpeg", false},
                        {"path/ffmpeg", false}};
  for (const Case& c : cases) {
    // One FFmpeg exists at a time, and it is removed at the end of the round, so a hit can come
    // from no other place. The order of preference among the places is not covered here.
    fs::path ffmpeg = dir / c.place;
    test::write_fake_ffmpeg(ffmpeg);
    // Cleared again for the later cases, since settings belongs to the fixture and would otherwise
    // still name the file of the first one.
    settings.ffmpeg_path = c.via_settings ? std::optional<fs::path>(ffmpeg) : std::nullopt;
    std::shared_ptr<Engine> engine = make();
    EXPECT_EQ(engine->tools().ffmpeg, ffmpeg) << c.place;
    fs::remove(ffmpeg);
  }
}

// The callback given to the library makes the same choice as a capture would: it tries the encoder
// from the settings and moves on to libx264 when that fails its test.
TEST_F(EngineTest, TheLibraryEncoderChoosesWithTheSettingsEncoder) {
  test::FakeFfmpegScript script;
  script.passing_encoders = {"libx264"};
  test::write_fake_ffmpeg(dir / "data" / "bin" / "ffmpeg", script);
  settings.encoder = "h264_nvenc";  // listed, fails its test: the notice is dropped
  std::shared_ptr<Engine> engine = make();
  engine->sync_library_tools();
  EXPECT_EQ((*library->tools().encoder_callback)(), "libx264");
  // The failed test is remembered under the FFmpeg path together with the encoder's name, so the
  // answer is false, not unknown.
  EXPECT_EQ(engine->encoder_tests.lookup(dir / "data" / "bin" / "ffmpeg", "h264_nvenc"), false);
  EXPECT_EQ(sink->count(), 0u);

  fs::remove(dir / "data" / "bin" / "ffmpeg");
  engine->refresh_tools();
  // The callback is fetched from the library anew because the refresh replaced it. With FFmpeg
  // gone it returns an error and not the libx264 chosen before.
  EXPECT_EQ((*library->tools().encoder_callback)(), std::unexpected(CoreError::ffmpeg_missing()));
}

}  // namespace
}  // namespace zavo
