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
#include "core/capture/picture_stream.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/platform/fifo.hpp"

#include <X11/Xlib.h>

using namespace zavo;
namespace fs = std::filesystem;

namespace {

double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// A child that shows a 1920×1080 window and paints it anew every 1/60 s;
// writes the window id into `fd`.
pid_t start_painter(int fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) _exit(1);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  const unsigned long id = w;
  if (write(fd, &id, sizeof id) != sizeof id) _exit(1);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  for (unsigned long n = 0;; ++n) {
    XSetForeground(dpy, gc, (n * 0x010305) & 0xFFFFFF);
    XFillRectangle(dpy, w, gc, 0, 0, 1920, 1080);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
}

struct Run {
  double ffmpeg_cpu = 0;
  double frames = 0;
  double wall = 0;
};

Run run_ffmpeg(std::vector<std::string> input, int seconds, const fs::path& progress) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostats", "-progress",
                                   progress.string()};
  args.insert(args.end(), input.begin(), input.end());
  for (const char* a : {"-t", "", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-f", "null", "-"})
    args.emplace_back(a);
  args[args.size() - 10] = std::to_string(seconds);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ffmpeg_cpu = cpu_of(usage);
  std::ifstream in(progress);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("frame=", 0) == 0) run.frames = std::stod(line.substr(6));
  return run;
}

}  // namespace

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
  const pid_t painter = start_painter(fds[1]);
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
  std::vector<std::string> input = picture_stream_input_options();
  input.insert(input.end(), {"-i", feeder->pipe_path});
  Run ours = run_ffmpeg(input, seconds, dir / "progress-window.txt");
  feeder->stop();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double our_cpu = cpu_of(after) - cpu_of(before);

  // FFmpeg's x11grab of the same rectangle.
  std::string source = display;
  if (source.find('.', source.rfind(':')) == std::string::npos) source += ".0";
  Run grab = run_ffmpeg({"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-video_size", "1920x1080", "-i",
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
