// Two test-tone tracks through their FIFOs into a real FFmpeg that cuts the
// same one-second MPEG-TS segments as the capture, with the sound options of
// the capture's command line; and the sound pipes opened one after the other
// without waiting for sound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/audio/pipe_writer.hpp"
#include "core/base/process.hpp"
#include "core/pipeline/pipes_feeders.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::pipeline {
namespace {

using audio::AudioTrack;
using audio::TrackSource;
constexpr auto kLimit = std::chrono::seconds(60);

// FFmpeg's sound options for running track k, as the capture gives them.
void add_sound_options(std::vector<std::string>& args, const std::vector<TrackFeeder>& feeders) {
  for (std::size_t k = 0; k < feeders.size(); ++k) {
    args.insert(args.end(), {"-map", std::to_string(k) + ":a:0"});
  }
  for (std::size_t k = 0; k < feeders.size(); ++k) {
    args.insert(args.end(), {"-filter:a:" + std::to_string(k),
                             "aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo",
                             "-metadata:s:a:" + std::to_string(k), "title=" + feeders[k].title});
  }
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-ar", "48000"});
}

// The mean volume in dB of stream `stream` of `file` after a narrow band-pass at `frequency`.
double band_volume(const std::filesystem::path& file, int stream, int frequency) {
  auto out = command_output(
      ChildCommand{"ffmpeg",
                   {"-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a:" + std::to_string(stream), "-af",
                    "bandpass=f=" + std::to_string(frequency) + ":width_type=h:w=40,volumedetect", "-f", "null", "-"}},
      kLimit);
  EXPECT_TRUE(out) << (out ? "" : out.error().fmt());
  if (!out) return 0.0;
  std::smatch m;
  static const std::regex mean(R"(mean_volume: (-?[0-9.]+) dB)");
  if (!std::regex_search(out->stderr_bytes, m, mean)) {
    ADD_FAILURE() << out->stderr_bytes;
    return 0.0;
  }
  return std::stod(m[1]);
}

TEST(TrackFeedersWithFfmpeg, TwoToneTracksBecomeTwoAacStreamsWithTheirTones) {
  ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  const std::vector<AudioTrack> plan{{"System audio", TrackSource::TestTone{440.0f}},
                                     {"Microphone", TrackSource::TestTone{660.0f}}};
  auto start = start_track_feeders(*folder, "01TEST", plan);
  ASSERT_EQ(start.feeders.size(), 2u);
  ASSERT_TRUE(start.notices.empty());

  std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "warning", "-y"};
  const auto inputs = audio_input_args(start.feeders);
  args.insert(args.end(), inputs.begin(), inputs.end());
  // The segments, as the capture writes them.
  add_sound_options(args, start.feeders);
  args.insert(args.end(), {"-t", "2.2", "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
                           "-reset_timestamps", "0", "-segment_list", "segments.csv", "-segment_list_type", "csv",
                           "seg_%08d.ts"});
  // A second output keeps the stream titles (MPEG-TS has no place for them).
  add_sound_options(args, start.feeders);
  args.insert(args.end(), {"-t", "2.2", (dir / "titles.mka").string()});

  auto ran = command_output(ChildCommand{"ffmpeg", args, dir.path()}, kLimit);
  stop_track_feeders(start.feeders);
  ASSERT_TRUE(ran) << ran.error().fmt();

  const auto segment = dir / "seg_00000001.ts";
  ASSERT_TRUE(std::filesystem::exists(segment));
  auto streams = command_output(ChildCommand{"ffprobe",
                                             {"-hide_banner", "-loglevel", "error", "-show_entries",
                                              "stream=codec_type,codec_name", "-of", "json", segment.string()}},
                                kLimit);
  ASSERT_TRUE(streams);
  const auto probed = nlohmann::json::parse(streams->stdout_bytes);
  ASSERT_EQ(probed["streams"].size(), 2u);
  for (const auto& s : probed["streams"]) {
    EXPECT_EQ(s["codec_type"], "audio");
    EXPECT_EQ(s["codec_name"], "aac");
  }

  auto titles = command_output(ChildCommand{"ffprobe",
                                            {"-hide_banner", "-loglevel", "error", "-show_entries",
                                             "stream_tags=title", "-of", "csv=p=0", (dir / "titles.mka").string()}},
                               kLimit);
  ASSERT_TRUE(titles);
  EXPECT_EQ(titles->stdout_bytes, "System audio\nMicrophone\n");

  // Each stream holds its own tone: far louder in its band than in the other's.
  const double s0_440 = band_volume(segment, 0, 440), s0_660 = band_volume(segment, 0, 660);
  const double s1_440 = band_volume(segment, 1, 440), s1_660 = band_volume(segment, 1, 660);
  EXPECT_GT(s0_440, -25.0);
  EXPECT_GT(s1_660, -25.0);
  EXPECT_GT(s0_440 - s0_660, 15.0);
  EXPECT_GT(s1_660 - s1_440, 15.0);
}

// Each sound writer counts its time from the moment FFmpeg opened its pipe,
// and FFmpeg opens its inputs one after the other: it must go on to the next
// pipe at once, before any sound of the one before has come. Here the clock
// of both writers stands still, so the first pipe holds no more than what its
// writer gives right at the start; FFmpeg still opens the second.
TEST(TrackFeedersWithFfmpeg, FfmpegOpensTheNextSoundPipeBeforeAnySoundHasCome) {
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  auto clock = std::make_shared<test::ManualClock>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "warning"};
  std::vector<std::thread> writers;
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < 2; ++k) {
    auto pipe = platform::create_pipe(*folder, platform::track_pipe_name("01TEST", k));
    ASSERT_TRUE(pipe) << pipe.error().fmt();
    paths.push_back(pipe->path());
    const auto input = platform::audio_pipe_input_args(pipe->path(), 48000, 2);
    args.insert(args.end(), input.begin(), input.end());
    writers.emplace_back(audio::run_pipe_writer,
                         audio::PipeWriterArgs{std::move(*pipe), audio::SampleQueue::create(2, 48000), stop, 48000, 2,
                                               clock});
  }
  args.insert(args.end(), {"-map", "0:a", "-map", "1:a", "-f", "null", "-"});
  auto ffmpeg = ChildProcess::spawn(ChildCommand{"ffmpeg", args, dir.path()});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().fmt();

  // Both writers connected and wait for their first cycle (a bound for a
  // loaded machine: six times 10 s).
  bool both = false;
  for (int i = 0; i < 6 && !both; ++i) both = clock->wait_for_sleepers(2);
  stop->store(true);
  clock->release();
  for (const auto& path : paths) platform::release_pipe_wait(path);
  for (auto& w : writers) w.join();
  EXPECT_TRUE(both) << "FFmpeg did not open the second sound pipe";
  auto ended = ffmpeg->wait_for(kLimit);
  EXPECT_TRUE(ended && *ended) << "FFmpeg ends with its inputs";
}

}  // namespace
}  // namespace zavo::pipeline
