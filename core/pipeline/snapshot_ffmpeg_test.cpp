// Vuvido snapshots with real FFmpeg: of a running capture (lavfi pictures and
// test tones; one display, two separate, three combined) and of a buffer of
// segments made in advance (exact lengths for the limit, the short buffer,
// failing media runs and the pruning of older snapshots).
#include "core/pipeline/snapshot.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/base/process.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/segment_buffer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

EncoderSpec fast_x264() {
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
          .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30",
                          "-force_key_frames", "expr:gte(t,n_forced*1)"}};
}

// "codec_type,width,height" per stream, one line each.
std::vector<std::string> streams_of(const fs::path& file) {
  ChildCommand c{.program = "ffprobe",
                 .args = {"-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0",
                          file.string()}};
  auto out = command_output(c, 60s);
  std::vector<std::string> lines;
  if (!out) return {out.error().fmt()};
  std::string line;
  for (char ch : out->stdout_bytes) {
    if (ch == '\n') {
      while (!line.empty() && line.back() == ',') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  return lines;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t count_prefix(const std::vector<std::string>& names, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
}

class SnapshotCapture : public testing::Test {
 protected:
  std::shared_ptr<Pipeline> capture(std::vector<CapturedDisplay> displays, VideoLayout layout) {
    PipelineConfig c;
    c.ffmpeg = "ffmpeg";
    c.sessions_dir = dir_ / "sessions";
    if (const auto* combined = std::get_if<VideoLayout::Combined>(&layout.value)) {
      for (std::size_t i = 0; i < displays.size(); ++i) c.video_inputs.push_back(test::lavfi_input(320, 240, 30));
      c.encoders = {fast_x264()};
      c.canvas_width = 960;
      c.canvas_height = 240;
      (void)combined;
    } else {
      for (std::size_t i = 0; i < displays.size(); ++i) {
        c.video_inputs.push_back(test::lavfi_input(320, 240, 30));
        c.encoders.push_back(fast_x264());
      }
    }
    c.layout = std::move(layout);
    c.displays = std::move(displays);
    c.tracks = {{"System audio", audio::TrackSource::TestTone{440.0f}}, {"Game", audio::TrackSource::TestTone{0.0f}}};
    c.app_track_count = 1;
    c.fps = 30;
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;
    auto started = Pipeline::start(std::move(c), {[](std::string) {}, [] {}, [](std::string) {}}, facilities);
    EXPECT_TRUE(started) << started.error().fmt();
    if (!started) return nullptr;
    pipelines_.push_back(started->pipeline);
    return started->pipeline;
  }
  static void run_for(Pipeline& p, double seconds) {
    while (elapsed_seconds(*p.shared()) < seconds) std::this_thread::sleep_for(50ms);
  }
  ~SnapshotCapture() override {
    for (auto& p : pipelines_) p->stop();
  }

  test::TempDir dir_;
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
};

TEST_F(SnapshotCapture, OneDisplayGivesTheVideoTheLayoutTrackMediaAndAFilmstrip) {
  auto p = capture({{"fake:0", "Only"}}, {});
  ASSERT_TRUE(p);
  run_for(*p, 3.5);
  const fs::path review = dir_ / "review";
  auto snap = p->snapshot("ffmpeg", "ffprobe", review, 600);
  ASSERT_TRUE(snap) << snap.error().fmt();
  const std::string& id = snap->id;
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(snap->path, review / (id + ".mp4"));
  EXPECT_EQ(test::read_file(review / (id + ".layout")),
            R"({"displays":[{"id":"fake:0","name":"Only"}],"separate":false,"tiles":[]})");
  EXPECT_GE(snap->duration_seconds, 2.0);
  EXPECT_GE(snap->buffered_seconds, snap->duration_seconds);
  EXPECT_EQ(snap->limit_seconds, 600u);
  EXPECT_TRUE(std::regex_match(snap->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << snap->created_at;
  EXPECT_TRUE(snap->displays.empty());
  EXPECT_TRUE(snap->previews.empty());

  ASSERT_EQ(snap->audio.size(), 2u);
  EXPECT_EQ(snap->audio[0].label, "System audio");
  EXPECT_EQ(snap->audio[0].kind, "mix");
  EXPECT_FALSE(snap->audio[0].silent);
  EXPECT_EQ(snap->audio[1].label, "Game");
  EXPECT_EQ(snap->audio[1].kind, "app");
  EXPECT_TRUE(snap->audio[1].silent);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(snap->audio[i].path, review / fmt::format("{}-audio-{}.m4a", id, i));
    EXPECT_EQ(streams_of(snap->audio[i].path), std::vector<std::string>{"audio"});
    ASSERT_TRUE(snap->audio[i].waveform);
    EXPECT_EQ(streams_of(*snap->audio[i].waveform), std::vector<std::string>{"video,1600,96"});
  }
  ASSERT_FALSE(snap->filmstrip.empty());
  EXPECT_LE(snap->filmstrip.size(), 14u);
  EXPECT_TRUE(std::is_sorted(snap->filmstrip.begin(), snap->filmstrip.end()));
  for (const fs::path& frame : snap->filmstrip) {
    const auto s = streams_of(frame);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].starts_with("video,160,")) << s[0];
  }
  // The capture goes on and holds nothing.
  EXPECT_TRUE(p->buffer_status().capturing);
  std::lock_guard lock(p->shared()->list_mutex);
  EXPECT_TRUE(p->shared()->list.holds.empty());
  EXPECT_TRUE(p->shared()->list.held_ranges.empty());
}

TEST_F(SnapshotCapture, TwoSeparateDisplaysGiveAViewEach) {
  auto p = capture({{"fake:0", "Left \"L\""}, {"fake:1", "Right\\R"}}, {VideoLayout::Separate{}});
  ASSERT_TRUE(p);
  run_for(*p, 3.5);
  const fs::path review = dir_ / "review";
  auto snap = p->snapshot("ffmpeg", "ffprobe", review, 600);
  ASSERT_TRUE(snap) << snap.error().fmt();
  const std::string layout = test::read_file(review / (snap->id + ".layout"));
  EXPECT_EQ(layout,
            R"({"displays":[{"id":"fake:0","name":"Left \"L\""},{"id":"fake:1","name":"Right\\R"}],"separate":true,"tiles":[]})");
  EXPECT_EQ(read_layout(layout)->displays[1].name, "Right\\R");
  EXPECT_EQ(snap->displays, (std::vector<std::string>{"Left \"L\"", "Right\\R"}));
  ASSERT_EQ(snap->previews.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(snap->previews[i].display, fmt::format("fake:{}", i));
    EXPECT_EQ(snap->previews[i].path, review / fmt::format("{}-view-{}.mp4", snap->id, i));
    EXPECT_EQ(streams_of(snap->previews[i].path),
              (std::vector<std::string>{"video,320,240", "audio", "audio"}));
  }
}

TEST_F(SnapshotCapture, TheReviewFolderAndEverySnapshotFileAreForThisUserOnly) {
  const mode_t old_mask = ::umask(022);  // the usual mask alone would give 0755 and 0644
  const fs::path review = dir_ / "review";
  fs::create_directories(review);  // left by an older run with the usual mode
  ASSERT_EQ(::chmod(review.c_str(), 0755), 0);
  auto p = capture({{"fake:0", "Left"}, {"fake:1", "Right"}}, {VideoLayout::Separate{}});
  ASSERT_TRUE(p);
  run_for(*p, 3.5);
  auto snap = p->snapshot("ffmpeg", "ffprobe", review, 600);
  ASSERT_TRUE(snap) << snap.error().fmt();
  auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  };
  EXPECT_EQ(mode(review), 0700u);
  // The video, the layout, the views, the tracks, the waveforms and the filmstrip.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(review)) {
    EXPECT_EQ(mode(e.path()), 0600u) << e.path().filename();
    ++files;
  }
  EXPECT_GE(files, 2u + 2u + 2u * 2u + 1u);
  EXPECT_FALSE(snap->filmstrip.empty());
  ::umask(old_mask);
}

TEST_F(SnapshotCapture, ThreeCombinedDisplaysWriteTheirTilesAndNoViews) {
  auto p = capture({{"a", "A"}, {"b", "B"}, {"c", "C"}},
                   {VideoLayout::Combined{{{0, 0, 320, 240}, {320, 0, 320, 240}, {640, 0, 320, 240}}}});
  ASSERT_TRUE(p);
  run_for(*p, 3.5);
  const fs::path review = dir_ / "review";
  auto snap = p->snapshot("ffmpeg", "ffprobe", review, 4294967295u);
  ASSERT_TRUE(snap) << snap.error().fmt();
  EXPECT_EQ(test::read_file(review / (snap->id + ".layout")),
            R"({"displays":[{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}],"separate":false,)"
            R"("tiles":[[0,0,320,240],[320,0,320,240],[640,0,320,240]]})");
  EXPECT_TRUE(snap->displays.empty());
  EXPECT_TRUE(snap->previews.empty());
  EXPECT_EQ(snap->limit_seconds, 4294967295u);
  EXPECT_EQ(streams_of(snap->path), (std::vector<std::string>{"video,960,240", "audio", "audio"}));
}

// ---- a buffer made in advance --------------------------------------------------

class SnapshotBuffer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempDir();
    ASSERT_TRUE(test::make_segment_buffer(folder_->path() / "segments"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  std::shared_ptr<PipelineShared> buffer(std::uint32_t seconds = 30) {
    return test::listed_segment_buffer(folder_->path() / "segments", seconds);
  }
  Result<BufferSnapshot> snapshot(const std::shared_ptr<PipelineShared>& shared, std::uint32_t limit,
                                  const fs::path& ffmpeg = "ffmpeg") {
    test::rewind_segment_buffer(*shared);
    return take_snapshot(shared, source_, ffmpeg, "ffprobe", review_, limit);
  }

  static test::TempDir* folder_;
  test::TempDir dir_;
  fs::path review_ = dir_ / "review";
  SnapshotSource source_{{{"x11:A", "A"}}, false, {}, {"System audio", "Microphone"}, {}};
};
test::TempDir* SnapshotBuffer::folder_ = nullptr;

TEST_F(SnapshotBuffer, ABufferOfOneAndAHalfSecondsIsTooShort) {
  auto shared = buffer(1);  // the candidates: the three newest half-second segments
  auto snap = snapshot(shared, 600);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().fmt(), "The replay buffer only holds 1.5 s so far.");
  EXPECT_TRUE(names_in(review_).empty());
}

TEST_F(SnapshotBuffer, ALimitBelowTheBufferKeepsTheNewestSegmentsThatReachIt) {
  auto shared = buffer();
  auto snap = snapshot(shared, 2);
  ASSERT_TRUE(snap) << snap.error().fmt();
  EXPECT_NEAR(snap->duration_seconds, 2.0, 0.1);
  EXPECT_GE(snap->buffered_seconds, 5.9);  // what the buffer held, not the copy
  EXPECT_EQ(snap->limit_seconds, 2u);
  auto whole = snapshot(shared, 600);
  ASSERT_TRUE(whole) << whole.error().fmt();
  EXPECT_NEAR(whole->duration_seconds, 6.0, 0.1);
}

TEST_F(SnapshotBuffer, AFailingWaveformRunLeavesNoTrackFilesAndAFailingFilmstripNoFrames) {
  const fs::path fake = dir_ / "bin" / "ffmpeg";
  test::write_pass_through_ffmpeg(fake, {.fail_when = {"showwavespic", "prev_selected_t"}});
  auto snap = snapshot(buffer(), 600, fake);
  ASSERT_TRUE(snap) << snap.error().fmt();
  EXPECT_TRUE(snap->audio.empty());
  EXPECT_TRUE(snap->filmstrip.empty());
  const auto names = names_in(review_);
  EXPECT_EQ(names, (std::vector<std::string>{snap->id + ".layout", snap->id + ".mp4"}));
  // The waveforms and the filmstrip; the copy ran with the capture's own FFmpeg.
  EXPECT_EQ(test::fake_ffmpeg_runs(fake).size(), 2u);
}

TEST_F(SnapshotBuffer, AFailingPeakRunLeavesEveryTrackNotSilent) {
  const fs::path fake = dir_ / "bin" / "ffmpeg";
  test::write_pass_through_ffmpeg(fake, {.fail_when = {"volumedetect"}});
  auto snap = snapshot(buffer(), 600, fake);
  ASSERT_TRUE(snap) << snap.error().fmt();
  ASSERT_EQ(snap->audio.size(), 2u);
  EXPECT_FALSE(snap->audio[1].silent);
  auto again = snapshot(buffer(), 600);
  ASSERT_TRUE(again) << again.error().fmt();
  ASSERT_EQ(again->audio.size(), 2u);
  EXPECT_FALSE(again->audio[0].silent);
  EXPECT_TRUE(again->audio[1].silent);  // only the silent track
  EXPECT_EQ(again->audio[1].kind, "microphone");
}

TEST_F(SnapshotBuffer, AFailingCopyLeavesNothing) {
  const fs::path fake = dir_ / "bin" / "ffmpeg";
  test::write_pass_through_ffmpeg(fake, {.fail_when = {"concatf"}});
  auto shared = buffer();
  shared->ffmpeg = fake;  // the copy runs with the capture's own FFmpeg
  auto snap = snapshot(shared, 600);
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().fmt(), testing::HasSubstr("Simulated failure"));
  EXPECT_TRUE(names_in(review_).empty());
  std::lock_guard lock(shared->list_mutex);
  EXPECT_TRUE(shared->list.holds.empty());
  EXPECT_TRUE(shared->list.held_ranges.empty());
}

TEST_F(SnapshotBuffer, TheThirdSnapshotDeletesEveryFileOfTheFirst) {
  auto shared = buffer();
  auto first = snapshot(shared, 600);
  ASSERT_TRUE(first) << first.error().fmt();
  test::write_file(review_ / (first->id + "-audio-0-nr1.m4a"), "x");
  test::write_file(review_ / (first->id + "-audio-0-nr2-01JZZZZZZZZZZZZZZZZZZZZZZZ.tmp"), "x");
  auto second = snapshot(shared, 600);
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_GT(count_prefix(names_in(review_), first->id), 5u);
  auto third = snapshot(shared, 600);
  ASSERT_TRUE(third) << third.error().fmt();
  const auto names = names_in(review_);
  EXPECT_EQ(count_prefix(names, first->id), 0u);
  EXPECT_GT(count_prefix(names, second->id), 5u);
  EXPECT_GT(count_prefix(names, third->id), 5u);
}

}  // namespace
}  // namespace zavo
