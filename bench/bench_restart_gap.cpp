// Restart gap: how long the replay buffer is without a new segment after the
// capture's FFmpeg is killed. Over `kills` kills (default 10) of a running
// capture (a real-time 1280×720 30 fps lavfi test picture through libx264,
// no sound, the buffer on disk), the time from the kill to the first segment
// that the restarted capture's FFmpeg lists, against a bare FFmpeg started
// with the restarted capture's own command line, from its spawn to its first
// listed segment, in the same run. Prints every pair and both medians.
// Target: the gap at most 0.6 s longer than the bare start.
//
//   bench_restart_gap [kills]     (default: 10)
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench_common.hpp"
#include "core/base/process.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/library/clip_library.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

VideoInput lavfi(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return VideoInput{
      .args = {"-re", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}", width, height, fps)},
      .gpu_frames = false};
}

// One 1280×720 display that is a real-time test picture.
class LavfiBackend final : public CaptureBackend {
 public:
  Result<std::vector<Display>> displays() const override {
    return std::vector<Display>{Display{"bench:0", "Bench", kWidth, kHeight, 0, 0, true}};
  }
  Result<VideoInput> display_input(const Display& d, std::uint32_t fps) const override {
    return lavfi(d.width, d.height, fps);
  }
  std::optional<VideoInput> display_fallback_input(const Display&, std::uint32_t) const override {
    return std::nullopt;
  }
  std::optional<std::string> gdi_reason(const Display&) const override { return std::nullopt; }
  Result<VideoInput> area_input(const AreaTarget&, std::uint32_t fps) const override {
    return lavfi(kWidth, kHeight, fps);
  }
  std::optional<VideoInput> area_fallback_input(const AreaTarget&, std::uint32_t) const override {
    return std::nullopt;
  }
  std::string name() const override { return "lavfi"; }
  bool uses_test_tones() const override { return true; }
};

class NullSink final : public EventSink {
 public:
  void send(EngineEvent) override {}
};

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string one;
  std::istringstream split(text);
  while (std::getline(split, one, '\0')) args.push_back(one);
  if (!args.empty()) args.erase(args.begin());  // the program
  return args;
}

// Polls the segment list in `folder` until it names a first segment.
bool wait_for_first_segment(const fs::path& folder, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::file_size(folder / "segments.csv", ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int kills = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(10, 1);
  const fs::path work = fs::temp_directory_path() / fmt::format("zavo-bench-restart-{}", ::getpid());
  fs::create_directories(work);

  Settings settings = Settings::defaults();
  settings.library_dir = work / "library";
  settings.fps = 30;
  settings.system_audio = false;
  settings.microphone.reset();
  settings.buffer_storage = BufferStorage::Disk;  // so that the bare FFmpeg can run the very command line
  EngineInputs inputs;
  inputs.data_dir = work / "data";
  inputs.cache_dir = work / "cache";
  inputs.events = std::make_shared<NullSink>();
  inputs.settings = settings;
  inputs.library = clip_library(std::make_shared<Library>(work / "library"));
  inputs.pipelines = std::make_shared<FfmpegPipelineStarter>();
  inputs.backend = std::make_shared<LavfiBackend>();
  std::shared_ptr<Engine> engine = Engine::create(std::move(inputs));
  if (Result<EngineStatus> started = engine->start_capture(); !started) {
    std::fprintf(stderr, "capture: %s\n", started.error().fmt().c_str());
    return 1;
  }

  std::vector<double> gaps;
  std::vector<double> bares;
  for (int i = 0; i < kills; ++i) {
    auto running = std::dynamic_pointer_cast<Pipeline>(engine->pipeline());
    if (!running) {
      std::fprintf(stderr, "no capture runs before kill %d\n", i + 1);
      return 1;
    }
    const std::vector<std::string> args = command_line(running->ffmpeg_pid());

    // The bare FFmpeg, with the capture's own command line, in a folder of its own.
    const fs::path bare_dir = work / fmt::format("bare-{}", i);
    fs::create_directories(bare_dir);
    const auto bare_start = std::chrono::steady_clock::now();
    auto bare = ChildProcess::spawn({.program = running->ffmpeg().string(), .args = args, .working_dir = bare_dir},
                                    ChildStdio{.in = ChildStream::Pipe});
    if (!bare) {
      std::fprintf(stderr, "ffmpeg: %s\n", bare.error().fmt().c_str());
      return 1;
    }
    const bool bare_ok = wait_for_first_segment(bare_dir, bare_start + 60s);
    const double bare_s = bench::seconds_since(bare_start);
    bare->kill();
    (void)bare->wait();
    if (!bare_ok) {
      std::fprintf(stderr, "the bare FFmpeg listed no segment within 60 s\n");
      return 1;
    }

    // The kill, and the restarted capture's first segment.
    engine->state.restart_count.store(0);  // each kill gets the restart that a new start would buy
    const auto killed_at = std::chrono::steady_clock::now();
    ::kill(running->ffmpeg_pid(), SIGKILL);
    std::shared_ptr<CapturePipeline> next;
    const auto deadline = killed_at + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      next = engine->pipeline();
      if (next && next != running) break;
      std::this_thread::sleep_for(2ms);
    }
    if (!next || next == running || !wait_for_first_segment(next->folder(), deadline)) {
      std::fprintf(stderr, "the capture did not come back within 60 s (%s)\n",
                   engine->status().error.value_or("no error").c_str());
      return 1;
    }
    const double gap_s = bench::seconds_since(killed_at);
    engine->join_workers();
    gaps.push_back(gap_s);
    bares.push_back(bare_s);
    std::printf("kill %2d: restart gap %.3f s, bare FFmpeg to its first segment %.3f s\n", i + 1, gap_s, bare_s);
    std::fflush(stdout);
  }

  (void)engine->stop_capture();
  engine->join_workers();
  const double gap = median(gaps);
  const double bare = median(bares);
  std::printf("restart gap over %d kills (lavfi %ux%u, 30 fps): median %.3f s; bare FFmpeg start median %.3f s; "
              "difference %.3f s (target <= 0.6 s)\n",
              kills, kWidth, kHeight, gap, bare, gap - bare);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
