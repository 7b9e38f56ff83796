/*
 * Runs track feeders against a PulseAudio server started for each test, with the test itself
 * reading the FIFO in FFmpeg's place. record_tone plays a known tone, starts one track and gives
 * back samples in which frequency and loudness can be measured. The other tests look at the
 * notices for tracks left out and at what remains after a stop: threads, descriptors and FIFOs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/pipeline/pipes_feeders.hpp"
#include "tests/support/process_entries.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::pipeline {
namespace {

using audio::AudioTrack;
using audio::TrackSource;

class PulseFeeders : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
    std::string why;
    server_ = test::PulseServer::start(&why);
    // A fatal failure in SetUp skips the test body, so the tests may use folder_ unchecked.
    ASSERT_TRUE(server_) << why;
    auto f = platform::PipeFolder::create(dir_ / "pipes");
    ASSERT_TRUE(f);
    folder_.emplace(std::move(*f));
  }
  void TearDown() override { ::unsetenv("ZAVO_NO_AUDIO_DEVICES"); }

  // Plays a tone into the null sink and records one track through its FIFO,
  // as FFmpeg would: waits until the tone is heard, then gives 0.4 s of it.
  std::vector<float> record_tone(const AudioTrack& track, double frequency, std::uint32_t* rate,
                                 std::uint16_t* channels) {
    const auto wav = dir_ / "tone.wav";
    // The 20 s of tone outlast the 10 s of audio read at most below, so the tone does not run out
    // during the recording.
    test::write_tone_wav(wav, frequency, 20.0);
    test::TonePlayer player(wav, "zavo_null");
    EXPECT_TRUE(player.started());

    auto start = start_track_feeders(*folder_, "CAP", {track});
    EXPECT_TRUE(start.notices.empty()) << start.notices.front();
    // The empty result makes the caller's check for heard samples fail.
    if (start.feeders.size() != 1) return {};
    *rate = start.feeders[0].rate;
    *channels = start.feeders[0].channels;
    const int reader = ::open(start.feeders[0].pipe_path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(reader, 0);

    // At 44100 Hz and two channels this is 4410 * 2 = 8820 floats; four such windows make the 0.4
    // s.
    const std::size_t window = *rate / 10 * *channels;  // 100 ms
    std::vector<float> heard;
    std::vector<float> chunk(window);
    bool playing = false;
    for (int i = 0; i < 100 && heard.size() < 4 * window; ++i) {  // at most 10 s of audio
      std::size_t got = 0;
      // A read from a pipe may give fewer bytes than asked for, so the window is filled piece by
      // piece, 4 bytes to a float. End of stream or an error leaves it short, which ends the
      // recording.
      while (got < chunk.size() * 4) {
        const ssize_t n = ::read(reader, reinterpret_cast<char*>(chunk.data()) + got, chunk.size() * 4 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < chunk.size() * 4) break;
      // Until the tone is heard, and the window in which it began, are not kept.
      if (!playing) {
        playing = test::channel_rms(chunk, *channels) > 0.1;
        continue;
      }
      // A window that a lagging source topped up with silence is left out.
      if (test::channel_rms(chunk, *channels) < 0.15) continue;
      // The full tone has an RMS of about 0.21, and a window that is half silence about 0.15, so
      // the windows kept are mostly tone.
      heard.insert(heard.end(), chunk.begin(), chunk.end());
    }
    // The read end stays open until the writer has been joined, so it does not lose its reader in
    // the middle of a write.
    stop_track_feeders(start.feeders);
    ::close(reader);
    return heard;
  }

  // Members are destroyed in reverse order, so the pipe folder and the server go before the
  // directory that holds their files.
  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> server_;
  std::optional<platform::PipeFolder> folder_;
};

TEST_F(PulseFeeders, SystemAudioRecordsWhatPlaysIntoTheOutput) {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  const auto heard = record_tone({"System audio", TrackSource::OutputLoopback{}}, 440.0, &rate, &channels);
  ASSERT_FALSE(heard.empty()) << "the tone never reached the track";
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(channels, 2u);
  // 0.4 s of 440 Hz is 176 cycles; the 10 Hz allowed are 4 cycles, room for the joins where
  // windows were left out.
  EXPECT_NEAR(test::zero_crossing_frequency(heard, channels, rate), 440.0, 10.0);
  // A sine of amplitude 0.3 has an RMS of 0.3 / sqrt(2), about 0.212.
  EXPECT_NEAR(test::channel_rms(heard, channels), 0.3 / std::sqrt(2.0), 0.05);
}

TEST_F(PulseFeeders, MicrophoneRecordsTheDefaultInput) {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  // The tone still goes into the null sink, so this relies on the server's default input carrying
  // that sink's sound.
  const auto heard = record_tone({"Microphone", TrackSource::InputDevice{}}, 660.0, &rate, &channels);
  ASSERT_FALSE(heard.empty()) << "the tone never reached the track";
  EXPECT_NEAR(test::zero_crossing_frequency(heard, channels, rate), 660.0, 10.0);
}

TEST_F(PulseFeeders, TheNoDevicesSwitchKeepsOnlyTheTones) {
  ::setenv("ZAVO_NO_AUDIO_DEVICES", "1", 1);
  const std::vector<AudioTrack> plan{{"System audio", TrackSource::OutputLoopback{}},
                                     {"Microphone", TrackSource::InputDevice{}},
                                     {"System audio", TrackSource::TestTone{440.0f}}};
  auto start = start_track_feeders(*folder_, "CAP", plan);
  ASSERT_EQ(start.feeders.size(), 1u);
  // The tone is third in the plan and keeps number 2 in its pipe name although it is the only
  // feeder.
  EXPECT_EQ(start.feeders[0].pipe_path, (dir_ / "pipes" / "zavo-CAP-2").string());
  EXPECT_EQ(start.notices,
            (std::vector<std::string>{"System audio is off: no audio device could be opened (ZAVO_NO_AUDIO_DEVICES)",
                                      "Microphone is off: no audio device could be opened (ZAVO_NO_AUDIO_DEVICES)"}));
  stop_track_feeders(start.feeders);
}

TEST_F(PulseFeeders, AnUnknownDeviceIsOffWithItsText) {
  // The device's own error text must arrive unchanged as the reason in the notice.
  auto start = start_track_feeders(*folder_, "CAP", {{"System audio", TrackSource::OutputLoopback{"Nope"}}});
  EXPECT_TRUE(start.feeders.empty());
  EXPECT_EQ(start.notices, (std::vector<std::string>{"System audio is off: Output device \"Nope\" was not found."}));
}

TEST_F(PulseFeeders, StoppingDeviceTracksThatFfmpegNeverOpenedLeavesNothingBehind) {
  // Counted after SetUp, so that what the fixture holds open is part of the baseline.
  const auto fds = test::open_fd_count();
  const auto tasks = test::thread_count();
  auto start = start_track_feeders(*folder_, "CAP",
                                   {{"System audio", TrackSource::OutputLoopback{}},
                                    {"Microphone", TrackSource::InputDevice{}}});
  ASSERT_EQ(start.feeders.size(), 2u);
  // Nobody has opened the FIFOs for reading, so the writers can end only because the stop releases
  // their wait.
  stop_track_feeders(start.feeders);
  EXPECT_EQ(test::thread_count_settled_at(tasks), tasks);
  EXPECT_EQ(test::open_fd_count(), fds);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "pipes"));
}

}  // namespace
}  // namespace zavo::pipeline
