// Whole screen capture cost on Wayland against X11: the CPU seconds per
// second of a Screens capture (this process and its FFmpeg) of a 1920×1080
// monitor at 30 fps with libx264, through the screen-cast portal of a
// headless GNOME desktop of the bench's own (mutter, PipeWire and the
// portals, a grant seeded so that no dialog shows), beside the same capture
// through x11grab on the X display $DISPLAY (1920×1080). On both a window
// covering the screen is painted anew 30 times a second, like a game.
//
//   bench_screen_capture_cost [seconds]     (default: 20)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/capture/wayland/screen_grant.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

#include <X11/Xlib.h>

using namespace zavo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double own_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// A process's CPU seconds from /proc (utime + stime); 0 when gone.
double process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child painting a 1920×1080 override-redirect window anew 30 times a
// second on the X display `display` (with `xauthority` when given).
pid_t start_painter(const std::string& display, const std::string& xauthority) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("DISPLAY", display.c_str(), 1);
  if (!xauthority.empty()) setenv("XAUTHORITY", xauthority.c_str(), 1);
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
    std::this_thread::sleep_for(std::chrono::microseconds(33333));
  }
}

// The capture's CPU per second (this process and FFmpeg) over `seconds`
// with `backend`; negative when it did not start.
double capture_cost(std::shared_ptr<CaptureBackend> backend, bool wayland, const fs::path& dir, int seconds) {
  Settings settings = Settings::defaults();
  settings.library_dir = dir / "library";
  settings.system_audio = false;
  settings.microphone.reset();
  settings.fps = 30;
  settings.encoder = "libx264";
  EngineInputs inputs;
  inputs.data_dir = dir / "data";
  inputs.cache_dir = dir / "cache";
  inputs.events = std::make_shared<test::CollectingEventSink>();
  inputs.settings = settings;
  inputs.library = std::make_shared<test::FakeLibrary>();
  PipelineFacilities facilities;
  facilities.timings.first_video_wait = 60s;
  inputs.pipelines = std::make_shared<FfmpegPipelineStarter>(facilities);
  inputs.backend = std::move(backend);
  inputs.program_dir = dir / "program";
  inputs.wayland_session = wayland;
  std::shared_ptr<Engine> engine = Engine::create(std::move(inputs));
  Result<EngineStatus> started = engine->start_capture();
  if (!started) {
    fmt::print(stderr, "capture did not start: {}\n", started.error().fmt());
    return -1;
  }
  auto pipeline = std::dynamic_pointer_cast<Pipeline>(engine->pipeline());
  std::this_thread::sleep_for(2s);  // past the start
  const pid_t ffmpeg = pipeline->ffmpeg_pid();
  const double own_before = own_cpu();
  const double ffmpeg_before = process_cpu(ffmpeg);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = bench::seconds_since(start);
  const double own = own_cpu() - own_before;
  const double encoder = process_cpu(ffmpeg) - ffmpeg_before;
  (void)engine->stop_capture();
  engine->join_workers();
  fmt::print("  {}: Zavo {:.3f} + FFmpeg {:.3f} = {:.3f} CPU-s per s\n", wayland ? "Wayland (portal)" : "X11 (x11grab)",
             own / wall, encoder / wall, (own + encoder) / wall);
  return (own + encoder) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 2);
  const char* x_display = std::getenv("DISPLAY");
  fmt::print("screen capture, 1920x1080 at 30 fps, libx264, {} s per run\n", seconds);

  double x11 = -1;
  if (x_display != nullptr && *x_display != '\0') {
    test::TempDir dir;
    const pid_t painter = start_painter(x_display, "");
    std::this_thread::sleep_for(1s);
    x11 = capture_cost(std::make_shared<x11::X11Capture>(x_display), false, dir.path(), seconds);
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
  } else {
    fmt::print("  X11: skipped (no $DISPLAY)\n");
  }

  auto stack = test::WaylandStack::start_private({"1920x1080"});
  if (!stack) {
    fmt::print("  Wayland: skipped ({})\n", stack.error().fmt());
    return 0;
  }
  (*stack)->export_to_this_process();
  test::TempDir dir;
  auto token = test::seed_screen_cast_grant(**stack);
  const fs::path grant = dir.path() / "local" / std::string(wayland::kGrantFileName);
  if (!token || !test::write_screen_share_file(grant.parent_path(), *token, {(*stack)->monitors()[0].display_id})) {
    fmt::print(stderr, "no grant could be seeded\n");
    return 1;
  }
  const pid_t painter = start_painter((*stack)->get("DISPLAY"), (*stack)->get("XAUTHORITY"));
  std::this_thread::sleep_for(1s);
  const double portal = capture_cost(
      std::make_shared<wayland::WaylandCapture>(x11::X11Capture::from_environment(), grant), true, dir.path(), seconds);
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  if (portal < 0) return 1;
  if (x11 > 0) fmt::print("  Wayland / X11 = {:.2f}\n", portal / x11);
  return 0;
}
