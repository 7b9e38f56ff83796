/*
 * Supplies a constantly changing window and a measured FFmpeg encode for capture benchmarks. The
 * painter child loops until killed, so its caller must kill and reap it. The encode blocks until
 * FFmpeg exits, taking CPU time from that child's resource usage and the picture count from its
 * progress file.
 */
#include "bench/bench_x11.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <X11/Xlib.h>

namespace zavo::bench {

double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

pid_t start_painter(const PainterOptions& options) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!options.display.empty()) setenv("DISPLAY", options.display.c_str(), 1);
  if (!options.xauthority.empty()) setenv("XAUTHORITY", options.xauthority.c_str(), 1);
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) _exit(1);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attributes);
  XMapWindow(dpy, w);
  if (options.window_fd >= 0) {
    // Waits until the server has handled the mapping, so whoever reads the id can use the window
    // at once.
    XSync(dpy, False);
    const unsigned long id = w;
    if (write(options.window_fd, &id, sizeof id) != sizeof id) _exit(1);
  }
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  for (unsigned long n = 0;; ++n) {
    // Each pass adds 1 to red, 3 to green and 5 to blue, so n = 2 gives 0x02060A; the mask keeps
    // 24 bits.
    XSetForeground(dpy, gc, (n * 0x010305) & 0xFFFFFF);
    XFillRectangle(dpy, w, gc, 0, 0, 1920, 1080);
    XSync(dpy, False);
    // The pause comes on top of the drawing time, so the real rate stays below 1/period.
    std::this_thread::sleep_for(options.period);
  }
}

FfmpegRun run_ffmpeg_encode(const std::vector<std::string>& input, int seconds, const std::filesystem::path& progress) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostats", "-progress",
                                   progress.string()};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                           "yuv420p", "-f", "null", "-"});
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
  FfmpegRun run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ffmpeg_cpu = cpu_of(usage);
  std::ifstream in(progress);
  // FFmpeg appends a block per progress report, so the last frame= line wins, giving the final
  // count.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("frame=", 0) == 0) run.frames = std::stod(line.substr(6));
  return run;
}

}  // namespace zavo::bench
