// The timing of a display grabbed by the program: a capture of an X server of
// the test's own, with its system sound from a private PulseAudio, while a
// player flashes the screen and beeps at the same instants. The picture must
// keep its place against the sound through a stall of the X server, and
// under a loaded CPU at 60 pictures a second.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/flash_beep.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_server.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound for a loaded machine, never the thing under test.
constexpr auto kGiveUp = 180s;

std::uint64_t listed_segments(Pipeline& pipeline) {
  pipeline.poll_segments();
  std::lock_guard lock(pipeline.shared()->list_mutex);
  return pipeline.shared()->list.last_index ? *pipeline.shared()->list.last_index + 1 : 0;
}

bool wait_for_segments(Pipeline& pipeline, std::uint64_t count) {
  const auto end = std::chrono::steady_clock::now() + kGiveUp;
  while (listed_segments(pipeline) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The streams' durations of a clip: {video, audio}.
std::pair<double, double> durations(const fs::path& clip) {
  auto out = command_output(ChildCommand{.program = "ffprobe",
                                         .args = {"-v", "error", "-show_entries", "stream=codec_type,duration", "-of",
                                                  "csv=p=0", clip.string()}},
                            120s);
  std::pair<double, double> d{-1.0, -1.0};
  if (!out) return d;
  std::size_t at = 0;
  const std::string& text = out->stdout_bytes;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double value = std::strtod(line.c_str() + comma + 1, nullptr);
    if (line.starts_with("video")) d.first = value;
    if (line.starts_with("audio")) d.second = value;
  }
  return d;
}

// How a test capture encodes.
struct GrabOptions {
  std::string filter = "format=yuv420p";
};

// A capture of the whole screen of `x` with the system sound.
struct GrabCapture {
  std::shared_ptr<Pipeline> pipeline;

  static Result<GrabCapture> start(const std::string& display_name, std::uint32_t fps, const fs::path& sessions,
                                   const GrabOptions& options = {}) {
    x11::X11Capture backend(display_name);
    auto displays = TRY(backend.displays());
    if (displays.empty()) return fail(CoreError::device("no display listed"));
    PipelineConfig config;
    config.ffmpeg = "ffmpeg";
    config.sessions_dir = sessions;
    config.video_inputs = {TRY(backend.display_input(displays.front(), fps))};
    config.displays = {{displays.front().id, displays.front().name}};
    config.encoders = {{.name = "libx264", .global_args = {}, .filter = options.filter,
                        .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                                        fmt::format("{}", fps), "-keyint_min", fmt::format("{}", fps),
                                        "-force_key_frames", "expr:gte(t,n_forced*1)"}}};
    config.fps = fps;
    config.buffer_seconds->store(60);
    config.tracks = {{"System audio", audio::TrackSource::OutputLoopback{}}};
    PipelineFacilities facilities;
    facilities.timings.first_video_wait = 60s;
    auto started = TRY(Pipeline::start(std::move(config), {[](std::string) {}, [] {}, [](std::string) {}}, facilities));
    if (!started.notices.empty()) return fail(CoreError::device(started.notices.front()));
    return GrabCapture{started.pipeline};
  }

  Result<fs::path> save(const fs::path& clip, double seconds) {
    TRY(pipeline->save_clip({.seconds = seconds, .outputs = {{SaveOutput::Copy{}, clip}}}));
    return clip;
  }
};

// Holds every thread of process `pid` to one CPU (the last this process may
// use); threads it starts afterwards inherit that. False when there was
// none to hold.
bool hold_to_one_cpu(pid_t pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  if (last < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  std::error_code ec;
  bool held = false;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    held = ::sched_setaffinity(tid, sizeof one, &one) == 0 || held;
  }
  return held;
}

std::string describe(const test::FlashBeepTimes& times) {
  std::string text = "flashes:";
  for (double t : times.flashes) text += fmt::format(" {:.3f}", t);
  text += "\nbeeps:";
  for (double t : times.beeps) text += fmt::format(" {:.3f}", t);
  return text;
}

class ScreenGrabTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
    std::string why;
    pulse_ = test::PulseServer::start(&why);
    ASSERT_TRUE(pulse_) << why;
  }

  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> pulse_;
};

// The X server stops for 7 s (below the 15 s stall limit) and goes on: the
// picture stands still meanwhile and keeps its length, so in a clip saved
// afterwards, across the stall, every flash sits as far from its beep as in a
// clip saved before it, within a frame (and the jitter of a loaded machine,
// test::kJitter).
TEST_F(ScreenGrabTiming, AStalledXServerKeepsThePictureInStepWithTheSound) {
  auto x = test::XvfbServer::start(640, 360);
  ASSERT_TRUE(x) << x.error().fmt();
  auto player = test::FlashBeepPlayer::start((*x)->display_name(), "zavo_null", dir_.path(), 150.0);
  ASSERT_TRUE(player) << player.error().fmt();
  auto capture = GrabCapture::start((*x)->display_name(), 30, dir_ / "sessions");
  ASSERT_TRUE(capture) << capture.error().fmt();
  Pipeline& pipeline = *capture->pipeline;

  ASSERT_TRUE(wait_for_segments(pipeline, 13));
  auto before = capture->save(dir_ / "before.mp4", 10.0);
  ASSERT_TRUE(before) << before.error().fmt();

  (*x)->pause();
  std::this_thread::sleep_for(7s);  // the stall itself
  (*x)->resume();
  const std::uint64_t resumed = listed_segments(pipeline);
  ASSERT_TRUE(wait_for_segments(pipeline, resumed + 10));
  auto after = capture->save(dir_ / "after.mp4", 20.0);
  ASSERT_TRUE(after) << after.error().fmt();
  pipeline.stop();

  auto times_before = test::flash_beep_times(*before);
  auto times_after = test::flash_beep_times(*after);
  ASSERT_TRUE(times_before && times_after);
  const std::vector<double> a = test::flash_beep_offsets(*times_before);
  const std::vector<double> b = test::flash_beep_offsets(*times_after);
  SCOPED_TRACE("before the stall\n" + describe(*times_before) + "\nafter it\n" + describe(*times_after) + "\n" +
               test::describe((*player)->times()));
  fmt::print("flash to beep, before the stall: median {:.3f} s, spread {:.3f} s (inner {:.3f} s); after: median {:.3f} "
             "s, spread {:.3f} s (inner {:.3f} s)\n",
             test::median(a), test::spread(a), test::inner_spread(a), test::median(b), test::spread(b),
             test::inner_spread(b));
  ASSERT_GE(a.size(), 6u);
  ASSERT_GE(b.size(), 8u);
  const double frame = 1.0 / 30;
  EXPECT_LE(test::inner_spread(b), test::inner_spread(a) + frame + test::kJitter);
  EXPECT_NEAR(test::median(b), test::median(a), frame + test::kJitter);
  // The clip holds its whole length of both.
  const auto [video, sound] = durations(*after);
  EXPECT_NEAR(video, 20.0, 0.5);
  EXPECT_NEAR(sound, video, 0.3);
}

// 60 pictures a second of 1280 × 720 while every core is kept busy: where the
// grab or FFmpeg cannot keep up, pictures are left out, and the clip still
// holds as much picture as sound. (Where the flashes land is printed, not
// checked: the player itself is starved of the CPU and misses most of them.)
TEST_F(ScreenGrabTiming, SixtyPicturesASecondOnALoadedCpuKeepPictureAndSoundLengths) {
  auto x = test::XvfbServer::start(1280, 720);
  ASSERT_TRUE(x) << x.error().fmt();
  auto player = test::FlashBeepPlayer::start((*x)->display_name(), "zavo_null", dir_.path(), 150.0);
  ASSERT_TRUE(player) << player.error().fmt();

  std::atomic<bool> stop_load{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&stop_load] {
      volatile std::uint64_t n = 0;
      while (!stop_load.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  auto capture = GrabCapture::start((*x)->display_name(), 60, dir_ / "sessions");
  if (capture) {
    (void)wait_for_segments(*capture->pipeline, 14);
  }
  stop_load.store(true);
  for (auto& t : load) t.join();
  ASSERT_TRUE(capture) << capture.error().fmt();
  auto clip = capture->save(dir_ / "loaded.mp4", 10.0);
  ASSERT_TRUE(clip) << clip.error().fmt();
  capture->pipeline->stop();

  const auto [video, sound] = durations(*clip);
  EXPECT_NEAR(video, 10.0, 0.5);
  EXPECT_NEAR(sound, video, 0.3);
  auto times = test::flash_beep_times(*clip);
  ASSERT_TRUE(times);
  const std::vector<double> offsets = test::flash_beep_offsets(*times);
  fmt::print("60 fps under load: video {:.2f} s, sound {:.2f} s; {} flashes near a beep, median {:.3f} s, spread "
             "{:.3f} s\n{}\n",
             video, sound, offsets.size(), test::median(offsets), test::spread(offsets), describe(*times));
}

// An encoder that cannot keep the rate: FFmpeg held to one CPU while it
// scales every picture of 1280 × 720 up to 3840 × 2160 and back, and up to
// 2560 × 1440 and back, before encoding at 60 a second (about 0.6× real
// time on a core of its own). The
// capture leaves pictures out and keeps their time: a clip saved after half
// a minute of it holds the length asked, its flashes stand as far from
// their beeps as in a clip of the same screen whose FFmpeg kept up (within a
// frame and test::kJitter), more than one distinct picture a second shows,
// and the capture says it is falling behind.
TEST_F(ScreenGrabTiming, AnEncoderThatCannotKeepUpLeavesPicturesOutAndKeepsTheirTime) {
  auto x = test::XvfbServer::start(1280, 720);
  ASSERT_TRUE(x) << x.error().fmt();
  auto player = test::FlashBeepPlayer::start((*x)->display_name(), "zavo_null", dir_.path(), 170.0, true);
  ASSERT_TRUE(player) << player.error().fmt();

  auto kept_up = GrabCapture::start((*x)->display_name(), 60, dir_ / "sessions");
  ASSERT_TRUE(kept_up) << kept_up.error().fmt();
  ASSERT_TRUE(wait_for_segments(*kept_up->pipeline, 13));
  auto reference = kept_up->save(dir_ / "kept-up.mp4", 10.0);
  ASSERT_TRUE(reference) << reference.error().fmt();
  kept_up->pipeline->stop();

  auto slow = GrabCapture::start(
      (*x)->display_name(), 60, dir_ / "sessions",
      {.filter = "format=yuv420p,scale=3840:2160:flags=lanczos,scale=1280:720:flags=lanczos,"
                 "scale=2560:1440:flags=bicubic,scale=1280:720:flags=bicubic"});
  ASSERT_TRUE(slow) << slow.error().fmt();
  Pipeline& pipeline = *slow->pipeline;
  ASSERT_TRUE(hold_to_one_cpu(pipeline.ffmpeg_pid()));
  // Half a minute on the clock, whatever the buffer holds by then; the
  // threads FFmpeg starts on its first pictures are held as well.
  const auto held_until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < held_until) {
    (void)hold_to_one_cpu(pipeline.ffmpeg_pid());
    (void)listed_segments(pipeline);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(wait_for_segments(pipeline, 12));
  const std::optional<std::string> warning = pipeline.buffer_status().behind;
  auto taken = pipeline.take_clip(10.0);
  ASSERT_TRUE(taken) << taken.error().fmt();
  // The segments the clip is made of, for a clip whose length is off.
  std::string spans = "segments:";
  if (const auto* segments = dynamic_cast<const TakenSegments*>(taken->get())) {
    for (const Segment& segment : segments->segments) spans += fmt::format(" {:.3f}-{:.3f}", segment.start, segment.end);
  }
  const fs::path clip = dir_ / "slow.mp4";
  ASSERT_TRUE(pipeline.save_taken(**taken, {.seconds = 10.0, .outputs = {{SaveOutput::Copy{}, clip}}}));
  pipeline.stop();

  auto times_reference = test::flash_beep_times(*reference);
  auto times_slow = test::flash_beep_times(clip);
  ASSERT_TRUE(times_reference) << times_reference.error().fmt();
  ASSERT_TRUE(times_slow) << times_slow.error().fmt();
  const std::vector<double> a = test::settled_flash_beep_offsets(*times_reference);
  const std::vector<double> b = test::flash_beep_offsets(*times_slow, test::median(a));
  auto distinct = test::distinct_pictures(clip);
  ASSERT_TRUE(distinct) << distinct.error().fmt();
  const auto [video, sound] = durations(clip);
  SCOPED_TRACE("kept up\n" + describe(*times_reference) + "\nheld to one CPU\n" + describe(*times_slow) + "\n" + spans);
  fmt::print("flash to beep, kept up: median {:.3f} s; held to one CPU: median {:.3f} s, {} distinct pictures, video "
             "{:.2f} s, sound {:.2f} s; warning: {}\n",
             test::median(a), test::median(b), *distinct, video, sound, warning.value_or("none"));
  EXPECT_NEAR(video, 10.0, 1.0);
  EXPECT_NEAR(sound, 10.0, 1.0);
  EXPECT_GT(*distinct, 10u);
  ASSERT_GE(a.size(), 5u);
  ASSERT_GE(b.size(), 5u);
  EXPECT_NEAR(test::median(b), test::median(a), 1.0 / 60 + test::kJitter);
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("fewer pictures"), std::string::npos) << *warning;
  EXPECT_TRUE((*taken)->pictures_left_out);
}

// The flash-to-beep offset of a capture at 120 pictures a second is the one
// a bare FFmpeg (x11grab and pulse, both on the wall clock) records of the
// same screen and sound at the same time, within a frame and test::kJitter.
TEST_F(ScreenGrabTiming, At120PicturesASecondTheSoundKeepsItsPlace) {
  auto x = test::XvfbServer::start(640, 360);
  ASSERT_TRUE(x) << x.error().fmt();
  auto player = test::FlashBeepPlayer::start((*x)->display_name(), "zavo_null", dir_.path(), 120.0);
  ASSERT_TRUE(player) << player.error().fmt();
  const fs::path bare = dir_ / "bare.mkv";
  std::string bare_log;
  // Both inputs stamp their packets with the wall clock; the clip keeps
  // those times, counted from a second of the wall clock before it began.
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::thread reference([&] {
    auto out = command_output(
        ChildCommand{.program = "ffmpeg",
                     .args = {"-hide_banner", "-nostats", "-loglevel", "error", "-y", "-copyts", "-t", "25", "-f",
                              "x11grab", "-framerate", "120", "-video_size", "640x360", "-i", (*x)->display_name(),
                              "-t", "25", "-f", "pulse", "-i", "zavo_null.monitor", "-output_ts_offset",
                              fmt::format("-{}", wall.count()), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                              "yuv420p", "-c:a", "flac", bare.string()}},
        kGiveUp);
    bare_log = out ? out->stderr_bytes : out.error().fmt();
  });
  auto capture = GrabCapture::start((*x)->display_name(), 120, dir_ / "sessions");
  std::optional<fs::path> clip;
  if (capture && wait_for_segments(*capture->pipeline, 13)) {
    auto saved = capture->save(dir_ / "capture.mp4", 10.0);
    if (saved) clip = *saved;
  }
  reference.join();
  ASSERT_TRUE(capture) << capture.error().fmt();
  capture->pipeline->stop();
  ASSERT_TRUE(clip);

  auto times_bare = test::flash_beep_times(bare);
  auto times_capture = test::flash_beep_times(*clip);
  ASSERT_TRUE(times_bare) << times_bare.error().fmt() << "\n" << bare_log;
  ASSERT_TRUE(times_capture) << times_capture.error().fmt();
  const std::vector<double> a = test::settled_flash_beep_offsets(*times_bare);
  const std::vector<double> b = test::flash_beep_offsets(*times_capture, test::median(a));
  SCOPED_TRACE("bare FFmpeg\n" + describe(*times_bare) + "\ncapture\n" + describe(*times_capture));
  fmt::print("flash to beep at 120 fps, bare FFmpeg: median {:.3f} s; capture: median {:.3f} s\n", test::median(a),
             test::median(b));
  ASSERT_GE(a.size(), 8u);
  ASSERT_GE(b.size(), 5u);
  EXPECT_NEAR(test::median(b), test::median(a), 1.0 / 120 + test::kJitter);
}

}  // namespace
}  // namespace zavo
