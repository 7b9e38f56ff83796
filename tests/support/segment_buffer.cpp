/*
 * Builds a replay buffer on disk with one FFmpeg run and opens it as pipeline state.
 * make_segment_buffer must have filled the folder before listed_segment_buffer reads the list, and
 * the timeline is then set from the last listed segment.
 */
#include "tests/support/segment_buffer.hpp"

#include <fmt/format.h>

#include "core/base/process.hpp"

namespace zavo::test {

namespace fs = std::filesystem;

bool make_segment_buffer(const fs::path& folder, const SegmentBufferSpec& spec) {
  fs::create_directories(folder);
  ChildCommand c;
  c.program = "ffmpeg";
  // The output names below are relative, so this is what puts the segments and their list into the
  // folder.
  c.working_dir = folder;
  c.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"};
  int inputs = 0;
  for (int i = 0; i < spec.videos; ++i, ++inputs)
    c.args.insert(c.args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("testsrc2=size={}x{}:rate=30", spec.width, spec.height)});
  for (int i = 0; i < spec.tones; ++i, ++inputs)
    c.args.insert(c.args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  for (int i = 0; i < spec.silences; ++i, ++inputs)
    c.args.insert(c.args.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
  c.args.insert(c.args.end(), {"-t", fmt::format("{}", spec.seconds)});
  // Every input is mapped by number; otherwise FFmpeg would choose just one video and one sound
  // stream.
  for (int i = 0; i < inputs; ++i) c.args.insert(c.args.end(), {"-map", fmt::format("{}", i)});
  // The muxer cuts at key frames, so they are forced at the segment interval: 6 s at 0.5 s gives
  // about 12 segments. Timestamps run on across segments.
  c.args.insert(c.args.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-force_key_frames",
                 fmt::format("expr:gte(t,n_forced*{})", spec.segment_seconds), "-c:a", "aac", "-ac", "2", "-f",
                 "segment", "-segment_time", fmt::format("{}", spec.segment_seconds), "-segment_format", "mpegts",
                 "-reset_timestamps", "0", "-segment_list", "segments.csv", "-segment_list_type", "csv",
                 "seg_%08d.ts"});
  return command_output(c, std::chrono::minutes(2)).has_value();
}

std::shared_ptr<PipelineShared> listed_segment_buffer(const fs::path& folder, std::uint32_t buffer_seconds) {
  auto shared = std::make_shared<PipelineShared>();
  shared->folder = folder;
  shared->ffmpeg = "ffmpeg";
  shared->buffer_seconds->store(buffer_seconds);
  poll_segments(shared);
  // Has to follow the poll, which fills the list whose end is used.
  rewind_segment_buffer(*shared);
  return shared;
}

void rewind_segment_buffer(PipelineShared& shared) {
  double end = 0.0;
  {
    std::lock_guard lock(shared.list_mutex);
    if (!shared.list.segments.empty()) end = shared.list.segments.back().end;
  }
  // The list's lock is released by now, so the two mutexes are never held together.
  std::lock_guard lock(shared.origin_mutex);
  // With a newest end of 6.0 the origin lies 6 s in the past, so the timeline stands at 6 s now.
  // An empty list puts the origin at now.
  shared.media_origin = PipelineClock::now() - std::chrono::nanoseconds(static_cast<std::int64_t>(end * 1e9));
}

}  // namespace zavo::test
