// bench_startup: how long the program takes to start, against the FFmpeg
// probes that its start-up waits for, in the same run.
//
// Each run starts the real `zavo` on the current X display in a fresh home
// of its own (first start: default settings, the FFmpeg on PATH) and reads
// its standard output:
//   first reply  the start to the page's first command answered (the
//                pending UI action it asks for once it is up);
//   page loaded  the start to the web view's "page loaded";
// then ends it with SIGTERM. Beside it, the bare probes of the same FFmpeg
// ("-hide_banner" with "-version", "-encoders", "-devices", "-filters"):
//   in turn      one after another;
//   at once      all four started together;
//   discovery    the program's own search and probes (`discover_tools`).
// Prints every run and the medians. Run it under a loaded machine too: the
// probes' share of the start is what grows with the load.
//
//   bench_startup [runs]     (default: 5; needs DISPLAY and ffmpeg on PATH)
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/base/process.hpp"
#include "core/ffmpeg/tools.hpp"

using namespace zavo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 4> kFlags = {"-version", "-encoders", "-devices", "-filters"};
constexpr auto kStartLimit = 120s;

double median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

double probes_in_turn(const fs::path& ffmpeg) {
  const auto start = std::chrono::steady_clock::now();
  for (auto flag : kFlags) (void)run_probe(ffmpeg, flag);
  return bench::seconds_since(start);
}

double probes_at_once(const fs::path& ffmpeg) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> running;
    for (auto flag : kFlags) running.emplace_back([&ffmpeg, flag] { (void)run_probe(ffmpeg, flag); });
  }
  return bench::seconds_since(start);
}

double discovery() {
  ToolSearch search;
  if (const char* path = std::getenv("PATH")) search.path_env = path;
  search.bin_dir = "/nonexistent";
  const auto start = std::chrono::steady_clock::now();
  (void)discover_tools(search);
  return bench::seconds_since(start);
}

struct Start {
  std::optional<double> first_reply;
  std::optional<double> page_loaded;
};

// One start of the program in a fresh home; its two moments, as far as it
// got within the limit.
Start start_program(const fs::path& home) {
  fs::remove_all(home);
  for (const char* d : {"config", "data", "runtime"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  ChildCommand command{.program = ZAVO_BINARY,
                       .args = {},
                       .working_dir = home,
                       .env = {{"HOME", home.string()},
                               {"XDG_CONFIG_HOME", (home / "config").string()},
                               {"XDG_DATA_HOME", (home / "data").string()},
                               {"XDG_RUNTIME_DIR", (home / "runtime").string()}}};
  const auto start = std::chrono::steady_clock::now();
  auto child = ChildProcess::spawn(command, {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Null});
  Start got;
  if (!child) {
    std::fprintf(stderr, "bench_startup: %s\n", child.error().fmt().c_str());
    return got;
  }
  ChildPipe out = child->take_stdout();
  // SIGTERM once both moments are seen, or at the limit; the output is read
  // to its end, so that the program never waits on a full pipe as it ends.
  std::mutex mutex;
  std::condition_variable_any stop_now;
  std::jthread stopper([&child, &mutex, &stop_now](std::stop_token stop) {
    std::unique_lock lock(mutex);
    stop_now.wait_for(lock, stop, kStartLimit, [] { return false; });
    ::kill(child->pid(), SIGTERM);
  });
  std::string pending;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto n = out.read_some(buffer);
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string_view line(pending.data(), end);
      if (!got.first_reply && line.find("pending UI action taken") != std::string_view::npos)
        got.first_reply = bench::seconds_since(start);
      if (!got.page_loaded && line.find("page loaded") != std::string_view::npos)
        got.page_loaded = bench::seconds_since(start);
    }
    if (got.first_reply && got.page_loaded) stopper.request_stop();
  }
  stopper.request_stop();
  stopper.join();
  (void)child->wait_for(30s);
  return got;
}

std::string seconds(std::optional<double> s) { return s ? fmt::format("{:.3f}", *s) : std::string("-"); }

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(5, 1);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_startup: needs an X display (DISPLAY)\n");
    return 1;
  }
  ToolSearch search;
  if (const char* path = std::getenv("PATH")) search.path_env = path;
  search.bin_dir = "/nonexistent";
  const std::optional<fs::path> ffmpeg = find_ffmpeg(search);
  if (!ffmpeg) {
    std::fprintf(stderr, "bench_startup: needs ffmpeg on PATH\n");
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / fmt::format("zavo-bench-startup-{}", ::getpid());

  std::vector<double> reply, loaded, in_turn, at_once, found;
  std::printf("run  first-reply  page-loaded  probes-in-turn  probes-at-once  discovery   (seconds)\n");
  for (int i = 1; i <= runs; ++i) {
    const Start s = start_program(home);
    const double t = probes_in_turn(*ffmpeg);
    const double o = probes_at_once(*ffmpeg);
    const double d = discovery();
    if (s.first_reply) reply.push_back(*s.first_reply);
    if (s.page_loaded) loaded.push_back(*s.page_loaded);
    in_turn.push_back(t);
    at_once.push_back(o);
    found.push_back(d);
    std::printf("%3d  %11s  %11s  %14.3f  %14.3f  %9.3f\n", i, seconds(s.first_reply).c_str(),
                seconds(s.page_loaded).c_str(), t, o, d);
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  std::printf("median  first reply %.3f s, page loaded %.3f s; probes in turn %.3f s, at once %.3f s, discovery %.3f s\n",
              median(reply), median(loaded), median(in_turn), median(at_once), median(found));
  return 0;
}
