// A capture with device sound tracks while its sound server restarts: a
// private PulseAudio, the real FFmpeg and lavfi test pictures.
#include "core/pipeline/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound for a loaded machine, never the thing under test.
constexpr auto kGiveUp = 120s;

// The notices the pipeline sent, as they came.
struct Notices {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;

  PipelineCallbacks callbacks() {
    return {.on_failure = {}, .on_status = {}, .on_notice = [this](std::string text) {
              std::lock_guard lock(mutex);
              texts.push_back(std::move(text));
              changed.notify_all();
            }};
  }
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGiveUp, [&] { return std::find(texts.begin(), texts.end(), text) != texts.end(); });
  }
};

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

// volumedetect's mean volume of a clip's sound stream `stream` over its last
// `seconds`; a very low number when it cannot be read.
double mean_volume_at_end(const fs::path& clip, int stream, double seconds) {
  auto out = command_output(
      ChildCommand{.program = "ffmpeg",
                   .args = {"-hide_banner", "-nostats", "-sseof", fmt::format("-{}", seconds), "-i", clip.string(),
                            "-map", fmt::format("0:a:{}", stream), "-af", "volumedetect", "-f", "null", "-"}},
      120s);
  if (!out) return -999.0;
  const auto at = out->stderr_bytes.find("mean_volume:");
  return at == std::string::npos ? -999.0 : std::atof(out->stderr_bytes.c_str() + at + 12);
}

// The server ends and a new one starts during the capture: both device
// tracks say that they stopped, then that they record again, and the tone
// played into the new server reaches the end of a clip saved ten seconds
// after it came back.
TEST(PipelinePulse, DeviceTracksRecordAgainWhenTheirSoundServerIsBack) {
  ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
  std::string why;
  auto server = test::PulseServer::start(&why);
  ASSERT_TRUE(server) << why;
  test::TempDir dir;

  PipelineConfig config;
  config.ffmpeg = "ffmpeg";
  config.sessions_dir = dir / "sessions";
  config.video_inputs = {test::lavfi_input(320, 240, 15)};
  config.encoders = {{.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
                      .output_args = {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15",
                                      "-keyint_min", "15", "-force_key_frames", "expr:gte(t,n_forced*1)"}}};
  config.fps = 15;
  config.buffer_seconds->store(30);
  config.tracks = {{"System audio", audio::TrackSource::OutputLoopback{}},
                   {"Microphone", audio::TrackSource::InputDevice{}}};
  PipelineFacilities facilities;
  facilities.timings.first_video_wait = 60s;
  Notices notices;
  auto started = Pipeline::start(std::move(config), notices.callbacks(), facilities);
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_TRUE(started->notices.empty()) << started->notices.front();
  auto pipeline = started->pipeline;
  ASSERT_TRUE(wait_for_segments(*pipeline, 2));

  server->end();
  for (const std::string title : {"System audio", "Microphone"}) {
    EXPECT_TRUE(notices.wait_for(title + " stopped (A backend-specific error has occurred: Connection terminated); "
                                         "the track continues silent. Video is not affected."))
        << title;
  }
  ASSERT_TRUE(server->start_again(&why)) << why;
  const fs::path tone = dir / "tone.wav";
  test::write_tone_wav(tone, 440.0, 120.0);
  test::TonePlayer player(tone, "zavo_null");
  ASSERT_TRUE(player.started());
  for (const std::string title : {"System audio", "Microphone"})
    EXPECT_TRUE(notices.wait_for(title + " is recording again.")) << title;

  // Ten seconds of capture after the server is back.
  ASSERT_TRUE(wait_for_segments(*pipeline, listed_segments(*pipeline) + 10));
  const fs::path clip = dir / "clip.mp4";
  const auto saved = pipeline->save_clip({.seconds = 10.0, .outputs = {{SaveOutput::Copy{}, clip}}});
  ASSERT_TRUE(saved) << saved.error().fmt();
  pipeline->stop();

  // The tone (amplitude 0.3, a mean of about -13.5 dB) on both tracks, not
  // the silence of a track that stayed stopped (about -91 dB).
  EXPECT_GT(mean_volume_at_end(clip, 0, 3.0), -25.0) << "System audio";
  EXPECT_GT(mean_volume_at_end(clip, 1, 3.0), -25.0) << "Microphone";
  std::lock_guard lock(notices.mutex);
  EXPECT_EQ(notices.texts.size(), 4u) << "each notice once";
}

}  // namespace
}  // namespace zavo
