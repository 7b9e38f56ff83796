// Capture cost: the CPU seconds of a 20 s capture (this process and its
// FFmpeg) against FFmpeg alone run with the same command line for as long.
// Target: at most 1.02 ×. The picture is a real-time 1920×1080 60 fps lavfi
// test source through libx264 veryfast, without sound tracks (so that the
// command lines are the same).
//
//   bench_capture_cost [seconds]     (default: 20)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench_common.hpp"
#include "core/base/process.hpp"
#include "core/pipeline/capture_args.hpp"
#include "core/pipeline/pipeline.hpp"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// utime + stime of a running process, in seconds.
double cpu_of_pid(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0.0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

PipelineConfig config(const fs::path& sessions) {
  PipelineConfig c;
  c.ffmpeg = "ffmpeg";
  c.sessions_dir = sessions;
  c.video_inputs = {VideoInput{.args = {"-re", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60"},
                               .gpu_frames = false}};
  c.encoders = {{.name = "libx264", .global_args = {}, .filter = "format=yuv420p",
                 .output_args = {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "12M", "-g", "60",
                                 "-keyint_min", "60", "-force_key_frames", "expr:gte(t,n_forced*1)"}}};
  c.displays = {{"bench:0", "Bench"}};
  c.fps = 60;
  c.buffer_seconds->store(30);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 2);
  const fs::path work = fs::temp_directory_path() / fmt::format("zavo-bench-cost-{}", ::getpid());
  fs::create_directories(work / "alone");

  // FFmpeg alone, same arguments, in a folder of its own.
  const std::vector<std::string> args = capture_args(config(work / "sessions"), {});
  ChildCommand command{.program = "ffmpeg", .args = args, .working_dir = work / "alone"};
  auto alone_child = ChildProcess::spawn(command, ChildStdio{.in = ChildStream::Pipe});
  if (!alone_child) {
    std::fprintf(stderr, "ffmpeg: %s\n", alone_child.error().fmt().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double alone_cpu = cpu_of_pid(alone_child->pid());
  {
    ChildPipe in = alone_child->take_stdin();
    (void)in.write_all("q\n");
  }
  (void)alone_child->wait();
  const double alone = alone_cpu;

  // The same through the pipeline.
  rusage self_before{}, self_after{};
  getrusage(RUSAGE_SELF, &self_before);
  const auto started_at = std::chrono::steady_clock::now();  // both runs are measured from their spawn
  auto started = Pipeline::start(config(work / "sessions"), {[](std::string) {}, [] {}, [](std::string) {}});
  if (!started) {
    std::fprintf(stderr, "capture: %s\n", started.error().fmt().c_str());
    return 1;
  }
  std::this_thread::sleep_until(started_at + std::chrono::seconds(seconds));
  const double child = cpu_of_pid(started->pipeline->ffmpeg_pid());
  getrusage(RUSAGE_SELF, &self_after);
  started->pipeline->stop();
  const double ours = cpu_of(self_after) - cpu_of(self_before);
  std::printf("capture cost over %d s: pipeline %.2f s CPU (ours %.2f + FFmpeg %.2f), FFmpeg alone %.2f s, "
              "ratio %.3f (target <= 1.02)\n",
              seconds, ours + child, ours, child, alone, (ours + child) / alone);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
