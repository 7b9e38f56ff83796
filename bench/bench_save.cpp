// Save latency and clip length accuracy.
//
//   bench_save [work folder]     (default: /tmp/zavo-bench)
//
// Latency: for buffers of 30 and 120 one-second 1080p60 segments, the time of
// a save of the whole buffer (the save road from the request to the renamed
// MP4; the buffer is complete, so the wait for the open segment is nil)
// against a bare FFmpeg concatf stream copy of the same segments, best of 3.
// Target: at most 1.2 × the bare copy.
//
// Length: 20 saves of 1 to 60 s from the 120 s buffer: the largest difference
// between the saved duration and the sum of the chosen segments (target: at
// most 0.05 s), and the largest gap between the clip's end and the request
// moment (target: at most one segment).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "bench/bench_common.hpp"
#include "core/pipeline/save.hpp"

using namespace zavo;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/zavo-bench");
  const int longest = bench::sized(120, 12);
  for (int seconds : {bench::sized(30, 6), longest}) {
    const fs::path folder = work / fmt::format("segments-{}", seconds);
    if (!bench::make_segments(folder, seconds)) return 1;
    auto shared = bench::listed_buffer(folder, static_cast<std::uint32_t>(seconds));
    double best_bare = 1e9, best_save = 1e9;
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> names;
      {
        std::lock_guard lock(shared->list_mutex);
        for (const auto& s : shared->list.segments) names.push_back(s.name);
      }
      std::string list;
      for (const auto& n : names) list += n + "\n";
      std::FILE* f = std::fopen((folder / "bare.txt").c_str(), "w");
      std::fputs(list.c_str(), f);
      std::fclose(f);
      auto t0 = std::chrono::steady_clock::now();
      bench::sh(fmt::format("cd '{}' && ffmpeg -hide_banner -loglevel error -nostats -y -protocol_whitelist "
                            "concatf,file -i concatf:bare.txt -map 0 -c copy -movflags +faststart -f mp4 bare.mp4",
                            folder.string()));
      best_bare = std::min(best_bare, bench::seconds_since(t0));

      ClipSaveRequest request{.seconds = static_cast<double>(seconds),
                              .outputs = {{SaveOutput::Copy{}, folder / "save.mp4"}}};
      bench::rewind(*shared);
      t0 = std::chrono::steady_clock::now();
      auto saved = save_clip_segments(shared, request);
      const double took = bench::seconds_since(t0);
      if (!saved) {
        std::fprintf(stderr, "save failed: %s\n", saved.error().fmt().c_str());
        return 1;
      }
      best_save = std::min(best_save, took);
    }
    std::printf("save latency, %3d s buffer: save %.3f s, bare copy %.3f s, ratio %.2f (target <= 1.20)\n", seconds,
                best_save, best_bare, best_save / best_bare);
  }

  // Clip length accuracy over the longest buffer.
  const fs::path folder = work / fmt::format("segments-{}", longest);
  auto shared = bench::listed_buffer(folder, static_cast<std::uint32_t>(longest));
  double worst_join = 0.0, worst_end = 0.0, longest_segment = 0.0;
  const int saves = bench::sized(20, 3);
  const double most = bench::sized(60.0, 10.0);
  for (int i = 0; i < saves; ++i) {
    const double length = 1.0 + ((most - 1.0) * i) / (saves - 1);
    std::vector<Segment> chosen;
    auto choose = [&](const std::vector<Segment>& candidates, std::uint32_t buffer) -> Result<std::vector<Segment>> {
      auto picked = select_clip_segments(candidates, std::min(length, static_cast<double>(buffer)));
      if (!picked) return fail(CoreError::buffer_too_short(picked.error()));
      chosen = *picked;
      return std::move(*picked);
    };
    bench::rewind(*shared);
    const double requested = elapsed_seconds(*shared);
    const fs::path out = folder / "length.mp4";
    auto saved = save_recent(shared, choose, {{SaveOutput::Copy{}, out}}, {}, "this clip", kClipStalledText);
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().fmt().c_str());
      return 1;
    }
    double sum = 0.0;
    for (const auto& s : chosen) {
      sum += s.duration();
      longest_segment = std::max(longest_segment, s.duration());
    }
    worst_join = std::max(worst_join, std::abs(bench::probe_duration(out) - sum));
    worst_end = std::max(worst_end, std::abs(chosen.back().end - requested));
  }
  std::printf("clip length: largest |saved - chosen| %.3f s (target <= 0.05), largest |end - request| %.3f s "
              "(target <= one segment, %.3f s)\n",
              worst_join, worst_end, longest_segment);
  return 0;
}
