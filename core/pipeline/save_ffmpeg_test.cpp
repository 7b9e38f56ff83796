// Saves from a running capture with real FFmpeg, lavfi test pictures and test
// tones: on disk and in memory, several displays as separate streams, a
// cut-out of a combined canvas, and the failures that must leave nothing.
#include "core/pipeline/save.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/base/process.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs real captures of generated pictures and tones, saves from them and judges the resulting
// files from outside, with ffprobe, a decoded frame or the raw bytes. The fixture supplies a small
// configuration, starts the pipeline and lets its timeline run. Then save_last calls save_recent
// and records which segments were picked and when the request was made. Most checks end by looking
// for unfinished files or holds that a save left behind. The fixture's destructor stops the
// pipelines, while the tests at the end call the joining functions directly, with no pipeline.
EncoderSpec fast_x264(std::uint32_t fps) {
  // The rate doubles as the key frame distance: at 30 fps, -g and -keyint_min are both 30, one key
  // frame a second, and the forced key frame expression asks for the same one-second grid by time.
  // A stream can be cut cleanly only at key frames, so a wider grid would lengthen the segments
  // and upset the length limits in the tests.
  const std::string rate = std::to_string(fps);
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
          .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", rate,
                          "-keyint_min", rate, "-force_key_frames", "expr:gte(t,n_forced*1)"}};
}

EncoderPlan fast_plan() {
  // The plan is filled by position, so the order must stay that of EncoderPlan: global arguments,
  // filter, output arguments. A cut-out is thus re-encoded with the same settings as the capture.
  EncoderSpec spec = fast_x264(30);
  return {spec.global_args, spec.filter, spec.output_args};
}

// What ffprobe says of a file (the library's probe cannot sit beside the
// pipeline's headers in one file).
struct Probed {
  double duration_seconds = 0.0;
  // Zero also stands for "not seen yet": probe_media sets a size only while it is still 0, so the
  // first stream that reports one wins.
  std::uint32_t width = 0, height = 0;
  bool has_audio = false;
};
// TRY hands a failed ffprobe run back to the caller. Otherwise the printed lines are matched by
// their prefix, and a value that ffprobe does not print keeps its default.
Result<Probed> probe_media(const std::string& ffprobe, const std::filesystem::path& file) {
  // The option nw=1 drops the section wrappers around each stream and the format, which leaves
  // plain lines such as "width=320" for the loop below.
  ChildCommand c{.program = ffprobe,
                 .args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type,width,height", "-of",
                          "default=nw=1", file.string()}};
  auto out = TRY(command_output(c, std::chrono::seconds(60)));
  Probed p;
  std::istringstream lines(out.stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    // The offset is the length of the key with its equals sign: "duration=" has 9 characters, so
    // "duration=5.0" yields 5.0.
    if (line.starts_with("duration=")) p.duration_seconds = std::stod(line.substr(9));
    if (line.starts_with("width=") && p.width == 0) p.width = std::stoul(line.substr(6));
    if (line.starts_with("height=") && p.height == 0) p.height = std::stoul(line.substr(7));
    if (line == "codec_type=audio") p.has_audio = true;
  }
  return p;
}

// Callbacks that do nothing, because the tests look at the saved files and the returned errors
// instead.
PipelineCallbacks quiet() { return {[](std::string) {}, [] {}, [](std::string) {}}; }

// Every stream of a file as "codec_type" lines, and its frame count read in full.
std::string streams_of(const fs::path& file) {
  // The writer csv=p=0 leaves out the section name, so a file with one picture and one sound
  // stream gives exactly "video\naudio\n".
  ChildCommand c{.program = "ffprobe",
                 .args = {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()}};
  auto out = command_output(c, 60s);
  // A failed run returns its error text in place of the stream list, so the caller's comparison
  // fails and prints the reason.
  return out ? out->stdout_bytes : out.error().fmt();
}

// "moov" stands before "mdat" (a file that plays while it loads).
bool moov_first(const fs::path& file) {
  // Reads the whole file and compares the first places where the two box names occur as plain
  // bytes. If either name is missing the answer is false, so a truncated file does not pass.
  const std::string bytes = test::read_file(file);
  const auto moov = bytes.find("moov");
  const auto mdat = bytes.find("mdat");
  return moov != std::string::npos && mdat != std::string::npos && moov < mdat;
}

// Returns the names instead of a count, so that a failed IsEmpty check prints which files stayed
// behind. The search goes through subfolders too and thus covers the sessions folder as well as
// the clips.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("concat-") || name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

class SaveFfmpeg : public testing::Test {
 protected:
  // The base setup is one 320x240 display at 30 fps with one test tone and a 30 s buffer. Tests
  // change the returned copy before start; inputs, encoders, displays and layout have to be
  // changed together.
  PipelineConfig config() {
    PipelineConfig c;
    c.ffmpeg = "ffmpeg";
    c.sessions_dir = dir_ / "sessions";
    c.video_inputs = {test::lavfi_input(320, 240, 30)};
    c.encoders = {fast_x264(30)};
    c.displays = {{"fake:0", "Fake Display"}};
    c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}};
    c.fps = 30;
    c.buffer_seconds->store(30);
    return c;
  }
  std::shared_ptr<Pipeline> start(PipelineConfig c) {
    auto started = Pipeline::start(std::move(c), quiet());
    // EXPECT is used because ASSERT needs a function that returns void. A failed start therefore
    // comes back as nullptr, and each caller has to check for it before using the pipeline.
    EXPECT_TRUE(started) << started.error().fmt();
    if (!started) return nullptr;
    // Keeping a second reference lets the destructor stop the pipeline even when an ASSERT leaves
    // the test early.
    pipelines_.push_back(started->pipeline);
    return started->pipeline;
  }
  // Waits in real time until the timeline has passed `seconds`.
  static void run_for(Pipeline& pipeline, double seconds) {
    while (elapsed_seconds(*pipeline.shared()) < seconds) std::this_thread::sleep_for(50ms);
  }
  // Gathers single holds and the first index of each held range into one list, copied under
  // list_mutex because the running pipeline shares that state. Empty means that no save kept a
  // claim on the buffer.
  static std::vector<std::uint64_t> holds(Pipeline& pipeline) {
    std::lock_guard lock(pipeline.shared()->list_mutex);
    std::vector<std::uint64_t> all = pipeline.shared()->list.holds;
    for (const auto& range : pipeline.shared()->list.held_ranges) all.push_back(range.first);
    return all;
  }
  // The body runs before the members are destroyed, so capture has been stopped by the time dir_,
  // where its session lies, goes away.
  ~SaveFfmpeg() override {
    for (auto& p : pipelines_) p->stop();
  }

  // The clip rule with what it chose kept for the test.
  struct Chosen {
    // Guards the two fields below while save_last fills them. The tests read them without the
    // lock, which is fine once save_last has returned.
    std::mutex mutex;
    std::vector<Segment> segments;
    double requested_at = 0.0;
  };
  // Saves the newest seconds through the same selection rule as a clip, and leaves the picked
  // segments in chosen so that a test can compare them with the file. Calling it again with the
  // same Chosen overwrites the earlier record.
  static Result<void> save_last(Pipeline& pipeline, double seconds, const std::vector<SaveOutput>& outputs,
                                Chosen& chosen, SaveEncoder encoder = {}) {
    {
      std::lock_guard lock(chosen.mutex);
      // Taken before save_recent starts, so the end of the clip can be compared with the moment of
      // the request, not with the moment the save finished.
      chosen.requested_at = elapsed_seconds(*pipeline.shared());
    }
    auto choose = [&](const std::vector<Segment>& candidates, std::uint32_t buffer) -> Result<std::vector<Segment>> {
      // The request is capped at the buffer length: 12 s asked of a 6 s buffer selects as if 6 s
      // had been asked. On failure the selection's error is the number of seconds available, which
      // becomes the "buffer too short" error.
      auto picked = select_clip_segments(candidates, std::min(seconds, static_cast<double>(buffer)));
      if (!picked) return fail(CoreError::buffer_too_short(picked.error()));
      std::lock_guard lock(chosen.mutex);
      // The copy has to be made before the return below moves the segments out.
      chosen.segments = *picked;
      return std::move(*picked);
    };
    return save_recent(pipeline.shared(), choose, outputs, encoder, "this clip", kClipStalledText);
  }

  void saves_the_last_seconds(bool in_memory) {
    auto c = config();
    if (in_memory) c.memory_cap = 1ull << 30;
    // The run of 7.5 s outlasts this 6 s buffer, so the later request for 12 s meets a buffer that
    // is full.
    c.buffer_seconds->store(6);
    auto pipeline = start(std::move(c));
    ASSERT_TRUE(pipeline);
    ASSERT_EQ(pipeline->in_memory(), in_memory);
    run_for(*pipeline, 7.5);

    // The last 5 s: the length that the choice gives, ending at the request.
    Chosen chosen;
    const fs::path clip = dir_ / "clips" / "a.mp4";
    fs::create_directories(clip.parent_path());
    ASSERT_TRUE(save_last(*pipeline, 5.0, {{SaveOutput::Copy{}, clip}}, chosen));
    double sum = 0.0;
    for (const auto& s : chosen.segments) sum += s.duration();
    // Whole segments are taken, so the sum seldom equals 5 s. The selection accepts up to 0.5 s
    // too little, hence 4.5, and it stops once the length is covered, so any surplus is smaller
    // than the oldest segment taken.
    EXPECT_GE(sum, 4.5);
    EXPECT_LE(sum, 5.0 + chosen.segments.front().duration());
    const double end = chosen.segments.back().end;
    // The clip may end 0.05 s before the request, the tolerance of the wait. It may also end about
    // a second after it, since the segment being written at that moment has to close first.
    EXPECT_GE(end, chosen.requested_at - 0.05);
    EXPECT_LE(end, chosen.requested_at + 1.1);
    auto info = probe_media("ffprobe", clip);
    ASSERT_TRUE(info) << info.error().fmt();
    // A stream copy neither trims nor adds, so the file should last as long as its segments
    // together, whatever sum the selection reached.
    EXPECT_NEAR(info->duration_seconds, sum, 0.1);
    EXPECT_TRUE(info->has_audio);
    EXPECT_EQ(streams_of(clip), "video\naudio\n");
    EXPECT_TRUE(moov_first(clip));

    // Twelve seconds of a six-second buffer give about six.
    const fs::path whole = dir_ / "clips" / "b.mp4";
    ASSERT_TRUE(save_last(*pipeline, 12.0, {{SaveOutput::Copy{}, whole}}, chosen));
    info = probe_media("ffprobe", whole);
    ASSERT_TRUE(info);
    EXPECT_NEAR(info->duration_seconds, 6.0, 0.6);

    // Two saves at once both succeed and leave no hold.
    Chosen c1, c2;
    Result<void> r1, r2;
    std::thread t1([&] { r1 = save_last(*pipeline, 3.0, {{SaveOutput::Copy{}, dir_ / "clips/c.mp4"}}, c1); });
    std::thread t2([&] { r2 = save_last(*pipeline, 4.0, {{SaveOutput::Copy{}, dir_ / "clips/d.mp4"}}, c2); });
    t1.join();
    t2.join();
    EXPECT_TRUE(r1) << r1.error().fmt();
    EXPECT_TRUE(r2) << r2.error().fmt();
    EXPECT_TRUE(fs::exists(dir_ / "clips/c.mp4"));
    EXPECT_TRUE(fs::exists(dir_ / "clips/d.mp4"));
    EXPECT_TRUE(holds(*pipeline).empty());
    EXPECT_THAT(leftovers(dir_.path()), testing::IsEmpty());
  }

  // Declared before pipelines_ and therefore destroyed after it; keep this order, because the
  // sessions lie in this folder.
  test::TempDir dir_;
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
};

TEST_F(SaveFfmpeg, SavesTheLastSecondsOfABufferOnDisk) { saves_the_last_seconds(false); }
TEST_F(SaveFfmpeg, SavesTheLastSecondsOfABufferInMemory) { saves_the_last_seconds(true); }

// With the segments in memory, losing the sessions folder must not cost the clip. The folder is
// deleted while capture runs, and the check at the end shows that it exists again after the saves.
TEST_F(SaveFfmpeg, InMemoryASaveAfterTheSessionsFolderWasDeletedFilesAClip) {
  auto c = config();
  c.memory_cap = 1ull << 30;
  auto pipeline = start(std::move(c));
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(pipeline->in_memory());
  run_for(*pipeline, 3.5);
  fs::remove_all(dir_ / "sessions");
  Chosen chosen;
  const fs::path clip = dir_ / "clips" / "a.mp4";
  fs::create_directories(clip.parent_path());
  const auto saved = save_last(*pipeline, 2.0, {{SaveOutput::Copy{}, clip}}, chosen);
  ASSERT_TRUE(saved) << saved.error().fmt();
  auto info = probe_media("ffprobe", clip);
  ASSERT_TRUE(info) << info.error().fmt();
  EXPECT_NEAR(info->duration_seconds, 2.0, 0.6);
  // And so does the next one.
  ASSERT_TRUE(save_last(*pipeline, 2.0, {{SaveOutput::Copy{}, dir_ / "clips" / "b.mp4"}}, chosen));
  EXPECT_TRUE(fs::is_directory(pipeline->folder()));
  EXPECT_THAT(leftovers(dir_.path()), testing::IsEmpty());
}

// The two displays differ in width, 320 and 160, so swapped streams would be noticed. Each file
// must also carry the sound, although the capture has one sound track for both displays.
TEST_F(SaveFfmpeg, SeparateDisplaysGiveOneFilePerDisplayInOneRun) {
  auto c = config();
  c.video_inputs = {test::lavfi_input(320, 240, 30), test::lavfi_input(160, 120, 30)};
  c.encoders = {fast_x264(30), fast_x264(30)};
  c.displays = {{"fake:0", "Left"}, {"fake:1", "Right"}};
  c.layout.value = VideoLayout::Separate{};
  auto pipeline = start(std::move(c));
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(pipeline->separate_streams());
  run_for(*pipeline, 2.5);
  Chosen chosen;
  const std::vector<SaveOutput> outputs = {{SaveOutput::Copy{0}, dir_ / "left.mp4"},
                                           {SaveOutput::Copy{1}, dir_ / "right.mp4"}};
  ASSERT_TRUE(save_last(*pipeline, 2.0, outputs, chosen));
  for (const auto& [file, width] : {std::pair{dir_ / "left.mp4", 320u}, std::pair{dir_ / "right.mp4", 160u}}) {
    auto info = probe_media("ffprobe", file);
    ASSERT_TRUE(info) << info.error().fmt();
    EXPECT_EQ(info->width, width);
    EXPECT_EQ(streams_of(file), "video\naudio\n");
  }
}

// Three 160 px tiles form a 480x120 canvas. Cutting out the first and third gives a box from x = 0
// to 480, so the result is as wide as the canvas and the middle tile becomes the gap.
TEST_F(SaveFfmpeg, CutOutOfTwoOfThreeTilesFramesTheirBoxWithTheGapBlack) {
  auto c = config();
  c.video_inputs = {test::lavfi_input(160, 120, 30), test::lavfi_input(160, 120, 30), test::lavfi_input(160, 120, 30)};
  const std::vector<Tile> tiles = {{0, 0, 160, 120}, {160, 0, 160, 120}, {320, 0, 160, 120}};
  c.layout.value = VideoLayout::Combined{tiles};
  c.canvas_width = 480;
  c.canvas_height = 120;
  c.displays = {{"fake:0", "A"}, {"fake:1", "B"}, {"fake:2", "C"}};
  auto pipeline = start(std::move(c));
  ASSERT_TRUE(pipeline);
  run_for(*pipeline, 2.5);
  Chosen chosen;
  // Counts the calls of the encoder callback: one cut-out must ask for its plan exactly once.
  int plans = 0;
  const fs::path file = dir_ / "ac.mp4";
  ASSERT_TRUE(save_last(*pipeline, 2.0, {{SaveOutput::CutOut{{tiles[0], tiles[2]}}, file}}, chosen, [&] {
    ++plans;
    return Result<EncoderPlan>(fast_plan());
  }));
  EXPECT_EQ(plans, 1);
  auto info = probe_media("ffprobe", file);
  ASSERT_TRUE(info) << info.error().fmt();
  EXPECT_EQ(info->width, 480u);
  EXPECT_EQ(info->height, 120u);
  EXPECT_TRUE(info->has_audio);
  // The middle third (display B, left out) is black; the outer ones are not.
  ChildCommand frame{.program = "ffmpeg",
                     .args = {"-v", "error", "-i", file.string(), "-frames:v", "1", "-vf", "format=gray", "-f",
                              "rawvideo", "-"}};
  auto raw = command_output(frame, 60s);
  ASSERT_TRUE(raw) << raw.error().fmt();
  // One gray byte per pixel, 480 x 120 = 57600 in all. The size is asserted first because mean
  // indexes the buffer without checking bounds.
  ASSERT_EQ(raw->stdout_bytes.size(), 480u * 120u);
  // Averages the columns from x0 up to but not including x1 over all 120 rows. The cast is needed
  // because char may be signed, and a bright 200 would then count as -56.
  auto mean = [&](std::uint32_t x0, std::uint32_t x1) {
    double sum = 0;
    for (std::uint32_t y = 0; y < 120; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) sum += static_cast<unsigned char>(raw->stdout_bytes[y * 480 + x]);
    return sum / ((x1 - x0) * 120.0);
  };
  // The ranges stay 10 px away from the seams at 160 and 320, so that compression blur at an edge
  // does not count for either side.
  EXPECT_LT(mean(170, 310), 20.0);
  EXPECT_GT(mean(10, 150), 40.0);
  EXPECT_GT(mean(330, 470), 40.0);
}

TEST_F(SaveFfmpeg, AFailingCutOutRemovesTheCopiesOfTheSameCall) {
  auto pipeline = start(config());
  ASSERT_TRUE(pipeline);
  run_for(*pipeline, 1.5);
  Chosen chosen;
  const std::vector<SaveOutput> outputs = {{SaveOutput::Copy{}, dir_ / "copy.mp4"},
                                           {SaveOutput::CutOut{{{0, 0, 160, 120}}}, dir_ / "cut.mp4"}};
  // Set from inside the encoder callback, which runs after the copy has its final name. Without
  // it, a copy that was never written would look the same as one that was removed.
  bool copy_was_there = false;
  auto saved = save_last(*pipeline, 1.0, outputs, chosen, [&]() -> Result<EncoderPlan> {
    copy_was_there = fs::exists(dir_ / "copy.mp4");
    return fail(CoreError::no_encoder());
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::NoEncoder);
  EXPECT_TRUE(copy_was_there);
  EXPECT_FALSE(fs::exists(dir_ / "copy.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "cut.mp4"));
  EXPECT_TRUE(holds(*pipeline).empty());

  // FFmpeg refusing the encoder fails the cut-out the same way.
  saved = save_last(*pipeline, 1.0, outputs, chosen, [] {
    return Result<EncoderPlan>(EncoderPlan{{}, "format=yuv420p", {"-c:v", "no_such_encoder"}});
  });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Ffmpeg);
  EXPECT_FALSE(fs::exists(dir_ / "copy.mp4"));
  EXPECT_THAT(leftovers(dir_.path()), testing::IsEmpty());
}

TEST_F(SaveFfmpeg, ARenameOntoAFullFolderFailsAndLeavesNoOutput) {
  auto pipeline = start(config());
  ASSERT_TRUE(pipeline);
  run_for(*pipeline, 1.5);
  // A file cannot be renamed onto a folder, and the entry inside also keeps a plain remove from
  // clearing the way. The save then has to take back a.mp4, the first output of the same call.
  fs::create_directories(dir_ / "b.mp4" / "inside");
  Chosen chosen;
  auto saved = save_last(*pipeline, 1.0,
                         {{SaveOutput::Copy{}, dir_ / "a.mp4"}, {SaveOutput::Copy{}, dir_ / "b.mp4"}}, chosen);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir_ / "a.mp4"));
  EXPECT_THAT(leftovers(dir_.path()), testing::IsEmpty());
  EXPECT_TRUE(holds(*pipeline).empty());
}

// An empty input list must be reported in words the user can read, not as an error from FFmpeg.
TEST(ConcatToMp4, NoInputsIsNothingToSave) {
  test::TempDir dir;
  auto joined =
      concat_to_mp4("ffmpeg", dir.path(), {}, {{std::nullopt, dir / "a.mp4"}}, {std::string(kClipStalledText)});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().fmt(), "There is nothing to save yet.");
}

TEST(ConcatToMp4, AFailedRunLeavesNoListAndNoTmp) {
  test::TempDir dir;
  // The name looks like a segment but the content is plain text, so FFmpeg starts, finds no stream
  // and fails. This tests the clean-up after a run, not before one.
  test::write_file(dir / "seg_00000000.ts", "not a transport stream");
  auto joined = concat_to_mp4("ffmpeg", dir.path(), {"seg_00000000.ts"}, {{std::nullopt, dir / "a.mp4"}},
                              {std::string(kClipStalledText)});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), CoreError::Kind::Ffmpeg);
  EXPECT_FALSE(fs::exists(dir / "a.mp4"));
  EXPECT_THAT(leftovers(dir.path()), testing::IsEmpty());
}

// The no-progress rule on the save road's runs, for the stream copy and the
// cut-out alike, with a limit of one second: an FFmpeg that keeps printing
// for three times the limit before it works is waited for and saves; one that
// begins its file and then does nothing more is ended with the save's own
// sentence, leaving neither the file, its ".tmp" nor the list.
TEST(SaveSegments, ARunGoesOnWhileFfmpegMovesAndEndsWhenItStopsMakingProgress) {
  // The test makes its own two-second segment without sound, which is why the check on the saved
  // file looks for a video stream alone.
  test::TempDir dir;
  auto made = command_output({"ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-g", "30", "-f", "mpegts", (dir / "seg_00000000.ts").string()}},
                             120s);
  ASSERT_TRUE(made) << made.error().fmt();
  // Each script is called "ffmpeg" and lies in a folder of its own, so the two can exist side by
  // side. It must be made executable before it can be run.
  auto executable = [&](const std::string& name, const std::string& body) {
    const fs::path path = dir / name / "ffmpeg";
    fs::create_directories(path.parent_path());
    test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // 60 rounds of 0.05 s make about 3 s of output against a limit of 1 s. After that, exec hands
  // the unchanged arguments to the real FFmpeg.
  const fs::path slow = executable(
      "slow", "i=0; while [ $i -lt 60 ]; do echo progress=continue; sleep 0.05; i=$((i+1)); done\nexec ffmpeg \"$@\"\n");
  // Bounded so that a run without the rule ends too (and "saves" its stub).
  const fs::path hung = executable("hung", "for a; do out=$a; done\necho begun > \"$out\"\nexec sleep 30\n");
  // The sentence differs from the clip text, so the comparison below proves that the error came
  // from this watch.
  const SaveWatch watch{"FFmpeg stopped responding while it tested.", 1000ms};
  struct Case {
    const char* name;
    std::variant<SaveOutput::Copy, SaveOutput::CutOut> kind;
  };
  const Case cases[] = {{"stream copy", SaveOutput::Copy{}}, {"cut-out", SaveOutput::CutOut{{{0, 0, 160, 120}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir / "out.mp4";
    auto saved = save_segments(slow, dir.path(), {"seg_00000000.ts"}, {{c.kind, dest}},
                               [] { return Result<EncoderPlan>(fast_plan()); }, watch);
    ASSERT_TRUE(saved) << saved.error().fmt();
    EXPECT_NE(streams_of(dest).find("video"), std::string::npos);
    // Removed so that the check after the hung run speaks about that run and not about this file.
    fs::remove(dest);

    saved = save_segments(hung, dir.path(), {"seg_00000000.ts"}, {{c.kind, dest}},
                          [] { return Result<EncoderPlan>(fast_plan()); }, watch);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::Ffmpeg);
    EXPECT_EQ(saved.error().fmt(), watch.stalled_text);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_THAT(leftovers(dir.path()), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace zavo
