// Saving ranges of Vuvido snapshots end to end: snapshots of buffers made in
// advance (one display, two separate, three tiled), the real library on
// disk, FFmpeg and ffprobe; and the snapshot the engine keeps when an
// automatically captured game closes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/base/process.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/save_buffer_range.hpp"
#include "core/library/review_media.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/save.hpp"
#include "core/pipeline/snapshot.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/segment_buffer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives back what ffprobe printed, or the error text if it could not be run to its end, so a
// failure shows up in the message of the comparison that uses it.
std::string probe(const fs::path& file, std::vector<std::string> args) {
  args.push_back(file.string());
  ChildCommand c{.program = "ffprobe", .args = std::move(args)};
  auto out = command_output(c, 60s);
  return out ? out->stdout_bytes : out.error().fmt();
}
// Reads the length of the picture stream, not of the whole file, so a longer sound track cannot
// change the result.
double video_duration(const fs::path& file) {
  return std::stod(probe(file, {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of",
                                "csv=p=0"}));
}
// Prints one line per sound stream, so "2\n" says both that there is exactly one stream and that
// it is stereo.
std::string audio_channels(const fs::path& file) {
  return probe(file, {"-v", "error", "-select_streams", "a", "-show_entries", "stream=channels", "-of", "csv=p=0"});
}
std::string video_size(const fs::path& file) {
  return probe(file, {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                      "csv=p=0"});
}
// volumedetect's max_volume of the first sound stream.
double peak_db(const fs::path& file) {
  // volumedetect reports through FFmpeg's log on stderr, so the log level is not lowered here as
  // it is for ffprobe.
  ChildCommand c{.program = "ffmpeg",
                 .args = {"-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a:0", "-af", "volumedetect", "-f",
                          "null", "-"}};
  auto out = command_output(c, 60s);
  // 0 dB stands for no reading, which the check for silence cannot take for a quiet file.
  if (!out) return 0.0;
  const auto at = out->stderr_bytes.find("max_volume:");
  // The label is 11 characters long; std::stod skips the space after it and stops before the unit.
  return at == std::string::npos ? 0.0 : std::stod(out->stderr_bytes.substr(at + 11));
}

// Gives each test its own engine, library and event sink in a fresh folder, while the encoded
// segment buffers are made once and shared by the suite. A test first turns a buffer into a
// snapshot with snapshot(), which puts it where the engine looks for it, and then saves from it
// with a request from range().
class BufferRangeSave : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    segments_ = new test::TempDir();
    ASSERT_TRUE(test::make_segment_buffer(segments_->path() / "one"));
    ASSERT_TRUE(test::make_segment_buffer(segments_->path() / "two", {.videos = 2}));
    // 960 is room for three 320 wide tiles side by side, as the tiled test lays them out.
    ASSERT_TRUE(test::make_segment_buffer(segments_->path() / "tiled", {.width = 960}));
  }
  static void TearDownTestSuite() {
    delete segments_;
    segments_ = nullptr;
  }
  void SetUp() override {
    library_ = std::make_shared<Library>(dir_ / "library");
    EngineInputs inputs;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir_ / "library";
    // A software encoder, so that cuts that encode again need no graphics hardware.
    inputs.settings.encoder = "libx264";
    inputs.library = clip_library(library_);
    inputs.program_dir = dir_ / "program";
    engine_ = Engine::create(std::move(inputs));
    // The library needs its tools before a save: without ffprobe save_buffer_range ends with the
    // missing FFmpeg error.
    engine_->sync_library_tools();
    ASSERT_TRUE(library_->tools().ffprobe);
  }
  void TearDown() override {
    // Covers a test that set a pipeline and then left early through a failed ASSERT, so that no
    // capture outlives it.
    if (auto p = engine_->state.pipeline.take()) p->stop();
  }
  fs::path review() const { return Engine::review_dir(dir_ / "cache"); }
  // A snapshot of the prepared buffer `name` into the engine's review folder.
  BufferSnapshot snapshot(const std::string& name, SnapshotSource source) {
    auto shared = test::listed_segment_buffer(segments_->path() / name);
    auto snap = take_snapshot(shared, source, "ffmpeg", "ffprobe", review(), 600);
    // ASSERT macros work only in functions that return void, so a failure is recorded here and an
    // empty snapshot is returned.
    EXPECT_TRUE(snap) << snap.error().fmt();
    return snap ? *snap : BufferSnapshot{};
  }
  BufferRangeRequest range(const std::string& id, double start, double end) {
    BufferRangeRequest r;
    r.id = id;
    r.start = start;
    r.end = end;
    return r;
  }

  static test::TempDir* segments_;
  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<Library> library_;
  std::shared_ptr<Engine> engine_;
  // One display and two sound tracks: index 0 is the audible one and index 1 the silent one in the
  // sound test.
  const SnapshotSource one_{{{"x11:A", "A"}}, false, {}, {"System audio", "Silence"}, {}};
};
test::TempDir* BufferRangeSave::segments_ = nullptr;

TEST_F(BufferRangeSave, TwoSeparateDisplaysGiveTwoItemsAnnouncedAfterBothAreFiled) {
  const auto snap = snapshot("two", {{{"x11:A", "Left"}, {"x11:B", "Right"}}, true, {}, {"System audio"}, {}});
  auto saved = engine_->save_buffer_range(range(snap.id, 1.0, 3.0));
  ASSERT_TRUE(saved) << saved.error().fmt();
  auto lock = library_->open();
  ASSERT_TRUE(lock);
  const std::vector<LibraryItem> items = lock->items();
  lock->unlock();
  ASSERT_EQ(items.size(), 2u);
  // The reply is the first planned output, and the plan follows the order of the captured
  // displays, so it is "Left".
  EXPECT_EQ(*saved, items[0]);
  EXPECT_THAT(items[0].title, testing::MatchesRegex("Clip [0-9: -]+ \u2014 Left"));
  EXPECT_THAT(items[1].title, testing::MatchesRegex("Clip [0-9: -]+ \u2014 Right"));
  for (const LibraryItem& item : items) {
    EXPECT_EQ(item.path.parent_path(), dir_ / "library" / "clips");
    EXPECT_EQ(video_size(item.path), "320,240\n");
  }
  // Both filings come before the first clipSaved; announcing inside the trim loop would make the
  // two kinds alternate.
  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"libraryChanged", "libraryChanged", "clipSaved", "clipSaved"}));
  // The snapshot's files stay for further saves.
  EXPECT_TRUE(fs::exists(snap.path));
}

TEST_F(BufferRangeSave, TwoOfThreeTiledDisplaysGiveOneCutOutOfTheirBoundingBox) {
  const auto snap = snapshot("tiled", {{{"a", "A"}, {"b", "B"}, {"c", "C"}},
                                       false,
                                       {{0, 0, 320, 240}, {320, 0, 320, 240}, {640, 0, 320, 240}},
                                       {"System audio"},
                                       {}});
  BufferRangeRequest r = range(snap.id, 1.0, 3.0);
  // Asked for in reverse on purpose: choose_clip_displays answers in captured order, positions 1
  // and 2, so the title reads "B + C".
  r.displays = std::vector<std::string>{"c", "b"};
  auto saved = engine_->save_buffer_range(r);
  ASSERT_TRUE(saved) << saved.error().fmt();
  EXPECT_THAT(saved->title, testing::MatchesRegex("Clip [0-9: -]+ \u2014 B \\+ C"));
  // The tiles of B and C start at x 320 and 640 and are 320 wide, so their box runs from 320 to
  // 960: 640 by 240.
  EXPECT_EQ(video_size(saved->path), "640,240\n");
  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"libraryChanged", "clipSaved"}));
}

TEST_F(BufferRangeSave, APreciseCutStartsAtItsStartAndACopyAtTheSnappedKeyFrame) {
  const auto snap = snapshot("one", one_);
  BufferRangeRequest precise = range(snap.id, 1.3, 3.0);
  precise.precise = true;
  auto exact = engine_->save_buffer_range(precise);
  ASSERT_TRUE(exact) << exact.error().fmt();
  // 3.0 - 1.3 = 1.7 s, give or take one frame at 30 fps and a little rounding.
  EXPECT_NEAR(video_duration(exact->path), 1.7, 1.0 / 30 + 0.005);
  auto copied = engine_->save_buffer_range(range(snap.id, 1.3, 3.0));  // key frames every 0.5 s: 1.5
  ASSERT_TRUE(copied) << copied.error().fmt();
  // Starting at 1.5 leaves 3.0 - 1.5 = 1.5 s. A start at the key frame before, 1.0, would give 2.0
  // s and fail.
  EXPECT_NEAR(video_duration(copied->path), 1.5, 1.0 / 30 + 0.005);
}

TEST_F(BufferRangeSave, SoundChoices) {
  const auto snap = snapshot("one", one_);
  BufferRangeRequest mixed = range(snap.id, 1.0, 3.0);
  mixed.mix_from = std::vector<std::uint32_t>{0, 1};
  auto mix = engine_->save_buffer_range(mixed);
  ASSERT_TRUE(mix) << mix.error().fmt();
  EXPECT_EQ(audio_channels(mix->path), "2\n");

  BufferRangeRequest silent = range(snap.id, 1.0, 3.0);
  // A list that is present but empty asks for no sound at all. This differs from the displays,
  // where an empty list means all of them.
  silent.audio = std::vector<std::uint32_t>{};
  auto none = engine_->save_buffer_range(silent);
  ASSERT_TRUE(none) << none.error().fmt();
  EXPECT_FALSE(none->has_audio);

  BufferRangeRequest muted = range(snap.id, 1.0, 3.0);
  muted.audio = std::vector<std::uint32_t>{0};
  // Pairs of track index and factor: a factor of 0 must silence track 0 while the stream itself
  // stays in the file.
  muted.gain = {{0, 0.0f}};
  muted.denoise = {{0, 1}};
  auto quiet = engine_->save_buffer_range(muted);
  ASSERT_TRUE(quiet) << quiet.error().fmt();
  EXPECT_EQ(audio_channels(quiet->path), "2\n");
  EXPECT_LE(peak_db(quiet->path), -60.0);
  // The mix holds the same track without a gain, so its louder peak shows that the silence above
  // comes from the gain and not from the source.
  EXPECT_GT(peak_db(mix->path), -30.0);
}

TEST_F(BufferRangeSave, WithoutALayoutTheWholePictureAndNoDisplayId) {
  const auto snap = snapshot("two", {{{"x11:A", "Left"}, {"x11:B", "Right"}}, true, {}, {"System audio"}, {}});
  // From here on the engine sees the empty layout, although the video still has two picture
  // streams.
  fs::remove(review() / (snap.id + ".layout"));
  BufferRangeRequest r = range(snap.id, 1.0, 3.0);
  r.displays = std::vector<std::string>{"x11:A"};
  auto refused = engine_->save_buffer_range(r);
  ASSERT_FALSE(refused);
  // With no captured displays in the layout, whatever id is asked for counts as unknown, even one
  // the snapshot was made with.
  EXPECT_EQ(refused.error().fmt(),
            "Display x11:A is not being captured, so it cannot be saved. Choose among the displays being captured.");
  auto whole = engine_->save_buffer_range(range(snap.id, 1.0, 3.0));
  ASSERT_TRUE(whole) << whole.error().fmt();
  // The pattern must match the whole title, so this also shows that no display name was added: the
  // plan is a single copy without names.
  EXPECT_THAT(whole->title, testing::MatchesRegex("Clip [0-9: -]+"));
  EXPECT_EQ(sink_->types(), (std::vector<std::string>{"libraryChanged", "clipSaved"}));
}

TEST_F(BufferRangeSave, ADiscardedSnapshotIsNoLongerAvailable) {
  const auto snap = snapshot("one", one_);
  // 0.2 s is well beyond the 0.05 s that check_buffer_range lets pass.
  auto past = engine_->save_buffer_range(range(snap.id, 1.0, snap.duration_seconds + 0.2));
  ASSERT_FALSE(past);
  EXPECT_THAT(past.error().fmt(), testing::MatchesRegex("The range ends at [0-9.]+ s but the snapshot is only "
                                                        "[0-9.]+ s long\\."));
  remove_files_with_prefix(review(), snap.id);
  auto gone = engine_->save_buffer_range(range(snap.id, 1.0, 3.0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().fmt(), "That Vuvido is no longer available. Open Vuvido again.");
  // Replaces the first three characters and keeps the length, so only the characters themselves
  // are wrong. The video is gone by now as well, and the different text shows that the id is
  // checked before the file.
  auto bad = engine_->save_buffer_range(range("../" + snap.id.substr(3), 1.0, 3.0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt(), "Unknown Vuvido snapshot.");
  // None of the three refusals may send an event.
  EXPECT_TRUE(sink_->types().empty());
}

TEST_F(BufferRangeSave, AnAutoCaptureStopKeepsARealSnapshotWithoutALimit) {
  PipelineConfig c;
  c.ffmpeg = "ffmpeg";
  c.sessions_dir = dir_ / "sessions";
  c.video_inputs = {test::lavfi_input(320, 240, 30)};
  // The expression forces a key frame each second: n_forced counts those made so far, so after two
  // the next one is due at t >= 2.
  c.encoders = {{.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
                 .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-force_key_frames",
                                 "expr:gte(t,n_forced*1)"}}};
  c.displays = {{"x11:A", "A"}};
  c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}};
  c.fps = 30;
  c.buffer_seconds = engine_->buffer_seconds();
  PipelineFacilities facilities;
  facilities.timings.first_video_wait = 60s;
  auto started = Pipeline::start(std::move(c), {[](std::string) {}, [] {}, [](std::string) {}}, facilities);
  ASSERT_TRUE(started) << started.error().fmt();
  // Hands the running pipeline to the engine as its own, so that stop_auto_capture has a capture
  // to end and a buffer to keep.
  engine_->state.pipeline.set(started->pipeline);
  while (elapsed_seconds(*started->pipeline->shared()) < 3.5) std::this_thread::sleep_for(50ms);

  engine_->stop_auto_capture("Game", std::nullopt);
  const auto kept = engine_->state.kept_snapshot.get();
  ASSERT_TRUE(kept);
  // The largest 32-bit value stands for no limit, so the whole buffer is kept.
  EXPECT_EQ(kept->limit_seconds, 4294967295u);
  EXPECT_TRUE(fs::exists(kept->path));
  EXPECT_EQ(kept->path.parent_path(), review());
  const auto types = sink_->types();
  // Only its presence is checked, as stopping may send other events around it.
  ASSERT_NE(std::find(types.begin(), types.end(), "bufferKept"), types.end());
  // The kept buffer can be saved after capture has stopped.
  auto saved = engine_->save_buffer_range(range(kept->id, 0.5, 2.0));
  ASSERT_TRUE(saved) << saved.error().fmt();
}

}  // namespace
}  // namespace zavo
