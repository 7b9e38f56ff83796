// Window capture cost: the CPU seconds of capturing one 1920×1080 window at
// 60 fps through the window feeder (this process and its FFmpeg), against
// FFmpeg's own x11grab of the same rectangle with the same encoder, in the
// same run; also the pictures FFmpeg got per second. Targets: at most 1.15 ×
// the CPU of x11grab, and the rate within 0.5 % of 60.
//
// Needs an X display with Composite ($DISPLAY, 1920×1080 or larger). The
// window is drawn anew at 60 fps by a child process, like a game.
//
//   bench_window_capture [seconds]     (default: 20)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/bench_x11.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/platform/fifo.hpp"

#include <X11/Xlib.h>

using namespace zavo;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 2);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    fmt::print(stderr, "needs $DISPLAY\n");
    return 1;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t painter = bench::start_painter({.window_fd = fds[1]});
  unsigned long window = 0;
  if (read(fds[0], &window, sizeof window) != sizeof window) return 1;

  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-window-{}", getpid());
  fs::create_directories(dir);
  auto folder = platform::PipeFolder::create(dir / "pipes");
  if (!folder) return 1;

  // The window feeder into FFmpeg.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto feeder = x11::start_window_feeder(display, *folder, "bench", WindowSpec{window, 1920, 1080, 60});
  if (!feeder) {
    fmt::print(stderr, "window capture failed: {}\n", feeder.error().fmt());
    kill(painter, SIGKILL);
    return 1;
  }
  bench::FfmpegRun ours = bench::run_ffmpeg_encode({"-f", "rawvideo", "-pix_fmt", "bgra", "-video_size", "1920x1080", "-framerate", "60", "-i",
                         feeder->pipe_path},
                        seconds, dir / "progress-window.txt");
  feeder->stop();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double our_cpu = bench::cpu_of(after) - bench::cpu_of(before);

  // FFmpeg's x11grab of the same rectangle.
  std::string source = display;
  if (source.find('.', source.rfind(':')) == std::string::npos) source += ".0";
  bench::FfmpegRun grab = bench::run_ffmpeg_encode({"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-video_size", "1920x1080", "-i",
                         source + "+0,0"},
                        seconds, dir / "progress-x11grab.txt");

  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  fs::remove_all(dir);

  const double ours_total = our_cpu + ours.ffmpeg_cpu;
  fmt::print("window capture: {:.2f} CPU s (ours {:.2f}, FFmpeg {:.2f}), {:.2f} pictures/s\n", ours_total, our_cpu,
             ours.ffmpeg_cpu, ours.frames / seconds);
  fmt::print("x11grab:        {:.2f} CPU s, {:.2f} pictures/s\n", grab.ffmpeg_cpu, grab.frames / seconds);
  fmt::print("ratio:          {:.3f} (target at most 1.15)\n", grab.ffmpeg_cpu > 0 ? ours_total / grab.ffmpeg_cpu : 0.0);
  // When x11grab cannot keep up it encodes fewer pictures; per picture the
  // two stay comparable.
  if (ours.frames > 0 && grab.frames > 0) {
    fmt::print("per picture:    {:.2f} ms against {:.2f} ms, ratio {:.3f}\n", 1000 * ours_total / ours.frames,
               1000 * grab.ffmpeg_cpu / grab.frames, (ours_total / ours.frames) / (grab.ffmpeg_cpu / grab.frames));
  }
  return 0;
}
