// Export to a size limit: its cost against bare FFmpeg, and how well the first
// attempt uses the limit.
//
//   bench_export [work folder]     (default: /tmp/zavo-bench)
//
// A 60 s 1920×1080 60 fps clip with a tone (libx264 at about 12 Mbit/s, made
// once with lavfi) is filed in a library and exported to 10 MB and to 25 MB.
// The clip is made the way the program makes its own: MPEG-TS joined into MP4
// by stream copy, its picture starting 0.1 s after its sound. Each export is
// measured against the same libx264 passes run bare, with the same arguments
// and the same retries, in the same run: three times, and each time the
// export and the bare passes run side by side, started together, so that
// both meet the same load of the machine at the same moments. Each such pair
// gives the ratio of the processor time (user and system) of the FFmpeg and
// ffprobe children the export ran to that of the bare passes' FFmpeg
// children (each taken from `wait4`). The figure is the median of the three
// ratios, printed beside the elapsed times. Processor time alone does not
// make runs one after another comparable on a shared machine: libx264's
// threads take more of it per picture while other work shares their cores
// (a core's other hardware thread, its caches, a lower clock), and one run a
// minute after another meets another load. Targets: at most 1.03 × the bare
// passes per attempt; the export's own first attempt at most the limit and
// at least 0.85 × it. The first attempt's size is the exported file's when
// the export needed one attempt (its progress never passed the first
// attempt's 0.99). A short run measures one pair.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "bench/bench_common.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/library/export.hpp"
#include "core/library/library.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";
constexpr std::string_view kId = "01JNMC8Q2ZK7V9R4T6W8Y0A1B3";

// The elapsed time and the processor time of a run.
struct Cost {
  double wall = 0.0;
  double cpu = 0.0;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User and system time of every child of this program reaped so far.
double children_cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return cpu_seconds(r);
}

// FFmpeg run with `args` in `folder`, its output thrown away; the processor
// time of its run, from wait4; none when it did not start or failed.
std::optional<double> run_bare_ffmpeg(const std::vector<std::string>& args, const fs::path& folder) {
  std::vector<std::string> words = {kFfmpeg.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kFfmpeg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage used{};
  while (wait4(pid, &status, 0, &used) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return cpu_seconds(used);
}

struct Bare {
  Cost cost;
  int attempts = 0;
  std::uint64_t first_bytes = 0;
};

// The export's attempts, run bare: the same passes with the same arguments,
// for a source of `length` seconds.
std::optional<Bare> bare_passes(const fs::path& source, double length, const fs::path& work, std::uint64_t target) {
  auto budget = export_budget(target, length, true);
  if (!budget) return std::nullopt;
  std::uint32_t video =
      std::min(budget->video_kbps, source_video_kbps(fs::file_size(source), length, budget->audio_kbps));
  const EncoderSpec spec = encoder_quality_args("libx264", Quality::Medium, 60);
  const fs::path logs = work / "bare-passlog";
  fs::create_directories(logs);
  Bare bare;
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ExportPass pass;
    pass.ffmpeg = kFfmpeg;
    pass.source = source;
    pass.part = work / "bare.mp4";
    pass.pass_log_dir = logs;
    pass.encoder = "libx264";
    pass.global_args = spec.global_args;
    pass.filter = spec.filter;
    pass.plan = plan_scale(video, 1080, 60.0);
    pass.video_kbps = video;
    pass.audio_kbps = budget->audio_kbps;
    pass.audio_streams = 1;
    pass.keyframe_interval = keyframe_interval(pass.plan, 60.0);
    pass.length_seconds = length;
    for (PassKind kind : {PassKind::First, PassKind::Second}) {
      pass.kind = kind;
      const std::optional<double> cpu = run_bare_ffmpeg(export_pass_args(pass), logs);
      if (!cpu) return std::nullopt;
      bare.cost.cpu += *cpu;
    }
    ++bare.attempts;
    const std::uint64_t size = fs::file_size(pass.part);
    if (attempt == 1) bare.first_bytes = size;
    if (size <= target) break;
    auto next = retry_video_kbps(video, target, size);
    if (!next) break;
    video = *next;
  }
  bare.cost.wall = bench::seconds_since(start);
  return bare;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const fs::path work = (argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/zavo-bench")) / "export";
  const fs::path root = work / "library";
  const fs::path source = root / "clips" / fmt::format("{}.mp4", kId);
  fs::create_directories(source.parent_path());
  if (!fs::exists(source)) {
    std::puts(bench::is_short() ? "making the 6 s 180p30 source clip (once)..."
                                : "making the 60 s 1080p60 source clip (once)...");
    const std::string ts = source.string() + ".making.ts";
    const std::string made = source.string() + ".making.mp4";
    if (!bench::sh(
            fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration={0} "
                        "-itsoffset 0.1 -f lavfi -i testsrc2=size={1}:duration={0} -map 1:v -map 0:a "
                        "-c:v libx264 -preset veryfast -b:v {2} -maxrate {2} -bufsize {3} -pix_fmt yuv420p -c:a aac "
                        "-f mpegts '{4}' && ffmpeg -hide_banner -loglevel error -y -i '{5}' -c copy -movflags +faststart "
                        "'{6}' && rm '{7}' && mv '{8}' '{9}'",
                        bench::sized(60, 6), bench::sized<std::string>("1920x1080:rate=60", "320x180:rate=30"),
                        bench::sized<std::string>("12M", "1M"), bench::sized<std::string>("24M", "2M"), ts, ts, made,
                        ts, made, source.string()))) {
      std::puts("could not make the source clip");
      return 1;
    }
  }
  Library library(root);
  LibraryTools tools;
  tools.ffmpeg = kFfmpeg;
  tools.ffprobe = kFfprobe;
  tools.encoders = {"libx264", "aac"};
  library.set_tools(tools);
  if (!library.get(kId)) {
    if (auto added = library.add(ItemKind::Clip, std::string(kId), source); !added) {
      std::printf("could not file the clip: %s\n", added.error().fmt().c_str());
      return 1;
    }
  }

  const double length = bench::probe_duration(source);
  // The export and the bare passes side by side, three times (once in a
  // short run), so that both meet the same machine.
  const int pairs = bench::sized(3, 1);
  bool failed = false;
  for (std::uint64_t target : bench::is_short() ? std::vector<std::uint64_t>{300'000ull}
                                                : std::vector<std::uint64_t>{10'000'000ull, 25'000'000ull}) {
    const std::string limit = format_megabytes(target);
    const fs::path dest = work / fmt::format("out-{}.mp4", target);
    std::vector<double> cpu_ratios, wall_ratios, export_cpu, export_wall, bare_cpu, bare_wall;
    std::optional<ExportResult> first;
    bool one_attempt = false;
    std::optional<Bare> first_bare;
    for (int pair = 0; pair < pairs && !failed; ++pair) {
      // Each attempt moves the progress 99 % of the way left: past 0.99 before
      // the final 1.0 means a second attempt ran.
      double before_end = 0.0;
      const double children_before = children_cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      std::optional<Bare> bare;
      std::thread beside([&] { bare = bare_passes(source, length, work, target); });
      auto result = export_to_size(library, kId, target, dest.string(), [&](double f) {
        if (f < 1.0) before_end = std::max(before_end, f);
      });
      const double exported_wall = bench::seconds_since(start);
      beside.join();
      if (!result) {
        std::printf("%s: export failed: %s\n", limit.c_str(), result.error().fmt().c_str());
        failed = true;
        break;
      }
      if (!bare) {
        std::printf("%s: bare passes failed\n", limit.c_str());
        failed = true;
        break;
      }
      // Every child reaped meanwhile is the export's or the bare passes'.
      const Cost exported{exported_wall, children_cpu_seconds() - children_before - bare->cost.cpu};
      std::printf("%s pair %d: export %.2f CPU-s in %.2f s, bare passes %.2f CPU-s in %.2f s\n", limit.c_str(),
                  pair + 1, exported.cpu, exported.wall, bare->cost.cpu, bare->cost.wall);
      std::fflush(stdout);
      cpu_ratios.push_back(exported.cpu / bare->cost.cpu);
      wall_ratios.push_back(exported.wall / bare->cost.wall);
      export_cpu.push_back(exported.cpu);
      export_wall.push_back(exported.wall);
      bare_cpu.push_back(bare->cost.cpu);
      bare_wall.push_back(bare->cost.wall);
      if (!first) {
        first = *result;
        one_attempt = before_end <= 0.99 + 1e-9;
        first_bare = *bare;
      }
    }
    if (cpu_ratios.size() != static_cast<std::size_t>(pairs)) continue;
    std::string each;
    for (double r : cpu_ratios) each += fmt::format(" {:.3f}", r);
    std::printf("%s: export %.3f x the bare passes' CPU time per attempt over %d attempt(s) (target <= 1.03; "
                "median of the pairs:%s); medians: export %.2f CPU-s in %.2f s, bare %.2f CPU-s in %.2f s, "
                "elapsed %.3f x; size %llu bytes; ",
                limit.c_str(), bench::median(cpu_ratios), first_bare->attempts, each.c_str(), bench::median(export_cpu),
                bench::median(export_wall), bench::median(bare_cpu), bench::median(bare_wall), bench::median(wall_ratios),
                static_cast<unsigned long long>(first->size_bytes));
    if (one_attempt) {
      std::printf("the export's first attempt %llu bytes = %.3f of the limit (target <= 1 and >= 0.85)\n",
                  static_cast<unsigned long long>(first->size_bytes),
                  static_cast<double>(first->size_bytes) / static_cast<double>(target));
    } else {
      std::printf("the export's first attempt was over the limit (target: within it); the bare first attempt "
                  "%llu bytes = %.3f of the limit\n",
                  static_cast<unsigned long long>(first_bare->first_bytes),
                  static_cast<double>(first_bare->first_bytes) / static_cast<double>(target));
    }
  }
  return failed ? 1 : 0;
}
