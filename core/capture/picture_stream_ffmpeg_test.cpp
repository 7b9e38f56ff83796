// The video FIFO's stream as FFmpeg itself reads it, with the input options
// the capture gives: every picture keeps its slot through FFmpeg's output
// (which passes the times through), and FFmpeg goes on to its next input
// after the first picture.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/audio/pipe_writer.hpp"
#include "core/base/process.hpp"
#include "core/capture/paced_fifo_writer.hpp"
#include "core/capture/picture_stream.hpp"
#include "core/platform/fifo.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
constexpr auto kLimit = std::chrono::seconds(60);

// The pts column of FFmpeg's framecrc lines for stream 0.
std::vector<long> framecrc_pts(const std::string& text) {
  std::vector<long> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    long stream = -1, dts = 0, pts = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (fields >> stream >> comma >> dts >> comma >> pts && stream == 0) out.push_back(pts);
  }
  return out;
}

// Pictures of slots 0, 1, 5, 6 and 30 at 60 a second, through a pipe into
// FFmpeg whose output keeps the input's times at that rate: the output's
// pictures stand at the same slots, the ones left out are not filled in.
TEST(PictureStreamWithFfmpeg, EachPictureKeepsItsSlotThroughFfmpeg) {
  test::TempDir dir;
  const fs::path file = dir / "stream.nut";
  {
    std::ofstream out(file, std::ios::binary);
    auto stream = PictureStream::open({.width = 4, .height = 2, .pixel_format = "bgr0", .fps = 60},
                                      [&out](std::span<const std::byte> bytes, bool) {
                                        out.write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
                                        return static_cast<bool>(out);
                                      });
    ASSERT_TRUE(stream) << stream.error().fmt();
    for (std::uint64_t slot : {0, 1, 5, 6, 30}) {
      const std::vector<std::byte> picture(32, std::byte{static_cast<unsigned char>(slot)});
      ASSERT_TRUE(stream->write(picture, slot));
    }
  }

  std::string command = "cat '" + file.string() + "' | ffmpeg -hide_banner -nostats -loglevel error";
  for (const auto& option : picture_stream_input_options()) command += " " + option;
  command += " -i pipe:0 -map 0:v -fps_mode vfr -r 60 -c:v rawvideo -f framecrc -";
  auto ran = command_output(ChildCommand{"sh", {"-c", command}}, kLimit);
  ASSERT_TRUE(ran) << ran.error().fmt();
  EXPECT_NE(ran->stdout_bytes.find("#tb 0: 1/60"), std::string::npos) << ran->stdout_bytes;
  EXPECT_EQ(framecrc_pts(ran->stdout_bytes), (std::vector<long>{0, 1, 5, 6, 30}))
      << ran->stdout_bytes << ran->stderr_bytes;
}

// FFmpeg opens its inputs one after the other and every writer counts its
// time from the moment its pipe was opened: at 120 pictures a second (a rate
// whose time base FFmpeg does not trust), FFmpeg must open the sound pipe
// after the first picture, without waiting for more. The writers' clock
// stands still here, so the video FIFO holds its header and one picture.
TEST(PictureStreamWithFfmpeg, FfmpegOpensTheNextPipeAfterTheFirstPicture) {
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  auto clock = std::make_shared<test::ManualClock>();
  auto video_pipe = platform::create_pipe(*folder, platform::video_pipe_name("01TEST"));
  ASSERT_TRUE(video_pipe);
  const std::string video_path = video_pipe->path();
  PacedFifoWriter video(clock);
  ASSERT_TRUE(video.start(std::move(*video_pipe), {.width = 640, .height = 360, .fps = 120}));
  video.set_picture(PacedPicture::of(
      std::make_shared<std::vector<std::byte>>(std::size_t{640} * 360 * 4, std::byte{0x40}), 640, 360));

  auto sound_pipe = platform::create_pipe(*folder, platform::track_pipe_name("01TEST", 0));
  ASSERT_TRUE(sound_pipe);
  const std::string sound_path = sound_pipe->path();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread sound(audio::run_pipe_writer, audio::PipeWriterArgs{std::move(*sound_pipe),
                                                                  audio::SampleQueue::create(2, 48000), stop, 48000,
                                                                  2, clock});

  std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "warning"};
  for (const auto& option : picture_stream_input_options()) args.push_back(option);
  args.insert(args.end(), {"-i", video_path});
  const auto input = platform::audio_pipe_input_args(sound_path, 48000, 2);
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-f", "null", "-"});
  auto ffmpeg = ChildProcess::spawn(ChildCommand{"ffmpeg", args, dir.path()});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().fmt();

  // The video writer waits for its next slot and the sound writer, once
  // connected, for its first cycle (a bound for a loaded machine: six times
  // 10 s).
  bool both = false;
  for (int i = 0; i < 6 && !both; ++i) both = clock->wait_for_sleepers(2);
  EXPECT_EQ(video.written(), 1u);
  stop->store(true);
  clock->release();
  video.stop();
  platform::release_pipe_wait(sound_path);
  sound.join();
  EXPECT_TRUE(both) << "FFmpeg did not open the sound pipe";
  auto ended = ffmpeg->wait_for(kLimit);
  EXPECT_TRUE(ended && *ended) << "FFmpeg ends with its inputs";
}

}  // namespace
}  // namespace zavo
