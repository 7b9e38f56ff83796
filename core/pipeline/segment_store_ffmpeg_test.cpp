// A real FFmpeg uploads a segmented capture into the store, and a second
// FFmpeg reads the segments back over HTTP, as clip saves do.
#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/ffmpeg/video_filters.hpp"
#include "core/pipeline/segment_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(MemStoreWithFfmpeg, CaptureUploadsSegmentsThatFfmpegReadsBack) {
  auto started = MemStore::start();
  ASSERT_TRUE(started.has_value()) << started.error().fmt();
  auto store = *started;

  // The in-memory form of the capture's muxer: the list and the segments go
  // to the store's URLs.
  ChildCommand capture{.program = "ffmpeg",
                       .args = {"-hide_banner", "-nostats", "-loglevel", "warning", "-y",
                                "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                                "-t", "3.5",
                                "-map", "0:v:0", "-vf", video_filters(false, std::nullopt, "format=yuv420p"),
                                "-fps_mode", "cfr", "-r", "30",
                                "-c:v", "libx264", "-preset", "ultrafast",
                                "-g", "30", "-keyint_min", "30", "-force_key_frames", "expr:gte(t,n_forced*1)",
                                "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
                                "-reset_timestamps", "0",
                                "-segment_list", store->url("segments.csv"), "-segment_list_type", "csv",
                                store->url("seg_%08d.ts")}};
  auto ran = command_output(capture, kLimit);
  ASSERT_TRUE(ran.has_value()) << ran.error().fmt();

  // FFmpeg closes a segment's upload without waiting for the reply, so the
  // last segment may still be on its way into the map when FFmpeg has exited.
  for (int i = 0; i < 2000 && store->segment_count() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // One list line per segment, each segment stored whole.
  auto lines = lines_of(store->list_since(0));
  ASSERT_EQ(lines.size(), 4u) << store->list_since(0);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name = "seg_0000000" + std::to_string(i) + ".ts";
    EXPECT_TRUE(lines[i].starts_with(name + ",")) << lines[i];
    if (i < 3) {
      EXPECT_TRUE(lines[i].ends_with(fmt::format(",{}.000000,{}.000000", i, i + 1))) << lines[i];
    }
    auto bytes = store->get(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_GT(bytes->size(), 188u) << name;
    EXPECT_EQ(bytes->size() % 188, 0u) << name;  // whole MPEG-TS packets
    EXPECT_EQ((*bytes)[0], 0x47) << name;
    sum += bytes->size();
  }
  EXPECT_EQ(store->held_bytes(), sum);
  EXPECT_EQ(store->received(), sum);

  // A second FFmpeg joins two whole seconds of them read over HTTP.
  test::TempDir dir;
  {
    std::ofstream list(dir / "concat.txt");
    for (int i = 1; i <= 2; ++i) list << store->url("seg_0000000" + std::to_string(i) + ".ts") << "\n";
  }
  auto out = dir / "joined.mp4";
  ChildCommand join{.program = "ffmpeg",
                    .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y",
                             "-protocol_whitelist", "concatf,concat,file,subfile,http,tcp",
                             "-i", "concatf:" + (dir / "concat.txt").string(),
                             "-map", "0", "-c", "copy", "-movflags", "+faststart", "-f", "mp4", out.string()},
                    .working_dir = dir.path()};
  auto joined = command_output(join, kLimit);
  ASSERT_TRUE(joined.has_value()) << joined.error().fmt();

  ChildCommand probe{.program = "ffprobe",
                     .args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", out.string()}};
  auto probed = command_output(probe, kLimit);
  ASSERT_TRUE(probed.has_value()) << probed.error().fmt();
  // Segments 1 and 2 are whole seconds of 30 frames each.
  EXPECT_EQ(std::stoi(probed->stdout_bytes), 60);

  // A range read from the store as FFmpeg's HTTP client makes it.
  ChildCommand one{.program = "ffprobe",
                   .args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", store->url("seg_00000000.ts")}};
  auto first = command_output(one, kLimit);
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  EXPECT_EQ(std::stoi(first->stdout_bytes), 30);
}

TEST(MemStoreWithFfmpeg, ListLinesArriveWhileTheCaptureRunsAndQStopsIt) {
  auto started = MemStore::start();
  ASSERT_TRUE(started.has_value()) << started.error().fmt();
  auto store = *started;
  ChildCommand capture{.program = "ffmpeg",
                       .args = {"-hide_banner", "-nostats", "-loglevel", "warning", "-y",
                                "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
                                "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
                                "-force_key_frames", "expr:gte(t,n_forced*1)",
                                "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
                                "-reset_timestamps", "0",
                                "-segment_list", store->url("segments.csv"), "-segment_list_type", "csv",
                                store->url("seg_%08d.ts")}};
  auto child = ChildProcess::spawn(capture, {.in = ChildStream::Pipe, .out = ChildStream::Null,
                                             .err = ChildStream::Null});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  // The list upload stays open; its lines show up as segments close.
  bool two_lines = false;
  for (int i = 0; i < 600 && !two_lines; ++i) {
    two_lines = lines_of(store->list_since(0)).size() >= 2;
    if (!two_lines) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(child->try_wait().value(), std::nullopt) << "FFmpeg ended early";
  }
  EXPECT_TRUE(two_lines) << store->list_since(0);
  EXPECT_TRUE(store->get("seg_00000000.ts"));
  auto in = child->take_stdin();
  ASSERT_TRUE(in.write_all("q\n").has_value());
  in.close();
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->has_value()) << "FFmpeg did not stop on q";
  EXPECT_EQ(**status, ExitStatus::exited(0));
}

}  // namespace
}  // namespace zavo
