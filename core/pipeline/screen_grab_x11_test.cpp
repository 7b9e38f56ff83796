// The timing of a display grabbed by the program: a capture of an X server of
// the test's own, with its system sound from a private PulseAudio, while a
// player flashes the screen and beeps at the same instants. The picture must
// keep its place against the sound through a stall of the X server, and
// under a loaded CPU at 60 pictures a second.
#include <fmt/format.h>
#include <gtest/gtest.h>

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

// A capture of the whole screen of `x` with the system sound.
struct GrabCapture {
  std::shared_ptr<Pipeline> pipeline;

  static Result<GrabCapture> start(const std::string& display_name, std::uint32_t fps, const fs::path& sessions) {
    x11::X11Capture backend(display_name);
    auto displays = TRY(backend.displays());
    if (displays.empty()) return fail(CoreError::device("no display listed"));
    PipelineConfig config;
    config.ffmpeg = "ffmpeg";
    config.sessions_dir = sessions;
    config.video_inputs = {TRY(backend.display_input(displays.front(), fps))};
    config.displays = {{displays.front().id, displays.front().name}};
    config.encoders = {{.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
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
  SCOPED_TRACE("before the stall\n" + describe(*times_before) + "\nafter it\n" + describe(*times_after));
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
// grab or FFmpeg cannot keep up, pictures repeat, and the clip still holds as
// much picture as sound. (Where the flashes land is printed, not checked: the
// player itself is starved of the CPU and misses most of them.)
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

}  // namespace
}  // namespace zavo
