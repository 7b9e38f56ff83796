// Finish time of a long recording.
//
//   bench_recording_finish [work folder]     (default: /tmp/zavo-bench)
//
// 10 minutes of one-second 1080p60 segments (about 12 Mbit/s) recorded as two
// parts (copied by the part copier) and a tail of segments: the time of the
// finish's join (the wait for a running part copy, the stream copy of the
// parts and the tail into one MP4; the wait for the open segment is left
// out, as the buffer is complete) against a bare FFmpeg concatf stream copy
// of the same 600 segment files, best of 3. Target: at most 1.2 × the bare
// copy. Filing into the library (a probe and a thumbnail) is not counted.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "bench/bench_common.hpp"
#include "core/pipeline/recording.hpp"
#include "core/pipeline/save.hpp"

using namespace zavo;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/zavo-bench");
  const int kSeconds = bench::sized(600, 20);
  const fs::path folder = work / fmt::format("segments-{}", kSeconds);
  if (!bench::make_segments(folder, kSeconds)) return 1;
  auto shared = bench::listed_buffer(folder, kSeconds);
  std::vector<Segment> segments;
  {
    std::lock_guard lock(shared->list_mutex);
    segments = shared->list.segments;
    shared->list.recording = AttachedRecording{.next_index = segments.front().index, .id = "bench", .started_at = "-"};
  }
  // Two parts of 270 s each (8 in a short run), the rest left to the finish.
  const int part_seconds = bench::sized(270, 8);
  for (int part = 0; part < 2; ++part) {
    PartJob job;
    job.part_name = fmt::format("parts/part_{:04}.ts", part + 1);
    job.segments.assign(segments.begin() + part * part_seconds, segments.begin() + (part + 1) * part_seconds);
    {
      std::lock_guard lock(shared->list_mutex);
      shared->list.copy_busy = true;
    }
    copy_recording_parts(std::move(job), shared);
  }
  std::vector<std::string> names;
  {
    std::lock_guard lock(shared->list_mutex);
    const AttachedRecording& r = *shared->list.recording;
    if (r.parts.size() != 2) {
      std::fprintf(stderr, "the parts could not be written\n");
      return 1;
    }
    names = r.parts;
    for (const auto& s : segments)
      if (s.index >= r.next_index) names.push_back(s.name);
  }

  double best_bare = 1e9, best_finish = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::string list;
    for (const auto& s : segments) list += s.name + "\n";
    std::FILE* f = std::fopen((folder / "bare.txt").c_str(), "w");
    std::fputs(list.c_str(), f);
    std::fclose(f);
    auto t0 = std::chrono::steady_clock::now();
    bench::sh(fmt::format("cd '{}' && ffmpeg -hide_banner -loglevel error -nostats -y -protocol_whitelist "
                          "concatf,file -i concatf:bare.txt -map 0 -c copy -movflags +faststart -f mp4 bare.mp4",
                          folder.string()));
    best_bare = std::min(best_bare, bench::seconds_since(t0));

    std::error_code ec;
    fs::remove(folder / "finish.mp4", ec);
    t0 = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(shared->list_mutex);
      wait_for_part_copy(*shared, lock);
    }
    auto joined = save_segments("ffmpeg", folder, segment_inputs(*shared, names),
                                {{SaveOutput::Copy{}, folder / "finish.mp4"}}, {},
                                SaveWatch{std::string(kRecordingStalledText)});
    const double took = bench::seconds_since(t0);
    if (!joined) {
      std::fprintf(stderr, "finish failed: %s\n", joined.error().fmt().c_str());
      return 1;
    }
    best_finish = std::min(best_finish, took);
  }
  std::printf("recording finish, %d s as 2 parts and a tail: finish %.3f s, bare copy %.3f s, ratio %.2f "
              "(target <= 1.20); file %.2f s\n",
              kSeconds, best_finish, best_bare, best_finish / best_bare, bench::probe_duration(folder / "finish.mp4"));
  return 0;
}
