// Long-run memory of the real program: the built `zavo` (the desktop program
// with its page, not the headless driver: the Capture view on screen asks a
// display preview at 960 wide every second by itself, through the same
// web-view bridge a user's page uses, and the process measured is the one a
// user runs) on an X display of its own whose screen is busy (noise of a
// changing extent, so that the JPEG sizes of the previews vary as a game's
// would), capture starting on launch with the replay buffer in memory and
// system sound from a private PulseAudio daemon playing a tone, and a clip
// saved every minute with the save hotkey.
//
// Every 30 s it prints the program's resident size (VmRSS, and of it the
// anonymous part), the bytes of the replay buffer it holds (asked of its
// segment store, as a save reads them) and the resident size beyond them,
// its threads and open descriptors, the clips saved so far, the size of the
// library index and the resident size of the page's web process; at the end,
// the growth of each from the first sample taken after the buffer had
// filled, with its slope. The buffer's bytes follow the picture (a busier
// second makes a larger segment); the rest is the program's own memory. It
// asserts nothing.
//
//   bench_longrun [minutes] [--short] [--display N] [--fps N] [--height N] [--buffer S] [--program PATH]
//
// minutes: how long capture runs (default 30); --display: the X display
// number to start Xvfb on (default: the first free from 100); --fps and
// --height: the capture's frame rate and line cap (default 30 and 720; 0 for
// no cap); --buffer: the buffer length in seconds (default 60); --program:
// another build of `zavo` (default: this build's). The clips are
// 30 s long. Needs Xvfb, pulseaudio and FFmpeg (with its "pulse" output) on
// PATH. The program's PID is printed at start, so that a tool (heaptrack -p)
// can be attached to it.
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/process.hpp"
#include "core/settings/app_settings.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/pulse_server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace zavo;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// A short run (`--short`: 45 s with a 10 s buffer) saves 5 s clips every
// 10 s and samples every 5 s.
std::uint32_t kClipSeconds = 30;
std::chrono::seconds kSamplePeriod = 30s;
std::chrono::seconds kSavePeriod = 60s;

struct Options {
  double minutes = 30;
  std::optional<int> display;
  std::uint32_t fps = 30;
  std::uint32_t height = 720;
  std::uint32_t buffer = 60;
  std::string program = ZAVO_BINARY;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<long> {
      if (i + 1 >= argc) return std::nullopt;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || v < 0) return std::nullopt;
      return v;
    };
    std::optional<long> v;
    if (arg == "--short") {
      o.minutes = 0.75;
      o.buffer = 10;
      kClipSeconds = 5;
      kSamplePeriod = 5s;
      kSavePeriod = 10s;
    } else if (arg == "--program" && i + 1 < argc) {
      o.program = argv[++i];
    } else if (arg == "--display" && (v = value())) {
      o.display = static_cast<int>(*v);
    } else if (arg == "--fps" && (v = value()) && *v > 0) {
      o.fps = static_cast<std::uint32_t>(*v);
    } else if (arg == "--height" && (v = value())) {
      o.height = static_cast<std::uint32_t>(*v);
    } else if (arg == "--buffer" && (v = value()) && *v > 0) {
      o.buffer = static_cast<std::uint32_t>(*v);
    } else if (!arg.starts_with("--") && std::atof(arg.c_str()) > 0) {
      o.minutes = std::atof(arg.c_str());
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// SIGTERM, so that the child cleans up (Xvfb removes its lock), then SIGKILL
// after 30 s.
void terminate(ChildProcess& child) {
  if (auto ended = child.try_wait(); ended && *ended) return;
  ::kill(child.pid(), SIGTERM);
  if (auto done = child.wait_for(std::chrono::seconds(30)); !done || !*done) child.kill();
}

// Ends a child when it goes out of scope.
struct Terminated {
  ChildProcess& child;
  ~Terminated() { terminate(child); }
};

bool display_free(int n) {
  return !fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) && !fs::exists(fmt::format("/tmp/.X{}-lock", n));
}

// Polls `done` every 100 ms for up to `limit`.
template <class F>
bool wait_for(F done, std::chrono::seconds limit) {
  const auto end = clock_type::now() + limit;
  while (clock_type::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The busy screen: the root window shows, ten times a second, one of eight
// pictures whose noise covers from none to all of the screen (over a smooth
// gradient). Runs on a connection of its own.
class BusyScreen {
 public:
  explicit BusyScreen(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~BusyScreen() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    ::Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return;
    const int screen = DefaultScreen(dpy);
    const Window root = DefaultRootWindow(dpy);
    const auto depth = static_cast<unsigned>(DefaultDepth(dpy, screen));
    std::mt19937 random(7);
    std::vector<Pixmap> pictures;
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t noisy_rows = kHeight * static_cast<std::uint32_t>(k) / 7;
      auto* data = static_cast<char*>(std::malloc(std::size_t{kWidth} * kHeight * 4));
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          char* p = data + (std::size_t{y} * kWidth + x) * 4;
          if (y < noisy_rows) {
            const auto r = random();
            p[0] = static_cast<char>(r);
            p[1] = static_cast<char>(r >> 8);
            p[2] = static_cast<char>(r >> 16);
          } else {
            p[0] = static_cast<char>(x * 255 / kWidth);
            p[1] = static_cast<char>(y * 255 / kHeight);
            p[2] = static_cast<char>(40 * k);
          }
          p[3] = 0;
        }
      }
      const Pixmap pixmap = XCreatePixmap(dpy, root, kWidth, kHeight, depth);
      XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), depth, ZPixmap, 0, data, kWidth, kHeight, 32,
                                   static_cast<int>(kWidth) * 4);
      GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
      XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
      XFreeGC(dpy, gc);
      XDestroyImage(image);  // frees `data`
      pictures.push_back(pixmap);
    }
    // A fixed order, so that every second of video costs about the same
    // (the buffer's size stays steady) while each preview, a second apart,
    // meets another picture.
    const int order[] = {3, 7, 0, 5, 2, 6, 1, 4};
    for (std::size_t tick = 0; !stop_; ++tick) {
      XSetWindowBackgroundPixmap(dpy, root, pictures[static_cast<std::size_t>(order[tick % 8])]);
      XClearWindow(dpy, root);
      XSync(dpy, False);
      std::this_thread::sleep_for(100ms);
    }
    XSetWindowBackground(dpy, root, BlackPixel(dpy, screen));
    XClearWindow(dpy, root);
    for (Pixmap p : pictures) XFreePixmap(dpy, p);
    XCloseDisplay(dpy);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Alt+Shift+F9, the default save-clip hotkey, through XTest.
bool press_save_hotkey(::Display* dpy) {
  const KeyCode keys[] = {XKeysymToKeycode(dpy, XK_Alt_L), XKeysymToKeycode(dpy, XK_Shift_L),
                          XKeysymToKeycode(dpy, XK_F9)};
  for (KeyCode k : keys)
    if (k == 0) return false;
  for (KeyCode k : keys) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
  for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(dpy, keys[i], False, CurrentTime);
  XSync(dpy, False);
  return true;
}

// A field of /proc/<pid>/status in kB ("VmRSS"), or the thread count.
std::optional<long> status_field(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return std::nullopt;
}

long open_descriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

struct Child {
  pid_t pid;
  std::string name;  // the command name, at most 15 bytes
};

std::vector<Child> children_of(pid_t parent) {
  std::vector<Child> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    if (static_cast<pid_t>(std::atol(text.c_str() + close + 4)) != parent) continue;
    out.push_back({static_cast<pid_t>(std::atol(name.c_str())), text.substr(open + 1, close - open - 1)});
  }
  return out;
}

// The resident kB of the program's children whose name begins with `prefix`.
long children_resident(pid_t parent, std::string_view prefix) {
  long total = 0;
  for (const Child& c : children_of(parent))
    if (c.name.starts_with(prefix)) total += status_field(c.pid, "VmRSS").value_or(0);
  return total;
}

// The bytes of the replay buffer that the program holds: the segments that
// its in-memory store serves, asked for with HEAD (as FFmpeg reads them for
// a save) from the newest down. The store's port and token stand in the
// capture FFmpeg's command line; the store answers its own user.
class BufferProbe {
 public:
  // kB held; none while no store can be asked. A connection that the store
  // has closed meanwhile (it ends idle ones) is made again once.
  std::optional<long> held_kb(pid_t program) {
    for (int attempt = 0; attempt < 2; ++attempt)
      if (auto kb = ask(program)) return kb;
    return std::nullopt;
  }

 private:
  std::optional<long> ask(pid_t program) {
    if (!connect_store(program)) return std::nullopt;
    auto size = [&](std::uint64_t index) -> std::optional<std::uint64_t> {
      auto got = head(fmt::format("seg_{:08}.ts", index));
      if (!got) fd_.reset();
      return got.value_or(std::nullopt);
    };
    if (!size(newest_)) return fd_ ? std::optional<long>(0) : std::nullopt;
    while (size(newest_ + 1)) ++newest_;
    std::uint64_t total = 0;
    for (std::uint64_t i = newest_ + 1; i-- > 0;) {
      auto bytes = size(i);
      if (!bytes) break;
      total += *bytes;
    }
    if (!fd_) return std::nullopt;
    return static_cast<long>(total / 1024);
  }

  struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
  };

  bool connect_store(pid_t program) {
    if (fd_) return true;
    for (const Child& c : children_of(program)) {
      if (c.name != "ffmpeg") continue;
      std::ifstream in(fmt::format("/proc/{}/cmdline", c.pid), std::ios::binary);
      std::string arg;
      std::string last;
      while (std::getline(in, arg, '\0')) last = arg;
      constexpr std::string_view kHost = "http://127.0.0.1:";
      if (!last.starts_with(kHost) || !last.ends_with("/seg_%08d.ts")) continue;
      const std::string rest = last.substr(kHost.size());
      const auto slash = rest.find('/');
      const auto port = static_cast<std::uint16_t>(std::atoi(rest.substr(0, slash).c_str()));
      token_ = rest.substr(slash + 1, rest.rfind('/') - slash - 1);
      fd_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      if (::connect(fd_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd_.reset();
      return static_cast<bool>(fd_);
    }
    return false;
  }

  // The segment's size, none when the store has no such segment; an error
  // when the connection failed.
  std::expected<std::optional<std::uint64_t>, bool> head(const std::string& name) {
    const std::string request = fmt::format("HEAD /{}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", token_, name);
    if (::send(fd_.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::unexpected(false);
    std::string reply;
    char buf[1024];
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_.fd, buf, sizeof buf, 0);
      if (n <= 0) return std::unexpected(false);
      reply.append(buf, static_cast<std::size_t>(n));
    }
    if (!reply.starts_with("HTTP/1.1 200")) return std::optional<std::uint64_t>();
    const auto at = reply.find("Content-Length: ");
    if (at == std::string::npos) return std::unexpected(false);
    return std::optional<std::uint64_t>(std::strtoull(reply.c_str() + at + 16, nullptr, 10));
  }

  Fd fd_;
  std::string token_;
  std::uint64_t newest_ = 0;
};

std::size_t count_clips(const fs::path& library) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(library / "clips", ec))
    if (e.path().extension() == ".mp4") ++n;
  return n;
}

bool capture_running(const fs::path& local) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(local / "sessions", ec))
    if (e.path().filename().string().starts_with("session-")) return true;
  return false;
}

struct Sample {
  double minutes = 0;  // since capture began
  long rss = 0;        // kB
  long anon = 0;       // kB
  long threads = 0;
  long fds = 0;
  std::size_t clips = 0;
  std::uintmax_t index_bytes = 0;
  long web = 0;  // kB
  long buffer = 0;  // kB of segments held
  long own = 0;     // kB: rss less buffer
};

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

// The least-squares slope of `value` over minutes.
template <class F>
double slope(const std::vector<Sample>& samples, F value) {
  if (samples.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    const double y = value(s);
    sx += s.minutes;
    sy += y;
    sxx += s.minutes * s.minutes;
    sxy += s.minutes * y;
  }
  const double n = static_cast<double>(samples.size());
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: bench_longrun [minutes] [--short] [--display N] [--fps N] [--height N] [--buffer S] [--program PATH]\n");
    return 2;
  }
  const Options& o = *options;

  // An X display of our own.
  int number = o.display.value_or(100);
  if (!o.display)
    while (!display_free(number)) ++number;
  if (!display_free(number)) {
    fmt::print(stderr, "display :{} is in use\n", number);
    return 1;
  }
  const std::string display = fmt::format(":{}", number);
  auto xvfb = ChildProcess::spawn(
      {"Xvfb", {display, "-noreset", "-s", "0", "-screen", "0", fmt::format("{}x{}x24", kWidth, kHeight), "-nolisten",
                "tcp"}});
  if (!xvfb) {
    fmt::print(stderr, "Xvfb could not start: {}\n", xvfb.error().fmt());
    return 1;
  }
  Terminated xvfb_ends{*xvfb};
  ::Display* keys = nullptr;
  wait_for([&] { return (keys = XOpenDisplay(display.c_str())) != nullptr; }, 30s);
  if (keys == nullptr) {
    fmt::print(stderr, "Xvfb on {} does not answer\n", display);
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);

  // System sound: a private daemon with a tone playing into its sink.
  std::string why;
  auto pulse = test::PulseServer::start(&why);
  if (!pulse) {
    fmt::print(stderr, "{}\n", why);
    return 1;
  }
  auto tone = ChildProcess::spawn({"ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                              "sine=frequency=440:sample_rate=48000", "-ac", "2", "-f", "pulse",
                                              "-device", "zavo_null", "bench tone"}});
  if (!tone) fmt::print(stderr, "no tone plays ({}); the sound track is silence\n", tone.error().fmt());
  std::optional<Terminated> tone_ends;
  if (tone) tone_ends.emplace(*tone);

  // The program's folders and settings: capture on launch, buffer in memory.
  test::ProgramHome home;
  Settings settings = Settings::defaults();
  settings.library_dir = home.library();
  settings.buffer_storage = BufferStorage::Memory;
  settings.buffer_seconds = o.buffer;
  settings.clip_seconds = kClipSeconds;
  settings.fps = o.fps;
  settings.max_height = o.height == 0 ? std::nullopt : std::optional<std::uint32_t>(o.height);
  settings.system_audio = true;
  AppSettings app = AppSettings::defaults();
  app.start_capture_on_launch = true;
  if (auto saved = save_settings(home.config(), settings); !saved) {
    fmt::print(stderr, "settings: {}\n", saved.error().fmt());
    return 1;
  }
  if (auto saved = save_app_settings(app, home.config() / "app-settings.json"); !saved) {
    fmt::print(stderr, "desktop settings: {}\n", saved.error().fmt());
    return 1;
  }

  BusyScreen busy(display);
  auto env = home.env();
  env.emplace_back("DISPLAY", display);
  auto program = ChildProcess::spawn({o.program, {}, {}, env});
  if (!program) {
    fmt::print(stderr, "zavo could not start: {}\n", program.error().fmt());
    return 1;
  }
  const pid_t pid = program->pid();
  Terminated program_ends{*program};  // the program quits on SIGTERM
  fmt::print("{} (PID {}) on {} {}×{}, busy screen; capture {} fps, {}, buffer {} s in memory, system sound; "
             "a {} s clip saved every minute; {} minutes\n",
             o.program, pid, display, kWidth, kHeight, o.fps, o.height == 0 ? "full height" : fmt::format("at most {} lines", o.height),
             o.buffer, kClipSeconds, o.minutes);
  std::fflush(stdout);

  if (!wait_for([&] { return capture_running(home.local()); }, 120s)) {
    fmt::print(stderr, "capture did not start within 120 s; the program's log:\n{}\n", home.log());
    return 1;
  }
  const auto began = clock_type::now();
  const auto end = began + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.minutes * 60));
  // The buffer is full, and trimmed by age, from its length on (a few
  // seconds of slack are kept); the first sample after that half-minute
  // more is the base of the growth.
  const auto filled = began + std::chrono::seconds(o.buffer) + kSamplePeriod;

  // "buffer": the segments the program holds (their size follows the
  // picture); "beyond": the resident size less the buffer, the program's
  // own memory.
  fmt::print("{:>6} {:>8} {:>8} {:>8} {:>8} {:>7} {:>5} {:>5} {:>8} {:>8}\n", "min", "RSS MiB", "anon", "buffer",
             "beyond", "threads", "fds", "clips", "index B", "web MiB");
  BufferProbe probe;
  std::vector<Sample> samples;
  std::vector<Sample> after_fill;
  auto next_sample = began;
  // Saves fall between samples, so that no sample meets one running.
  auto next_save = began + kSavePeriod + kSamplePeriod / 2;
  int presses = 0;
  while (true) {
    const auto now = clock_type::now();
    if (auto ended = program->try_wait(); !ended || *ended) {
      fmt::print(stderr, "zavo ended early; its log:\n{}\n", home.log());
      return 1;
    }
    if (now >= next_save && now < end) {
      if (press_save_hotkey(keys)) ++presses;
      next_save += kSavePeriod;
    }
    if (now >= next_sample) {
      Sample s;
      s.minutes = std::chrono::duration<double>(now - began).count() / 60;
      s.rss = status_field(pid, "VmRSS").value_or(0);
      s.anon = status_field(pid, "RssAnon").value_or(0);
      s.threads = status_field(pid, "Threads").value_or(0);
      s.fds = open_descriptors(pid);
      s.clips = count_clips(home.library());
      std::error_code ec;
      s.index_bytes = fs::file_size(home.library() / "library.json", ec);
      if (ec) s.index_bytes = 0;
      s.web = children_resident(pid, "WebKitWebProces");
      s.buffer = probe.held_kb(pid).value_or(0);
      s.own = s.rss - s.buffer;
      fmt::print("{:6.1f} {:8.1f} {:8.1f} {:8.1f} {:8.1f} {:7} {:5} {:5} {:8} {:8.1f}\n", s.minutes, mib(s.rss),
                 mib(s.anon), mib(s.buffer), mib(s.own), s.threads, s.fds, s.clips, s.index_bytes, mib(s.web));
      std::fflush(stdout);
      samples.push_back(s);
      if (now >= filled) after_fill.push_back(s);
      next_sample += kSamplePeriod;
      if (now >= end) break;
    }
    std::this_thread::sleep_until(std::min({next_sample, next_save}));
  }

  terminate(*program);
  XCloseDisplay(keys);

  fmt::print("save hotkey pressed {} times, {} clips saved\n", presses, samples.back().clips);
  if (presses > 0 && samples.back().clips == 0) {
    fmt::print(stderr, "no save hotkey press saved a clip; the program's log:\n{}\n", home.log());
    return 1;
  }
  if (after_fill.size() >= 2) {
    const Sample& a = after_fill.front();
    const Sample& b = after_fill.back();
    auto report = [&](std::string_view what, long Sample::*field) {
      auto lo = std::min_element(after_fill.begin(), after_fill.end(), [&](auto& x, auto& y) { return x.*field < y.*field; });
      auto hi = std::max_element(after_fill.begin(), after_fill.end(), [&](auto& x, auto& y) { return x.*field < y.*field; });
      fmt::print("  {:<22} {:6.1f} → {:6.1f} MiB: {:+5.1f} MiB (lowest {:.1f}, highest {:.1f}; slope {:+.2f} MiB a minute)\n",
                 what, mib(a.*field), mib(b.*field), mib(b.*field - a.*field), mib((*lo).*field), mib((*hi).*field),
                 slope(after_fill, [&](const Sample& s) { return mib(s.*field); }));
    };
    fmt::print("after the buffer filled ({:.1f} → {:.1f} min):\n", a.minutes, b.minutes);
    report("RSS", &Sample::rss);
    report("of it anonymous", &Sample::anon);
    report("of it the buffer", &Sample::buffer);
    report("RSS beyond the buffer", &Sample::own);
    fmt::print("  threads {} → {}, descriptors {} → {}\n", a.threads, b.threads, a.fds, b.fds);
    fmt::print("  library: {} → {} clips, index {} → {} bytes (grows with the clips by design)\n", a.clips, b.clips,
               a.index_bytes, b.index_bytes);
    fmt::print("  web process {:.1f} → {:.1f} MiB\n", mib(a.web), mib(b.web));
  } else {
    fmt::print("the run was too short for two samples after the buffer filled\n");
  }
  return 0;
}
