// Vuvido: the snapshot road and saves of a snapshot's range.
//
//   bench_vuvido [work folder]     (default: /tmp/zavo-bench)
//
// On a buffer of 120 one-second 1080p60 segments: the time of a snapshot
// (the stream copy of every segment, the layout, the probe, the sound copies
// with their waveforms, the peak scan and the filmstrip), of a 40 s
// stream-copy save of a range and of a 10 s precise save (re-encoded), each
// against the same FFmpeg and ffprobe command lines run bare one after the
// other in the same run (each first every other round), best of 4. Target: at most 1.10 × the bare lines.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "bench/bench_common.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/library/clip_library.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/save_buffer_range.hpp"
#include "core/library/library.hpp"
#include "core/ffmpeg/media_probe.hpp"
#include "core/library/review_media.hpp"
#include "core/library/trim.hpp"
#include "core/pipeline/save.hpp"
#include "core/pipeline/snapshot.hpp"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 4;

struct NullSink final : EventSink {
  void send(EngineEvent) override {}
};

bool run(const std::string& program, std::vector<std::string> args, const fs::path& folder = {}) {
  ChildCommand c{.program = program, .args = std::move(args), .working_dir = folder};
  auto out = command_output(c, std::chrono::minutes(30));
  if (!out) std::fprintf(stderr, "%s failed: %s\n", program.c_str(), out.error().fmt().c_str());
  return out.has_value();
}

void report(const char* what, double tool, double bare) {
  std::printf("%-34s %.3f s, bare lines %.3f s, ratio %.3f (target <= 1.10)\n", what, tool, bare, tool / bare);
}

// The snapshot's lines run bare: the copy of every segment, the probe, the
// sound copies with waveforms, the peak scan, the filmstrip.
bool bare_snapshot(const fs::path& folder, const std::vector<std::string>& names, const fs::path& out,
                   double duration) {
  const fs::path list = folder / "bare-list.txt";
  {
    std::ofstream f(list);
    for (const auto& n : names) f << n << "\n";
  }
  const std::string id = "BARE0000000000000000000000";
  const fs::path video = out.string() + ".mp4";
  if (!run("ffmpeg", concat_args(list, {{std::nullopt, video}}), folder)) return false;  // writes the unfinished name
  fs::rename(unfinished_save_path(video), video);
  return run("ffprobe", probe_media_args(video)) &&
         run("ffmpeg", audio_copy_args(out.parent_path(), id, video, 1)) && run("ffmpeg", peak_args(video, 1)) &&
         run("ffmpeg", filmstrip_args(out.parent_path(), id, video, duration));
}

// A range save's lines run bare: the snapshot's probe, the key-frame probe
// (copy only), the trim, then the new file's probe and thumbnail.
bool bare_range(const fs::path& video, double duration, double start, double end, bool precise,
                const std::optional<EncoderSpec>& encoder, const fs::path& work) {
  if (!run("ffprobe", probe_media_args(video))) return false;
  TrimRequest request;
  request.source = video;
  request.known_duration = duration;
  request.start = start;
  request.end = end;
  request.precise = precise;
  double snapped = start;
  if (!precise) {
    ChildCommand c{.program = "ffprobe", .args = keyframe_probe_args(video, start)};
    auto out = command_output(c, std::chrono::minutes(2));
    if (!out) return false;
    std::string_view lines = out->stdout_bytes;
    std::vector<double> keys;
    while (auto k = parse_keyframes(lines)) keys.push_back(*k);
    snapped = snap_start(start, keys);
  }
  const fs::path out = work / "bare-range.mp4";
  const fs::path tmp = work / "bare-range.mp4.tmp";
  if (!run("ffmpeg", trim_args(request, snapped, encoder, tmp))) return false;
  fs::rename(tmp, out);
  return run("ffprobe", probe_media_args(out)) &&
         run("ffmpeg", thumbnail_args(thumbnail_seek_text(end - snapped), out, work / "bare-thumb.jpg"));
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/zavo-bench");
  const int seconds = bench::sized(120, 12);
  const fs::path folder = work / fmt::format("segments-{}", seconds);
  if (!bench::make_segments(folder, seconds)) return 1;
  auto shared = bench::listed_buffer(folder, static_cast<std::uint32_t>(seconds));
  std::vector<std::string> names;
  {
    std::lock_guard lock(shared->list_mutex);
    for (const auto& s : shared->list.segments) names.push_back(s.name);
  }
  const fs::path vuvido = work / "vuvido";
  fs::remove_all(vuvido);
  const fs::path review = Engine::review_dir(vuvido / "cache");
  const int rounds = bench::sized(kRounds, 1);
  const SnapshotSource source{{{"bench:0", "Bench"}}, false, {}, {"System audio"}, {}};

  // The snapshot road.
  double best_snapshot = 1e9, best_bare = 1e9;
  BufferSnapshot snapshot;
  for (int round = 0; round < rounds; ++round) {
    bench::rewind(*shared);
    auto t0 = std::chrono::steady_clock::now();
    auto taken = take_snapshot(shared, source, "ffmpeg", "ffprobe", review, 600);
    const double took = bench::seconds_since(t0);
    if (!taken) {
      std::fprintf(stderr, "snapshot failed: %s\n", taken.error().fmt().c_str());
      return 1;
    }
    best_snapshot = std::min(best_snapshot, took);
    snapshot = *taken;
    t0 = std::chrono::steady_clock::now();
    if (!bare_snapshot(folder, names, vuvido / "bare", taken->duration_seconds)) return 1;
    best_bare = std::min(best_bare, bench::seconds_since(t0));
  }
  report(bench::is_short() ? "snapshot of 12 s:" : "snapshot of 120 s:", best_snapshot, best_bare);

  // The range saves, through the engine and the real library.
  auto library = std::make_shared<Library>(vuvido / "library");
  EngineInputs inputs;
  inputs.data_dir = vuvido / "data";
  inputs.cache_dir = vuvido / "cache";
  inputs.events = std::make_shared<NullSink>();
  inputs.settings = Settings::defaults();
  inputs.settings.library_dir = vuvido / "library";
  inputs.settings.encoder = "libx264";
  inputs.library = clip_library(library);
  auto engine = Engine::create(std::move(inputs));
  engine->sync_library_tools();
  const LibraryTools tools = library->tools();
  if (!tools.ffprobe || !tools.encoder_callback) return 1;
  auto encoder_name = (*tools.encoder_callback)();  // the encoder test, once, before any timing
  if (!encoder_name) return 1;
  const EncoderSpec spec = encoder_quality_args(*encoder_name, tools.quality, 60);

  struct Save {
    const char* what;
    double start, end;
    bool precise;
  };
  const std::vector<Save> saves =
      bench::is_short() ? std::vector<Save>{{"4 s copy save_buffer_range:", 4.0, 8.0, false},
                                            {"2 s precise save_buffer_range:", 6.3, 8.3, true}}
                        : std::vector<Save>{{"40 s copy save_buffer_range:", 60.0, 100.0, false},
                                            {"10 s precise save_buffer_range:", 60.3, 70.3, true}};
  for (const Save& save : saves) {
    double best_tool = 1e9, best_lines = 1e9;
    for (int round = 0; round < rounds; ++round) {
      BufferRangeRequest request;
      request.id = snapshot.id;
      request.start = save.start;
      request.end = save.end;
      request.precise = save.precise;
      const auto time_tool = [&]() -> bool {
        const auto t0 = std::chrono::steady_clock::now();
        auto saved = engine->save_buffer_range(request);
        const double took = bench::seconds_since(t0);
        if (!saved) {
          std::fprintf(stderr, "save failed: %s\n", saved.error().fmt().c_str());
          return false;
        }
        best_tool = std::min(best_tool, took);
        return true;
      };
      const auto time_bare = [&]() -> bool {
        const auto t0 = std::chrono::steady_clock::now();
        if (!bare_range(snapshot.path, snapshot.duration_seconds, save.start, save.end, save.precise,
                        save.precise ? std::optional<EncoderSpec>(spec) : std::nullopt, vuvido))
          return false;
        best_lines = std::min(best_lines, bench::seconds_since(t0));
        return true;
      };
      // Each goes first every other round, so that neither always finds the
      // snapshot in the page cache.
      const bool ok = round % 2 == 0 ? time_tool() && time_bare() : time_bare() && time_tool();
      if (!ok) return 1;
    }
    report(save.what, best_tool, best_lines);
  }
  return 0;
}
