// Display preview cost: the time of one display preview (as the page's
// capture_preview makes it: the display list, the picture, the JPEG data URL)
// of a 1920×1080 screen at 960 wide, when the screen changed before each call
// and when it did not; against, in the same run, the bare work of one
// changed picture: XShmGetImage of the screen, one 2 × 2 halving and one
// TurboJPEG compression of the halved picture. Targets: changed at most
// 1.3 × the bare work, unchanged at most 0.8 × (no read-back).
//
// Then the memory that previews of a busy screen (noise, so that every JPEG
// is large) keep, the screen changed before each call as while the Capture
// view is open: the allocator's bytes in use and the resident size, before
// and after 3 × calls previews. Target: no growth beyond the allocator's
// slack (a few hundred kB in all, not per call).
//
// Needs an X display of 1920×1080 or larger ($DISPLAY, e.g. Xvfb) with
// MIT-SHM. Paints the root window.
//
//   bench_preview [calls]     (default: 200)
#include <fmt/format.h>
#include <malloc.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/capture/display_preview.hpp"
#include "core/capture/preview_rules.hpp"
#include "core/capture/x11/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace zavo;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void paint(::Display* dpy, unsigned long pixel) {
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), pixel);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XSync(dpy, False);
}

// The allocator's bytes in use, mapped blocks included.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The process's resident size in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A pixmap of the root's size and depth filled with noise.
Pixmap noise_pixmap(::Display* dpy, std::uint32_t width, std::uint32_t height, unsigned seed) {
  const int screen = DefaultScreen(dpy);
  const auto depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
  const Pixmap pixmap = XCreatePixmap(dpy, DefaultRootWindow(dpy), width, height, depth);
  auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < std::size_t{width} * height * 4; ++i) data[i] = static_cast<char>(random());
  XImage* image =
      XCreateImage(dpy, DefaultVisual(dpy, screen), depth, ZPixmap, 0, data, width, height, 32, static_cast<int>(width) * 4);
  GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XFreeGC(dpy, gc);
  XDestroyImage(image);  // frees `data`
  return pixmap;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int calls = argc > 1 ? std::atoi(argv[1]) : bench::sized(200, 6);
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    fmt::print(stderr, "bench_preview needs $DISPLAY\n");
    return 1;
  }
  ::Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr || !XShmQueryExtension(dpy)) {
    fmt::print(stderr, "cannot open {} with MIT-SHM\n", name);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  constexpr std::uint32_t kAsked = 960;

  x11::X11Capture backend(name);
  auto displays = backend.displays();
  if (!displays || displays->empty()) {
    fmt::print(stderr, "no display listed\n");
    return 1;
  }
  const auto none = [] { return std::optional<std::string>(); };
  // Warm up: the kept screen is made by the first call.
  paint(dpy, 0x204060);
  if (auto first = display_preview(backend, std::nullopt, none, kAsked); !first) {
    fmt::print(stderr, "preview failed: {}\n", first.error().fmt());
    return 1;
  }

  // The bare work on a shared-memory image of the same screen.
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                  ZPixmap, nullptr, &segment, kWidth, kHeight);
  segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  XShmAttach(dpy, &segment);
  XSync(dpy, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);
  tjhandle compressor = tjInitCompress();
  std::vector<std::uint8_t> half;

  // The three are measured in turn within each round, so that the load of
  // the machine weighs on all alike. Repaints of the whole screen come
  // before the changed calls and are not timed.
  std::vector<double> bare_ms;
  std::vector<double> changed_ms;
  std::vector<double> unchanged_ms;
  std::vector<double> list_ms;
  std::vector<double> read_ms;
  std::vector<double> halve_ms;
  std::vector<double> compress_ms;
  std::size_t url_bytes = 0;
  std::uint32_t width = 0;
  for (int i = 0; i < calls; ++i) {
    paint(dpy, 0x406080 + static_cast<unsigned long>(i % 64));
    auto start = clock_type::now();
    XShmGetImage(dpy, DefaultRootWindow(dpy), image, 0, 0, AllPlanes);
    read_ms.push_back(ms_since(start));
    const auto halving = clock_type::now();
    const PixelView view = halve_pixels(PixelView{reinterpret_cast<const std::uint8_t*>(image->data), kWidth, kHeight,
                                                  static_cast<std::size_t>(image->bytes_per_line)},
                                        half);
    halve_ms.push_back(ms_since(halving));
    const auto compressing = clock_type::now();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(compressor, half.data(), static_cast<int>(view.width), 0, static_cast<int>(view.height), TJPF_BGRX,
                &jpeg, &size, TJSAMP_444, 70, 0);
    tjFree(jpeg);
    compress_ms.push_back(ms_since(compressing));
    bare_ms.push_back(ms_since(start));

    paint(dpy, 0x80a0c0 + static_cast<unsigned long>(i % 64));
    start = clock_type::now();
    auto changed = display_preview(backend, std::nullopt, none, kAsked);
    changed_ms.push_back(ms_since(start));
    if (!changed) return 1;
    url_bytes = changed->data_url.size();
    width = changed->width;

    start = clock_type::now();
    auto unchanged = display_preview(backend, std::nullopt, none, kAsked);
    unchanged_ms.push_back(ms_since(start));
    if (!unchanged) return 1;

    start = clock_type::now();
    if (!backend.displays()) return 1;
    list_ms.push_back(ms_since(start));
  }
  tjDestroy(compressor);

  // Memory of busy previews: the root shows one of two noise pictures in turn.
  std::size_t busy_url_bytes = 0;
  const Pixmap busy[2] = {noise_pixmap(dpy, kWidth, kHeight, 1), noise_pixmap(dpy, kWidth, kHeight, 2)};
  auto busy_preview = [&](int i) {
    XSetWindowBackgroundPixmap(dpy, DefaultRootWindow(dpy), busy[i % 2]);
    XClearWindow(dpy, DefaultRootWindow(dpy));
    XSync(dpy, False);
    auto image = display_preview(backend, std::nullopt, none, kAsked);
    if (image) busy_url_bytes = image->data_url.size();
    return image.has_value();
  };
  for (int i = 0; i < 10; ++i) {
    if (!busy_preview(i)) return 1;
  }
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();
  const int memory_calls = calls * 3;
  for (int i = 0; i < memory_calls; ++i) {
    if (!busy_preview(i)) return 1;
  }
  const auto heap_growth = static_cast<double>(heap_in_use()) - static_cast<double>(heap_before);
  const auto resident_growth = static_cast<double>(resident_bytes()) - static_cast<double>(resident_before);
  XSetWindowBackground(dpy, DefaultRootWindow(dpy), 0x204060);
  XClearWindow(dpy, DefaultRootWindow(dpy));
  XFreePixmap(dpy, busy[0]);
  XFreePixmap(dpy, busy[1]);

  XShmDetach(dpy, &segment);
  XSync(dpy, False);
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(segment.shmaddr);
  XCloseDisplay(dpy);

  const double bare = median(bare_ms);
  const double changed = median(changed_ms);
  const double unchanged = median(unchanged_ms);
  fmt::print("display preview of {}×{} at {} wide ({} wide, data URL {} bytes); medians of {} calls each\n", kWidth,
             kHeight, kAsked, width, url_bytes, calls);
  fmt::print("  bare work (XShmGetImage + halving + TurboJPEG): {:.3f} ms ({:.3f} + {:.3f} + {:.3f})\n", bare,
             median(read_ms), median(halve_ms), median(compress_ms));
  fmt::print("  preview, screen changed:   {:.3f} ms  = {:.2f} × the bare work (target ≤ 1.30)\n", changed,
             changed / bare);
  fmt::print("  preview, screen unchanged: {:.3f} ms  = {:.2f} × the bare work (target ≤ 0.80)\n", unchanged,
             unchanged / bare);
  fmt::print("  of which the display list alone (a connection and RandR): {:.3f} ms\n", median(list_ms));
  fmt::print("memory over {} previews of a busy screen (data URL {} bytes each)\n", memory_calls,
             busy_url_bytes);
  fmt::print("  allocator in use: {:+.0f} kB ({:+.0f} bytes a call)\n", heap_growth / 1024, heap_growth / memory_calls);
  fmt::print("  resident:         {:+.0f} kB ({:+.0f} bytes a call)\n", resident_growth / 1024,
             resident_growth / memory_calls);
  return 0;
}
