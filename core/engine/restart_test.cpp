// The restart after a capture failure, over a fake pipeline starter, a fake
// capture backend and a fake FFmpeg for the tools and the encoder tests.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline_config.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Size and y are the same for all displays made here: 1920 by 1080 at y 0. Tests that need another
// mode or place change a copy.
Display display(std::string id, std::string name, std::int32_t x, bool primary = false) {
  return Display{std::move(id), std::move(name), 1920, 1080, x, 0, primary};
}

// Left covers x 0 to 1919 and Right starts at 1920, so they stand side by side. Other has the
// place and size of Left but another id, and since lost displays are found by id, it doesn't stand
// in for Left.
const Display kLeft = display("x11:A", "Left", 0, true);
const Display kRight = display("x11:B", "Right", 1920);
const Display kOther = display("x11:C", "Other", 0, true);

// The final period matters: captureStopped and last_error show the text as it is, while the
// warning drops the period inside its brackets.
const std::string kKilled = "FFmpeg exited with signal: 9 (SIGKILL).";
// The wording alone doesn't make a failure a clock step. That is the flag given to the fake's
// fail(); one row of the table pairs the flag with the SIGKILL text and still expects the clock
// notice.
const std::string kClockStall =
    "No video for 15 s after the system clock jumped (the computer may have resumed from sleep).";
const std::string kClockRestarted =
    "The system clock jumped (the computer may have resumed from sleep); capture restarted. The replay buffer starts "
    "again from now.";
// The text has two lines so that the shortening shows: the expected warning has the first line
// only. It names h264_nvenc, which is the encoder to be blamed.
const std::string kNvencBroke = "[h264_nvenc @ 0x55d0] OpenEncodeSessionEx failed: out of sessions\n"
                                "Error while opening encoder for output stream #0:0";

// Holds what an engine is built from. Tests change the settings or the script first and then call
// make(), which writes the fake FFmpeg and copies the settings; the sink, starter and backend are
// shared with the engine, so displays and queued pipelines can still be set afterwards.
class RestartTest : public ::testing::Test {
 protected:
  RestartTest() {
    // The value is copied at once because the pointer from getenv may no longer be valid after the
    // setenv below.
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    // PATH becomes a folder with nothing in it, so an FFmpeg installed on the machine can't be
    // found through it. The fake one lies in another folder and is reached through the ffmpeg_path
    // setting.
    setenv("PATH", (dir / "path").c_str(), 1);
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
    settings.library_dir = dir / "library";
    settings.ffmpeg_path = dir / "ffmpeg" / "ffmpeg";
    settings.system_audio = false;
    // Both displays are chosen by default. A start that finds only one of them adds its own
    // warning about the missing one, which the expected event lists have to count in.
    settings.display_ids = {"x11:A", "x11:B"};
    // Separate outputs mean one encoder for each display, which is why the expected encoder lists
    // hold two names when both displays are there.
    settings.multi_display_output = MultiDisplayOutput::Separate;
    // The encoders that pass the fake's tests. The cases expect h264_nvenc to be picked while it
    // is not marked failed, and h264_qsv once it is.
    script.passing_encoders = {"h264_nvenc", "h264_qsv", "libx264"};
  }
  ~RestartTest() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  std::shared_ptr<Engine> make() {
    // Written anew on each call, so a change to the script or to the path counts from the next
    // make().
    test::write_fake_ffmpeg(*settings.ffmpeg_path, script);
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = library;
    inputs.pipelines = starter;
    inputs.program_dir = dir / "program";
    inputs.backend = backend;
    std::shared_ptr<Engine> engine = Engine::create(std::move(inputs));
    // Set by hand, as the tests go straight to the restart without running a recovery first.
    engine->state.recovery_done.store(true);
    return engine;
  }

  // A pipeline with a work folder of its own.
  std::shared_ptr<test::FakePipeline> pipeline(const std::string& session, std::vector<std::string> encoders,
                                               std::vector<CapturedDisplay> displays) {
    // Only builds the fake and its folder. The caller decides whether it goes into the engine's
    // slot as the running capture or into the starter's queue as the next one.
    test::FakePipelineFacts facts;
    facts.folder = dir / "cache" / "sessions" / session;
    facts.encoder_names = std::move(encoders);
    facts.displays = std::move(displays);
    // Puts a file into the work folder so that the folder exists on disk; the policy table later
    // checks whether the restart removed it.
    test::write_file(facts.folder / "seg_00000000.ts", "segment");
    return std::make_shared<test::FakePipeline>(std::move(facts));
  }

  // Warnings in the order they came. The notices of the new start are among them and come before
  // the restart's own, so the restart's warning is the last one.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (const auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
    }
    return out;
  }

  test::TempDir dir;
  Settings settings = Settings::defaults();
  test::FakeFfmpegScript script;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::shared_ptr<test::FakePipelineStarter> starter = std::make_shared<test::FakePipelineStarter>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();

 private:
  std::optional<std::string> old_path_;
};

// Saved lets the fake's finish return one library item, and NotSaved lets it return an error. With
// None the failed capture wasn't recording.
enum class Recording { None, Saved, NotSaved };

// The decision of every failure: restart or not, the counter, the texts.
TEST_F(RestartTest, ThePolicyTable) {
  // A captured display has an id and a name but no geometry. A new size or place can therefore
  // only be noticed through the grabbed displays of a row.
  const CapturedDisplay left{"x11:A", "Left"};
  const CapturedDisplay right{"x11:B", "Right"};
  const CapturedDisplay third{"x11:D", "Third"};
  // The defaults describe a first ordinary failure of a two-display capture with both displays
  // still connected, so a row names only what differs. Designated initializers must keep the order
  // of the fields here, so a new field has to be placed with that in mind.
  struct Case {
    const char* name;
    std::string failure = kKilled;
    std::int32_t count = 0;  // restarts since the last start
    // Empty stands for a capture that took no whole display, such as an area.
    std::vector<CapturedDisplay> captured;
    std::vector<std::string> encoders = {"h264_nvenc", "h264_nvenc"};
    // A Result, so that a row can also let the listing itself fail. Then no captured display
    // counts as present, and the failure is an ordinary one.
    Result<std::vector<Display>> connected = std::vector<Display>{kLeft, kRight};
    Recording recording = Recording::None;
    bool start_fails = false;
    // What the new capture uses (when it is asked for).
    std::vector<std::string> new_encoders = {"h264_nvenc", "h264_nvenc"};
    // The exact sequence of event types, including those of ending the old capture and of starting
    // the new one.
    std::vector<std::string> types;
    std::optional<std::string> warning;  // the restart's warning
    std::optional<std::string> stopped;  // the captureStopped text
    // One more than the default count of 0, as for a counted restart. Rows whose restart isn't
    // counted repeat their starting count.
    std::int32_t count_after = 1;
    // Left empty where no start may be attempted. A start that is attempted and fails still has
    // its encoders listed.
    std::vector<std::string> config_encoders;  // the encoders the restart asked for
    // Left empty, there is nothing to compare with the connected displays, so the row can't count
    // as a layout change.
    std::vector<Display> grabbed;              // the displays as the failed capture grabbed them
    bool clock_step = false;                   // the failure came with a step of the system clock
  };
  // Only the size differs from Left, so the text names the size alone: "Left changed to 1280×720".
  Display left_720 = kLeft;
  left_720.width = 1280;
  left_720.height = 720;
  // Only x differs, from 1920 to 2560, which gives "Right moved to (2560, 0)".
  Display right_moved = kRight;
  right_moved.x = 2560;
  // Size and y both change while x stays at 1920, so one text tells both: "Right changed to
  // 1280×1024 at (1920, 1080)".
  Display right_both = kRight;
  right_both.width = 1280;
  right_both.height = 1024;
  right_both.y = 1080;
  // FFmpeg's own words for a grab that failed. The rows using it expect not to see it: the restart
  // puts the layout change in its place, both in the warning and in the text of a failed restart.
  const std::string x11_refused = ":1.0+0,0: Permission denied";
  // The sentence for a changed layout. The caller gives only the middle part, with several changes
  // joined by commas in capture order.
  auto changed = [](const std::string& what) {
    return "Capture stopped unexpectedly (The display layout changed); " + what +
           ", so capture restarted with the displays as they are now. The replay buffer starts again from now.";
  };
  // Comes from ending the old capture, before the new start, so it is looked for as the first
  // warning and not the last.
  const std::string recording_text =
      "The recording could not be saved (No space left for the recording.); it will be recovered on next start.";
  // A counted failure adds one and looks at the value before: from 0 it restarts and leaves 1,
  // from 1 it stops and leaves 2. With Left and Right captured and only Left connected, 1 of 2 is
  // lost, so the counter isn't touched. With both gone, 2 of 2 are lost, which is an ordinary
  // failure. In the area row nothing is captured but Right was grabbed, so its absence counts as a
  // layout change.
  const Case cases[] = {
      {.name = "the first ordinary failure restarts",
       .captured = {left, right},
       .types = {"status", "warning"},
       .warning = "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); restarted. The replay "
                  "buffer starts again from now.",
       .config_encoders = {"h264_nvenc", "h264_nvenc"}},
      {.name = "a second ordinary failure stops",
       .count = 1,
       .captured = {left, right},
       .types = {"captureStopped", "status"},
       .stopped = kKilled,
       .count_after = 2},
      {.name = "one of two displays lost restarts without counting",
       .count = 1,
       .captured = {left, right},
       .connected = std::vector<Display>{kLeft},
       .new_encoders = {"h264_nvenc"},
       .types = {"warning", "status", "warning"},  // the start's notice of the missing display first
       .warning = "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); Right disconnected, so "
                  "capture restarted with the other displays. The replay buffer starts again from now.",
       .count_after = 1,
       .config_encoders = {"h264_nvenc"}},
      {.name = "two of three displays lost are named in capture order",
       .captured = {third, left, right},
       .encoders = {"h264_nvenc", "h264_nvenc", "h264_nvenc"},
       .connected = std::vector<Display>{kLeft},
       .new_encoders = {"h264_nvenc"},
       .types = {"warning", "status", "warning"},  // the start's notice of the missing display first
       .warning = "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); Third, Right disconnected, "
                  "so capture restarted with the other displays. The replay buffer starts again from now.",
       .count_after = 0,
       .config_encoders = {"h264_nvenc"}},
      {.name = "every display lost counts like any failure",
       .count = 1,
       .captured = {left, right},
       .connected = std::vector<Display>{kOther},
       .types = {"captureStopped", "status"},
       .stopped = kKilled,
       .count_after = 2},
      {.name = "a failed display listing counts like any failure",
       .count = 1,
       .captured = {left, right},
       .connected = std::unexpected(CoreError::invalid("Could not enumerate displays: no X display")),
       .types = {"captureStopped", "status"},
       .stopped = kKilled,
       .count_after = 2},
      {.name = "a capture without displays counts",
       .count = 1,
       .captured = {},
       .types = {"captureStopped", "status"},
       .stopped = kKilled,
       .count_after = 2},
      {.name = "a blamed encoder is passed over and named once",
       .failure = kNvencBroke,
       .captured = {left, right},
       .new_encoders = {"h264_qsv", "h264_qsv"},
       .types = {"status", "warning"},
       .warning = "Capture stopped unexpectedly ([h264_nvenc @ 0x55d0] OpenEncodeSessionEx failed: out of sessions); "
                  "restarted with the h264_qsv encoder. The replay buffer starts again from now.",
       .config_encoders = {"h264_qsv", "h264_qsv"}},
      {.name = "an empty failure text is an unknown error",
       .failure = "",
       .captured = {left, right},
       .types = {"status", "warning"},
       .warning = "Capture stopped unexpectedly (unknown error); restarted. The replay buffer starts again from now.",
       .config_encoders = {"h264_nvenc", "h264_nvenc"}},
      {.name = "a saved recording comes first and is told",
       .captured = {left, right},
       .recording = Recording::Saved,
       .types = {"recordingSaved", "status", "warning"},
       .warning = "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); restarted. The replay "
                  "buffer starts again from now. The recording up to that point was saved; start a new one if "
                  "needed.",
       .config_encoders = {"h264_nvenc", "h264_nvenc"}},
      {.name = "a recording not saved is told and the restart says nothing of it",
       .captured = {left, right},
       .recording = Recording::NotSaved,
       .types = {"warning", "status", "warning"},
       .warning = "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); restarted. The replay "
                  "buffer starts again from now.",
       .config_encoders = {"h264_nvenc", "h264_nvenc"}},
      {.name = "a grab that failed on a new mode restarts without counting and names the mode",
       .failure = x11_refused,
       .count = 1,
       .captured = {left},
       .encoders = {"h264_nvenc"},
       .connected = std::vector<Display>{left_720, kRight},
       .new_encoders = {"h264_nvenc"},
       .types = {"status", "warning"},
       .warning = changed("Left changed to 1280\u00d7720"),
       .count_after = 1,
       .config_encoders = {"h264_nvenc", "h264_nvenc"},  // the settings' two displays are both there now
       .grabbed = {kLeft}},
      {.name = "a moved display, and one both moved and resized, are named in capture order",
       .captured = {right, left},
       .connected = std::vector<Display>{left_720, right_moved},
       .types = {"status", "warning"},
       .warning = changed("Right moved to (2560, 0), Left changed to 1280\u00d7720"),
       .count_after = 0,
       .config_encoders = {"h264_nvenc", "h264_nvenc"},
       .grabbed = {kRight, kLeft}},
      {.name = "a new size and place together",
       .captured = {right},
       .encoders = {"h264_nvenc"},
       .connected = std::vector<Display>{kLeft, right_both},
       .new_encoders = {"h264_nvenc"},
       .types = {"status", "warning"},
       .warning = changed("Right changed to 1280\u00d71024 at (1920, 1080)"),
       .count_after = 0,
       .config_encoders = {"h264_nvenc", "h264_nvenc"},
       .grabbed = {kRight}},
      {.name = "an area whose display is gone restarts with what the settings choose now",
       .captured = {},
       .encoders = {"h264_nvenc"},
       .connected = std::vector<Display>{kLeft},
       .new_encoders = {"h264_nvenc"},
       .types = {"warning", "status", "warning"},  // the start's notice of the missing display first
       .warning = changed("Right disconnected"),
       .count_after = 0,
       .config_encoders = {"h264_nvenc"},
       .grabbed = {kRight}},
      {.name = "a restart after a change that fails tells the change",
       .failure = x11_refused,
       .captured = {left},
       .encoders = {"h264_nvenc"},
       .connected = std::vector<Display>{left_720},
       .start_fails = true,
       .types = {"captureStopped", "status"},
       .stopped = "The display layout changed. Restarting failed: FFmpeg could not open the capture.",
       .count_after = 0,
       .config_encoders = {"h264_nvenc"},
       .grabbed = {kLeft}},
      {.name = "a restart that fails",
       .captured = {left, right},
       .start_fails = true,
       .types = {"captureStopped", "status"},
       .stopped = kKilled + " Restarting failed: FFmpeg could not open the capture.",
       .config_encoders = {"h264_nvenc", "h264_nvenc"}},
      {.name = "a failure with a clock step restarts without counting and names the clock",
       .failure = kClockStall,
       .count = 1,
       .captured = {left, right},
       .types = {"status", "warning"},
       .warning = kClockRestarted,
       .count_after = 1,
       .config_encoders = {"h264_nvenc", "h264_nvenc"},
       .clock_step = true},
      {.name = "after a clock step a saved recording is told",
       .captured = {left, right},
       .recording = Recording::Saved,
       .types = {"recordingSaved", "status", "warning"},
       .warning = kClockRestarted + " The recording up to that point was saved; start a new one if needed.",
       .count_after = 0,
       .config_encoders = {"h264_nvenc", "h264_nvenc"},
       .clock_step = true},
      {.name = "a display lost at a clock step is told as a display loss",
       .count = 1,
       .captured = {left, right},
       .connected = std::vector<Display>{kLeft},
       .new_encoders = {"h264_nvenc"},
       .types = {"warning", "status", "warning"},
       .warning = "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); Right disconnected, so "
                  "capture restarted with the other displays. The replay buffer starts again from now.",
       .count_after = 1,
       .config_encoders = {"h264_nvenc"},
       .clock_step = true},
      {.name = "a restart after a clock step that fails",
       .failure = kClockStall,
       .captured = {left, right},
       .start_fails = true,
       .types = {"captureStopped", "status"},
       .stopped = kClockStall + " Restarting failed: FFmpeg could not open the capture.",
       .count_after = 0,
       .config_encoders = {"h264_nvenc", "h264_nvenc"},
       .clock_step = true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // Replaced before make() so that the engine gets it. An answer that a stopping row left in the
    // queue, or a configuration from an earlier row, can't reach this one.
    starter = std::make_shared<test::FakePipelineStarter>();
    // The row whose recording isn't saved leaves its old folder behind, which would spoil the
    // folder check of the rows after it.
    fs::remove_all(dir / "cache");
    backend->set_displays({kLeft, kRight});
    if (c.connected) {
      backend->set_displays(*c.connected);
    } else {
      // The engine can't list displays in this row; that must not be taken for the loss of some of
      // them.
      backend->fail_displays(c.connected.error());
    }
    // A new engine for each row brings an empty slot and no last error from the row before.
    std::shared_ptr<Engine> engine = make();
    // The failed capture never went through a start, so the counter and the grabbed displays,
    // which the restart reads, are set by hand.
    engine->state.restart_count.store(c.count);
    engine->state.grabbed_displays.set(c.grabbed);

    std::shared_ptr<test::FakePipeline> failed = pipeline("session-old", c.encoders, c.captured);
    // The outcome is fixed before the restart because ending the old capture is what finishes the
    // recording. A saved one is told by recordingSaved and a note in the warning; a failed one
    // gets a warning of its own and keeps its folder.
    if (c.recording != Recording::None) {
      failed->set_recording(true);
      test::write_file(dir / "cache" / "sessions" / "session-old" / "recording.json", "{}");
      if (c.recording == Recording::Saved) {
        LibraryItem item;
        item.id = "recording";
        failed->set_finish(std::vector<LibraryItem>{item});
      } else {
        failed->set_finish(std::unexpected(CoreError::invalid("No space left for the recording.")));
      }
    }
    // The engine takes a pipeline from the slot only if it has an error of its own, so without
    // this call the restart below would do nothing. The second argument marks the failure as one
    // with a clock step.
    failed->fail(c.failure, c.clock_step);
    engine->state.pipeline.set(failed);
    // The new capture reports the captured displays that are still connected, in their old order.
    // With a failed listing there are none.
    std::vector<CapturedDisplay> new_displays;
    for (const CapturedDisplay& d : c.captured) {
      if (c.connected && std::any_of(c.connected->begin(), c.connected->end(),
                                     [&](const Display& x) { return x.id == d.id; })) {
        new_displays.push_back(d);
      }
    }
    std::shared_ptr<test::FakePipeline> next = pipeline("session-new", c.new_encoders, new_displays);
    // Exactly one answer is queued for the one start a row may make. In rows that stop without a
    // start it stays unused.
    if (c.start_fails) {
      starter->queue_failure(CoreError::invalid("FFmpeg could not open the capture."));
    } else {
      starter->queue_pipeline(next);
    }

    // Called on the test's own thread rather than from a worker, so there is nothing to join
    // before the checks.
    engine->restart_after_failure(c.failure);

    EXPECT_THAT(sink->types(), ElementsAreArray(c.types));
    // The old capture is stopped once in each row, whether or not a new one follows, because it is
    // ended before the counter is looked at.
    EXPECT_EQ(failed->stop_count(), 1);
    EXPECT_EQ(engine->state.restart_count.load(), c.count_after);
    std::vector<std::string> seen = warnings();
    if (c.warning) {
      ASSERT_FALSE(seen.empty());
      // Only the last warning is compared; earlier ones come from the unsaved recording or from
      // the start's notice of a missing display.
      EXPECT_EQ(seen.back(), *c.warning);
      EXPECT_EQ(engine->state.pipeline.get(), next);
      // A capture that came back leaves no error in the state, although one had failed.
      EXPECT_EQ(engine->state.last_error.get(), std::nullopt);
    }
    if (c.recording == Recording::NotSaved) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), recording_text);
    }
    if (c.stopped) {
      // A capture that ends is told by captureStopped and not also by a warning. The same text
      // must then stand in three places: that event, the status after it and last_error.
      EXPECT_THAT(seen, IsEmpty());
      EXPECT_EQ(std::get<CaptureStoppedEvent>(sink->events().front()).error, *c.stopped);
      EXPECT_EQ(std::get<StatusEvent>(sink->events().back()).status.error, *c.stopped);
      EXPECT_FALSE(std::get<StatusEvent>(sink->events().back()).status.capturing);
      EXPECT_EQ(engine->state.last_error.get(), *c.stopped);
      EXPECT_EQ(engine->state.pipeline.get(), nullptr);
    }
    // Stays empty when the starter was never asked, which is what the stopping rows expect.
    // Otherwise it holds the encoders of the last start, one name for each output.
    std::vector<std::string> asked;
    const std::vector<PipelineConfig> configs = starter->configs();
    if (!configs.empty()) {
      for (const EncoderSpec& spec : configs.back().encoders) asked.push_back(spec.name);
    }
    EXPECT_THAT(asked, ElementsAreArray(c.config_encoders));
    // The old work folder goes unless a recording in it still has to be saved.
    EXPECT_EQ(fs::exists(dir / "cache" / "sessions" / "session-old"), c.recording == Recording::NotSaved);
  }
}

TEST_F(RestartTest, TheBlamedEncoderIsMarkedFailedForTheNextStart) {
  std::shared_ptr<Engine> engine = make();
  std::shared_ptr<test::FakePipeline> failed = pipeline("session-old", {"h264_nvenc"}, {{"x11:A", "Left"}});
  failed->fail(kNvencBroke);
  engine->state.pipeline.set(failed);
  starter->queue_pipeline(pipeline("session-new", {"h264_qsv"}, {{"x11:A", "Left"}}));
  engine->restart_after_failure(kNvencBroke);
  // The lookup has three answers: passed, failed and not known. An unknown encoder would not equal
  // false, so this holds only if a failure was really recorded.
  EXPECT_EQ(engine->encoder_tests.lookup(*settings.ffmpeg_path, "h264_nvenc"), false);

  // A killed libx264 capture blames nothing.
  std::shared_ptr<Engine> other = make();
  std::shared_ptr<test::FakePipeline> software = pipeline("session-sw", {"libx264"}, {{"x11:A", "Left"}});
  software->fail("[libx264 @ 0x1] Error while encoding frame");
  other->state.pipeline.set(software);
  // At 1 the failure ends capture, so no new start can touch the test results. Blaming comes
  // before the counter is looked at, so a blamed libx264 would still show up in the lookup below.
  other->state.restart_count.store(1);
  other->restart_after_failure("[libx264 @ 0x1] Error while encoding frame");
  EXPECT_EQ(other->encoder_tests.lookup(*settings.ffmpeg_path, "libx264"), std::nullopt);
}

// Covers both ways the slot check turns a failure away: no pipeline at all, and a pipeline without
// an error. The text passed in plays no part in that choice.
TEST_F(RestartTest, AFailureOfACaptureNoLongerInTheEngineDoesNothing) {
  std::shared_ptr<Engine> engine = make();
  // Stopped by the user: the slot is empty.
  engine->restart_after_failure(kKilled);
  // Replaced: the slot holds a healthy capture.
  std::shared_ptr<test::FakePipeline> healthy = pipeline("session-new", {"libx264"}, {{"x11:A", "Left"}});
  // fail() is never called on this one, so it has no last error and must stay in the slot
  // untouched.
  engine->state.pipeline.set(healthy);
  engine->restart_after_failure(kKilled);
  EXPECT_THAT(sink->types(), IsEmpty());
  EXPECT_EQ(healthy->stop_count(), 0);
  EXPECT_EQ(engine->state.pipeline.get(), healthy);
  EXPECT_EQ(engine->state.restart_count.load(), 0);
  EXPECT_EQ(starter->start_count(), 0);
}

// The display watch's look: nothing while the grabbed displays are as they
// were; a restart, not counted, once one has changed; nothing for a capture
// that is no longer in the slot.
TEST_F(RestartTest, TheDisplayWatchRestartsOnlyWhenTheLayoutChanged) {
  // Set before make(), which copies the settings. Only Left is chosen, so the new start gives no
  // notice of a missing display.
  settings.display_ids = {"x11:A"};
  std::shared_ptr<Engine> engine = make();
  backend->set_displays({kLeft, kRight});
  // This pipeline hasn't failed. Unlike the restart after a failure, the display watch's look
  // needs no error, only that the same pipeline is still in the slot.
  std::shared_ptr<test::FakePipeline> watched = pipeline("session-1", {"h264_nvenc"}, {{"x11:A", "Left"}});
  engine->state.pipeline.set(watched);
  engine->state.grabbed_displays.set({kLeft});
  // With the one restart already spent, a counted restart would stop capture here. A new capture
  // and a counter still at 1 together show that it wasn't counted.
  engine->state.restart_count.store(1);

  // The neighbour moving changes nothing of what is grabbed.
  Display right_moved = kRight;
  right_moved.x = 2560;
  backend->set_displays({kLeft, right_moved});
  // False tells the watch to go on. True means there is nothing left for it to watch, because the
  // capture was restarted, stopped or replaced.
  EXPECT_FALSE(engine->restart_after_display_change(watched));
  EXPECT_THAT(sink->types(), IsEmpty());
  EXPECT_EQ(watched->stop_count(), 0);
  EXPECT_EQ(engine->state.pipeline.get(), watched);

  Display left_720 = kLeft;
  left_720.width = 1280;
  left_720.height = 720;
  // Right is still at its moved place, but the notice below names Left alone, because only grabbed
  // displays are compared.
  backend->set_displays({left_720, right_moved});
  std::shared_ptr<test::FakePipeline> next = pipeline("session-2", {"h264_nvenc"}, {{"x11:A", "Left"}});
  starter->queue_pipeline(next);
  EXPECT_TRUE(engine->restart_after_display_change(watched));
  EXPECT_EQ(watched->stop_count(), 1);
  EXPECT_EQ(engine->state.pipeline.get(), next);
  EXPECT_EQ(engine->state.restart_count.load(), 1);
  // The new start recorded Left at 1280 by 720. If the old size had stayed, the next look would
  // find the same change again and restart once more.
  EXPECT_EQ(engine->state.grabbed_displays.get(), std::vector<Display>{left_720});
  EXPECT_THAT(warnings(), ElementsAre("Capture stopped unexpectedly (The display layout changed); Left changed to "
                                      "1280\u00d7720, so capture restarted with the displays as they are now. The "
                                      "replay buffer starts again from now."));

  // The old capture's watch, late: its capture is gone.
  sink->clear();
  // The slot holds another pipeline, so the call returns true before it even lists the displays.
  EXPECT_TRUE(engine->restart_after_display_change(watched));
  EXPECT_THAT(sink->types(), IsEmpty());
  EXPECT_EQ(engine->state.pipeline.get(), next);
}

// Clock steps cost no restart, however many come: the one ordinary restart
// is still there after them, and the failure after it stops capture.
TEST_F(RestartTest, ClockStepRestartsStillLeaveTheOneOrdinaryRestart) {
  // Both captured displays stay connected throughout. A missing one would be told as a display
  // loss, which goes before a clock step.
  backend->set_displays({kLeft, kRight});
  std::shared_ptr<Engine> engine = make();
  const std::vector<CapturedDisplay> both = {{"x11:A", "Left"}, {"x11:B", "Right"}};
  std::shared_ptr<test::FakePipeline> current = pipeline("session-0", {"libx264", "libx264"}, both);
  engine->state.pipeline.set(current);
  // Three rounds, since a counted clock step would already stop capture in the second: the first
  // would leave the counter at 1.
  for (int i = 1; i <= 3; ++i) {
    current->fail(kClockStall, true);
    std::shared_ptr<test::FakePipeline> next = pipeline(fmt::format("session-{}", i), {"libx264", "libx264"}, both);
    starter->queue_pipeline(next);
    engine->restart_after_failure(kClockStall);
    ASSERT_EQ(engine->state.pipeline.get(), next);
    // The capture that just came back is the one that fails in the next round. It is in the slot
    // already, so it needn't be set again.
    current = next;
  }
  // For a clock step the counter isn't even read: the condition ends before the line that adds to
  // it.
  EXPECT_EQ(engine->state.restart_count.load(), 0);

  current->fail(kKilled);
  std::shared_ptr<test::FakePipeline> last = pipeline("session-4", {"libx264", "libx264"}, both);
  starter->queue_pipeline(last);
  // The first ordinary failure takes the counter from 0 to 1 and gets its restart.
  engine->restart_after_failure(kKilled);
  ASSERT_EQ(engine->state.pipeline.get(), last);
  last->fail(kKilled);
  // The counter is 1 now, so this failure stops capture. No pipeline is queued for it, as no start
  // is expected.
  engine->restart_after_failure(kKilled);
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
  EXPECT_THAT(warnings(), ElementsAre(kClockRestarted, kClockRestarted, kClockRestarted,
                                      "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); "
                                      "restarted. The replay buffer starts again from now."));
  EXPECT_EQ(engine->state.last_error.get(), kKilled);
}

// A shared screen renegotiated to a new size: the capture restarts once at
// that size with the watch's notice, the restart counter as it was, and a
// late word of the old capture's watch does nothing.
TEST_F(RestartTest, AStreamOfANewSizeRestartsOnceWithItsNoticeAndKeepsTheRestart) {
  // Both values matter: a counted restart would turn 0 into 1, and at 1 it would stop capture
  // instead of restarting.
  for (const int count : {0, 1}) {
    SCOPED_TRACE(count);
    sink->clear();
    settings.display_ids = {"x11:A"};
    backend->set_displays({kLeft});
    std::shared_ptr<Engine> engine = make();
    std::shared_ptr<test::FakePipeline> watched =
        pipeline(fmt::format("session-{}-a", count), {"libx264"}, {{"x11:A", "Left"}});
    engine->state.pipeline.set(watched);
    engine->state.restart_count.store(count);
    std::shared_ptr<test::FakePipeline> next =
        pipeline(fmt::format("session-{}-b", count), {"libx264"}, {{"x11:A", "Left"}});
    starter->queue_pipeline(next);
    // Both rounds share one starter, so starts are compared with the number before the call and
    // not with a fixed one.
    const int starts = starter->start_count();

    // The pipeline is taken because it is the very one in the slot; that it has no error doesn't
    // matter here.
    engine->follow_screen_share(watched, DisplayWatch::Heard::StreamResized, "Left changed to 1280\u00d7720");
    EXPECT_EQ(watched->stop_count(), 1);
    EXPECT_EQ(engine->state.pipeline.get(), next);
    EXPECT_EQ(starter->start_count(), starts + 1);
    EXPECT_EQ(engine->state.restart_count.load(), count);
    // The watch's text opens the notice as it was given, without the "Capture stopped
    // unexpectedly" of a failure.
    EXPECT_THAT(warnings(), ElementsAre("Left changed to 1280\u00d7720, so capture restarted at the new size. The "
                                        "replay buffer starts again from now."));

    // The same word again, but the slot now holds the new pipeline. The call ends before it stops
    // or starts anything, which is why nothing more was queued.
    engine->follow_screen_share(watched, DisplayWatch::Heard::StreamResized, "Left changed to 1280\u00d7720");
    EXPECT_EQ(engine->state.pipeline.get(), next);
    EXPECT_EQ(starter->start_count(), starts + 1);
    EXPECT_EQ(warnings().size(), 1u);
  }
}

// Follows one engine through three failures. The display loss leaves the counter at 0, the broken
// encoder takes it to 1 and still restarts, and the third failure finds 1 and stops capture.
TEST_F(RestartTest, ADisplayLossRestartStillLeavesTheOneOrdinaryRestart) {
  std::shared_ptr<Engine> engine = make();
  const std::vector<CapturedDisplay> both = {{"x11:A", "Left"}, {"x11:B", "Right"}};
  std::shared_ptr<test::FakePipeline> first = pipeline("session-1", {"h264_nvenc", "h264_nvenc"}, both);
  first->fail(kKilled);
  engine->state.pipeline.set(first);
  // Right is gone before the first failure is handled, so 1 of the 2 captured displays is lost.
  backend->set_displays({kLeft});
  std::shared_ptr<test::FakePipeline> second = pipeline("session-2", {"h264_nvenc"}, {{"x11:A", "Left"}});
  starter->queue_pipeline(second);
  engine->restart_after_failure(kKilled);
  ASSERT_EQ(engine->state.pipeline.get(), second);

  second->fail(kNvencBroke);
  std::shared_ptr<test::FakePipeline> third = pipeline("session-3", {"h264_qsv"}, {{"x11:A", "Left"}});
  starter->queue_pipeline(third);
  // Right is still missing, but this capture never had it. Loss is judged against the displays of
  // the failed capture, so with Left present this is an ordinary failure and uses up the restart.
  engine->restart_after_failure(kNvencBroke);
  ASSERT_EQ(engine->state.pipeline.get(), third);

  third->fail(kKilled);
  engine->restart_after_failure(kKilled);
  EXPECT_EQ(engine->state.pipeline.get(), nullptr);
  // Each restart's start sends its own notices and status first.
  EXPECT_THAT(sink->types(), ElementsAre("warning", "status", "warning", "warning", "status", "warning",
                                         "captureStopped", "status"));
  // The settings still choose two displays, so each start that finds only Left says this again,
  // ahead of the restart's own warning.
  const std::string missing = "1 of the chosen displays is not connected; capturing Left.";
  EXPECT_THAT(warnings(),
              ElementsAre(missing,
                          "Capture stopped unexpectedly (FFmpeg exited with signal: 9 (SIGKILL)); Right disconnected, "
                          "so capture restarted with the other displays. The replay buffer starts again from now.",
                          missing,
                          "Capture stopped unexpectedly ([h264_nvenc @ 0x55d0] OpenEncodeSessionEx failed: out of "
                          "sessions); restarted with the h264_qsv encoder. The replay buffer starts again from now."));
}

// A restart that asks the desktop to share the screens again: the desktop's
// failure is the restart's failure, the user's refusal in its dialog ends
// capture with that refusal and no error, and a stop during its dialog
// leaves capture stopped with nothing to tell.
TEST_F(RestartTest, ARestartsShareFailingIsAFailureButARefusalOrAStopIsNot) {
  const std::string failed = share_failed_text("the portal answered Start with a failure");
  struct Case {
    const char* name;
    // What the share request of the restart is answered with; in each row it is an error, and its
    // kind and text decide how the end is told.
    CoreError answer;
    std::vector<std::string> stopped;  // the captureStopped texts
    // The error the status shows afterwards. Only a true failure leaves one.
    std::optional<std::string> last_error;
  };
  // The first row is told like any failed restart, with the cause in front. A refusal is told by
  // its own text alone and leaves no error behind. A stop gives no captureStopped at all, only a
  // status.
  const Case cases[] = {
      {"the desktop's failure", CoreError::device(failed), {kKilled + " Restarting failed: " + failed},
       kKilled + " Restarting failed: " + failed},
      {"the user's refusal", CoreError::device(std::string(kShareRefused)), {std::string(kShareRefused)},
       std::nullopt},
      {"a stop during the dialog", CoreError::cancelled(), {}, std::nullopt},
  };
  settings.display_ids = {"x11:A"};
  backend->set_displays({kLeft});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // Installed anew in each round because it answers with the row it refers to.
    backend->set_share([&](const ScreenShareRequest&) -> Result<std::vector<std::string>> { return fail(c.answer); });
    // A new engine starts with the counter at 0, so the failure gets as far as the restart and its
    // share request instead of stopping before it.
    std::shared_ptr<Engine> engine = make();
    std::shared_ptr<test::FakePipeline> failed_pipeline = pipeline("session-share", {"libx264"}, {{"x11:A", "Left"}});
    failed_pipeline->fail(kKilled);
    engine->state.pipeline.set(failed_pipeline);
    engine->restart_after_failure(kKilled);

    std::vector<std::string> stopped;
    for (const EngineEvent& e : sink->events())
      if (const auto* s = std::get_if<CaptureStoppedEvent>(&e)) stopped.push_back(s->error.value_or(""));
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(engine->status().error, c.last_error);
    EXPECT_FALSE(engine->status().capturing);
    // A start that was refused or cancelled must not leave the engine looking as if it were still
    // starting.
    EXPECT_FALSE(engine->status().starting);
    EXPECT_THAT(warnings(), IsEmpty());
    ASSERT_FALSE(sink->types().empty());
    // All three ways of ending send the status last, so a listener ends up with the final state.
    EXPECT_EQ(sink->types().back(), "status");
  }
}

}  // namespace
}  // namespace zavo
