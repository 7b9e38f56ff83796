/*
 * Compares the argument lists for capture with the expected text, for one display, separate
 * displays, a combined canvas, pipe inputs, sound tracks and the in-memory form. The tests fill a
 * PipelineConfig by hand, and the builders only place the device paths and sources in the list.
 * Some tests compare the whole list and so fix the order too, others look for one argument or a
 * slice at a fixed position. Those positions rest on the five general arguments at the front, so a
 * sixth would shift them.
 */
#include "core/pipeline/capture_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ffmpeg/video_filters.hpp"
#include "tests/support/decimal_comma_locale.hpp"

namespace zavo {
namespace {

using Args = std::vector<std::string>;

EncoderSpec x264() {
  return {.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
          .output_args = {"-c:v", "libx264", "-preset", "veryfast", "-g", "60"}};
}
// The only encoder here with global arguments, so it serves the tests on device set-up. Its filter
// ends in hwupload, which must stay the last step of a chain.
EncoderSpec vaapi() {
  return {.name = "h264_vaapi", .global_args = {"-vaapi_device", "/dev/dri/renderD128"},
          .filter = "format=nv12,hwupload", .output_args = {"-c:v", "h264_vaapi", "-qp", "24"}};
}
// The gpu flag does not change the arguments. It only decides whether the filter chain starts with
// a download.
VideoInput display(std::string source, bool gpu = false) {
  return {.args = {"-f", "x11grab", "-framerate", "60", "-i", std::move(source)}, .gpu_frames = gpu};
}

// The tail shared by the full comparisons. The list name is fourth from the end and the pattern
// last, which the in-memory test counts on.
const Args kMuxer = {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", "-reset_timestamps", "0",
                     "-segment_list", "segments.csv", "-segment_list_type", "csv", "seg_%08d.ts"};

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class CaptureArgs : public test::DecimalCommaLocale {};

// With the layout left at its default, the one input uses "-vf" and no graph. The scale rounds
// each side down to an even number, 1367 to 1366 for example, as yuv420p halves both sides for
// colour. With no tracks there are no audio options at all.
TEST_F(CaptureArgs, SingleDisplayOnDiskWithoutSound) {
  PipelineConfig config;
  config.video_inputs = {display(":0.0+0,0")};
  config.encoders = {x264()};
  config.fps = 60;
  EXPECT_EQ(capture_args(config, {}),
            concat({{"-hide_banner", "-nostats", "-loglevel", "level+warning", "-y", "-f", "x11grab", "-framerate", "60", "-i",
                     ":0.0+0,0", "-map", "0:v:0", "-vf", "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p",
                     "-fps_mode", "vfr", "-r", "60", "-c:v", "libx264", "-preset", "veryfast", "-g", "60"},
                    kMuxer}));
}

TEST_F(CaptureArgs, HeightCapAndGpuFramesShapeTheChain) {
  PipelineConfig config;
  config.video_inputs = {display(":0.0", true)};
  config.encoders = {vaapi()};
  config.max_height = 720;
  const Args args = capture_args(config, {});
  // The order is download, scale, then the encoder's upload. The cap only shrinks: a height of
  // 1080 becomes 720, while 600 stays 600. A width of -2 follows the aspect ratio and stays even.
  // Contains compares a whole argument, so the full chain must match.
  EXPECT_THAT(args, testing::Contains("hwdownload,format=bgra,scale=w=-2:h='trunc(min(ih,720)/2)*2':flags=bicubic,"
                                      "format=nv12,hwupload"));
  // Positions 0 to 4 are the general arguments, so the device set-up has to begin at 5, ahead of
  // the first input.
  EXPECT_EQ(Args(args.begin() + 5, args.begin() + 7), (Args{"-vaapi_device", "/dev/dri/renderD128"}));
}

TEST_F(CaptureArgs, SeparateDisplaysGetAGraphMapsAndPerStreamOptions) {
  PipelineConfig config;
  config.video_inputs = {display(":0.0+0,0"), display(":0.0+1920,0")};
  config.encoders = {vaapi(), vaapi()};
  // A different value for the second encoder shows that options go to their own stream: "-qp:v:0"
  // gets 24 and "-qp:v:1" gets 30.
  config.encoders[1].output_args = {"-c:v", "h264_vaapi", "-qp", "30"};
  config.layout.value = VideoLayout::Separate{};
  // The displays are grabbed at 60 while the capture runs at 30, so "-r 30" can only come from
  // this field.
  config.fps = 30;
  const std::string chain = "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=nv12,hwupload";
  EXPECT_EQ(capture_args(config, {}),
            concat({{"-hide_banner", "-nostats", "-loglevel", "level+warning", "-y",
                     // the shared device set-up stands once
                     "-vaapi_device", "/dev/dri/renderD128",
                     "-f", "x11grab", "-framerate", "60", "-i", ":0.0+0,0",
                     "-f", "x11grab", "-framerate", "60", "-i", ":0.0+1920,0",
                     "-filter_complex", "[0:v]" + chain + "[v0];[1:v]" + chain + "[v1]",
                     "-map", "[v0]", "-map", "[v1]", "-fps_mode", "vfr", "-r", "30",
                     "-c:v:0", "h264_vaapi", "-qp:v:0", "24", "-c:v:1", "h264_vaapi", "-qp:v:1", "30"},
                    kMuxer}));
}

// One encoder for two inputs: both chains of the graph must end in its filter.
TEST_F(CaptureArgs, SeparateWithFewerEncodersUsesTheFirstForTheRest) {
  PipelineConfig config;
  config.video_inputs = {display("a"), display("b")};
  config.encoders = {x264()};
  config.layout.value = VideoLayout::Separate{};
  EXPECT_THAT(capture_args(config, {}),
              testing::Contains("[0:v]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v0];"
                                "[1:v]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v1]"));
}

TEST_F(CaptureArgs, CombinedStacksTilesOnAPaddedCanvas) {
  PipelineConfig config;
  config.video_inputs = {display("a"), display("b", true)};
  config.encoders = {x264()};
  // The tiles are 1280 and 640 wide, 1920 together, which is the canvas width. The second is only
  // 360 high, so the 360 rows below it are filled with black.
  config.layout.value = VideoLayout::Combined{{{0, 0, 1280, 720}, {1280, 0, 640, 360}}};
  config.canvas_width = 1920;
  config.canvas_height = 720;
  // Only input 1 has GPU frames, so only its chain starts with hwdownload. Both end in the same
  // format before they are stacked.
  EXPECT_EQ(capture_args(config, {}),
            concat({{"-hide_banner", "-nostats", "-loglevel", "level+warning", "-y",
                     "-f", "x11grab", "-framerate", "60", "-i", "a", "-f", "x11grab", "-framerate", "60", "-i", "b",
                     "-filter_complex",
                     "[0:v]scale=1280:720:flags=bicubic,setsar=1,format=yuv420p[t0];"
                     "[1:v]hwdownload,format=bgra,scale=640:360:flags=bicubic,setsar=1,format=yuv420p[t1];"
                     "[t0][t1]xstack=inputs=2:layout=0_0|1280_0:fill=black,pad=1920:720:0:0:black,format=yuv420p[vout]",
                     "-map", "[vout]", "-fps_mode", "vfr", "-r", "60",
                     "-c:v", "libx264", "-preset", "veryfast", "-g", "60"},
                    kMuxer}));
}

// A picture source of the program's own is read as a picture stream from its
// FIFO (its size, format and each picture's time in the stream), opened after
// its first picture, and its frames pass no filter of their own.
TEST_F(CaptureArgs, FedInputsReadPictureStreamsFromTheirFifo) {
  const RawVideoFeed feed({.source = ":0.0+1920,0", .width = 1280, .height = 1024, .fps = 30, .pixel_format = "bgr0"},
                          {});
  const VideoInput input = feed_pipe_input(feed, "/run/p/zavo-X-video-1");
  // Neither the width and height nor the pixel format given to the feed appears here. A small
  // probesize lets FFmpeg start after a few bytes instead of holding back pictures while it
  // examines the stream.
  EXPECT_EQ(input.args, (Args{"-probesize", "32", "-f", "nut", "-i", "/run/p/zavo-X-video-1"}));
  // The input built for the pipe carries arguments only and does not point back to the feed.
  EXPECT_EQ(input.feed, nullptr);
  PipelineConfig config;
  config.video_inputs = {display("a"), input};
  config.encoders = {x264()};
  config.layout = {VideoLayout::Separate{}};
  EXPECT_THAT(capture_args(config, {}),
              testing::Contains("[0:v]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v0];"
                                "[1:v]scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p[v1]"));
}

TEST_F(CaptureArgs, WindowInputReadsAPictureStreamFromThePipeAndLeavesOtherInputs) {
  PipelineConfig config;
  config.video_inputs = {display("stands-for-window", true), display("b")};
  // The replaced entry was marked as a GPU input and the new one is not, so the chain checked at
  // the end must have no hwdownload.
  config.video_inputs[0] = window_pipe_input("/run/p/zavo-X-video");
  config.encoders = {x264()};
  const Args args = capture_args(config, {});
  // This encoder has no global arguments, so the inputs start at 5. Each of the two takes six
  // arguments, which ends the slice at 17.
  EXPECT_EQ(Args(args.begin() + 5, args.begin() + 17),
            (Args{"-probesize", "32", "-f", "nut", "-i", "/run/p/zavo-X-video", "-f", "x11grab", "-framerate", "60",
                  "-i", "b"}));
  EXPECT_THAT(args, testing::Contains("scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p"));
}

TEST_F(CaptureArgs, TwoSoundTracksAfterOneVideoInput) {
  PipelineConfig config;
  config.video_inputs = {display("a")};
  config.encoders = {x264()};
  // The second track differs in rate and channels, so its input must say 44100 and 1, while the
  // output options ask for 48000 for both.
  const std::vector<CaptureTrackInput> tracks = {{"/p/zavo-X-0", 48000, 2, "System audio"},
                                                 {"/p/zavo-X-1", 44100, 1, "Microphone"}};
  // The video is input 0, so the tracks are mapped as 1:a:0 and 2:a:0, yet their filters and
  // titles count from a:0. "System audio" needs no quotes, as each entry is one argument.
  EXPECT_EQ(capture_args(config, tracks),
            concat({{"-hide_banner", "-nostats", "-loglevel", "level+warning", "-y", "-f", "x11grab", "-framerate", "60",
                     "-i", "a", "-probesize", "32", "-max_ts_probe", "0", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "/p/zavo-X-0",
                     "-probesize", "32", "-max_ts_probe", "0", "-f", "f32le", "-ar", "44100", "-ac", "1", "-i", "/p/zavo-X-1", "-map",
                     "0:v:0", "-vf",
                     "scale=w='trunc(iw/2)*2':h='trunc(ih/2)*2',format=yuv420p", "-map", "1:a:0", "-map", "2:a:0",
                     "-fps_mode", "vfr", "-r", "60", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
                     "-filter:a:0", "aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo",
                     "-metadata:s:a:0", "title=System audio",
                     "-filter:a:1", "aresample=48000:async=1,aformat=sample_fmts=fltp:channel_layouts=stereo",
                     "-metadata:s:a:1", "title=Microphone", "-c:a", "aac", "-b:a", "160k", "-ar", "48000"},
                    kMuxer}));
}

TEST_F(CaptureArgs, InMemoryFormDiffersInTheListTargetAndTheLastArgumentOnly) {
  PipelineConfig config;
  config.video_inputs = {display("a")};
  config.encoders = {x264()};
  const Args disk = capture_args(config, {{"/p/t0", 48000, 2, "System audio"}});
  const Args memory = memory_capture_args(disk, 41234, "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  // Equal sizes are required first, because the loop below indexes both lists by the length of
  // one.
  ASSERT_EQ(memory.size(), disk.size());
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < disk.size(); ++i)
    if (disk[i] != memory[i]) differing.push_back(i);
  // Collecting all differing positions also proves that nothing else changed, the track's pipe
  // path and title included.
  EXPECT_EQ(differing, (std::vector<std::size_t>{disk.size() - 4, disk.size() - 1}));
  EXPECT_EQ(memory[disk.size() - 4], "http://127.0.0.1:41234/01HZZZZZZZZZZZZZZZZZZZZZZZ/segments.csv");
  EXPECT_EQ(memory.back(), "http://127.0.0.1:41234/01HZZZZZZZZZZZZZZZZZZZZZZZ/seg_%08d.ts");
}

}  // namespace
}  // namespace zavo
