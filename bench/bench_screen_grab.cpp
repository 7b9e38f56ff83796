// Screen grab cost: the CPU seconds of grabbing a 1920×1080 display at 30 and
// 60 fps through the program's own grab (this process, its FIFO writer and
// the FFmpeg that reads the FIFO), beside FFmpeg's own x11grab of the same
// rectangle with the same encoder, in the same run; also the pictures FFmpeg
// got per second and the CPU per picture. Figures only, no targets.
//
// Needs an X display with MIT-SHM ($DISPLAY, 1920×1080 or larger). The screen
// is painted anew at 60 fps by a child process, like a game.
//
//   bench_screen_grab [--short] [seconds]     (default: 20 for each run; short:
//   2 s of 320×180)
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
#include "core/capture/x11/screen_grab.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/platform/fifo.hpp"

#include <X11/Xlib.h>

using namespace zavo;
namespace fs = std::filesystem;

namespace {

double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// A child that covers 1920×1080 of the screen (or what it has of that) and
// paints it anew every 1/60 s.
pid_t start_painter() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) _exit(1);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(dpy, w);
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
};

Run run_ffmpeg(std::vector<std::string> input, int seconds, const fs::path& progress) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostats", "-progress",
                                   progress.string()};
  args.insert(args.end(), input.begin(), input.end());
  for (const std::string a : {std::string("-t"), std::to_string(seconds), std::string("-c:v"), std::string("libx264"),
                              std::string("-preset"), std::string("veryfast"), std::string("-pix_fmt"),
                              std::string("yuv420p"), std::string("-f"), std::string("null"), std::string("-")})
    args.push_back(a);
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
  run.ffmpeg_cpu = cpu_of(usage);
  std::ifstream in(progress);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("frame=", 0) == 0) run.frames = std::stod(line.substr(6));
  return run;
}

void print(const char* what, double cpu, double frames, int seconds, const std::string& detail = "") {
  fmt::print("{:<22} {:6.2f} CPU s ({:5.1f} % of a core){}, {:6.2f} pictures/s, {:.2f} ms per picture\n", what, cpu,
             100.0 * cpu / seconds, detail, frames / seconds, frames > 0 ? 1000.0 * cpu / frames : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 2);
  const std::uint32_t width = bench::sized(1920u, 320u);
  const std::uint32_t height = bench::sized(1080u, 180u);
  const std::string size = fmt::format("{}x{}", width, height);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    fmt::print(stderr, "needs $DISPLAY\n");
    return 1;
  }
  const pid_t painter = start_painter();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-screen-grab-{}", getpid());
  fs::create_directories(dir);
  auto folder = platform::PipeFolder::create(dir / "pipes");
  if (!folder) return 1;

  fmt::print("{}×{}, libx264 veryfast, {} s each\n", width, height, seconds);
  int position = 0;
  for (const std::uint32_t fps : {30u, 60u}) {
    auto pipe = platform::create_pipe(*folder, platform::video_pipe_name("bench", position++));
    if (!pipe) return 1;
    const std::string path = pipe->path();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto feeder = x11::start_screen_grab(display, x11::GrabArea{0, 0, width, height, fps}, std::move(*pipe));
    if (!feeder) {
      fmt::print(stderr, "the grab failed: {}\n", feeder.error().fmt());
      kill(painter, SIGKILL);
      return 1;
    }
    std::vector<std::string> input = picture_stream_input_options();
    input.insert(input.end(), {"-i", path});
    const Run ours = run_ffmpeg(input, seconds, dir / "progress-grab.txt");
    feeder->stop();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double zavo_cpu = cpu_of(after) - cpu_of(before);

    const Run bare = run_ffmpeg({"-f", "x11grab", "-framerate", std::to_string(fps), "-draw_mouse", "1",
                                 "-video_size", size, "-i", x11::x11grab_source(display, 0, 0)},
                                seconds, dir / "progress-x11grab.txt");

    fmt::print("{} fps\n", fps);
    print("  our grab + FFmpeg", zavo_cpu + ours.ffmpeg_cpu, ours.frames, seconds,
          fmt::format(" = Zavo {:.2f} + FFmpeg {:.2f}", zavo_cpu, ours.ffmpeg_cpu));
    print("  bare x11grab", bare.ffmpeg_cpu, bare.frames, seconds);
    if (bare.ffmpeg_cpu > 0) fmt::print("  ratio {:.3f}\n", (zavo_cpu + ours.ffmpeg_cpu) / bare.ffmpeg_cpu);
  }

  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
