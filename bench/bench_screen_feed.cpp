// Screen feed cost: the CPU seconds per second of feeding a shared screen's
// pictures into a video FIFO at 1920×1080, 30 and 60 fps, as the Wayland
// route does (a new picture in a buffer every frame period, handed to the
// paced writer, which lends its pages to the FIFO), against the floor of
// copying the same bytes once (memcpy of every picture). Target:
// within 2 × the floor. FFmpeg's side is a reader that throws the bytes away
// (`cat` into /dev/null), so only the program's own work is counted.
//
// A desktop's memfd buffers are read where they are mapped (the feed above);
// a buffer in the stream's own memory is copied out first, into the
// producer's picture buffers, and that copy is handed on: the second line of
// each rate ("copied first") is that route, and what copying every picture
// would cost.
//
//   bench_screen_feed [seconds]     (default: 10)
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.hpp"
#include "core/capture/paced_fifo_writer.hpp"
#include "core/platform/fifo.hpp"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

// A few picture buffers, as a stream's: each frame period the next one gets
// a new picture (one byte changed per row, as a compositor's write would
// touch the pages) and is handed on.
struct Buffers {
  std::vector<std::shared_ptr<std::vector<std::byte>>> all;
  Buffers() {
    for (int i = 0; i < 4; ++i) all.push_back(std::make_shared<std::vector<std::byte>>(kBytes, std::byte{0x40}));
  }
};

// The feeder's CPU per second at `fps` for `seconds`; with `copied_first`,
// each picture is copied out of its buffer before it is handed on.
double feed_cost(const fs::path& folder, std::uint32_t fps, int seconds, bool copied_first) {
  auto pipes = platform::PipeFolder::create(folder / fmt::format("pipes-{}-{}", fps, copied_first ? "copied" : "mapped"));
  if (!pipes) {
    fmt::print(stderr, "no pipe folder: {}\n", pipes.error().fmt());
    std::exit(1);
  }
  auto pipe = platform::create_pipe(*pipes, platform::video_pipe_name("bench", 0));
  if (!pipe) std::exit(1);
  const std::string path = pipe->path();
  const pid_t reader = fork();
  if (reader == 0) {
    execlp("sh", "sh", "-c", fmt::format("exec cat '{}' > /dev/null", path).c_str(), nullptr);
    _exit(127);
  }
  PacedFifoWriter writer;
  if (!writer.start(std::move(*pipe), PacedFormat{.width = kWidth, .height = kHeight, .fps = fps})) std::exit(1);
  Buffers buffers;
  PictureBuffers copies;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  const double cpu_before = process_cpu();
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (std::uint64_t n = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++n) {
    std::shared_ptr<std::vector<std::byte>> buffer = buffers.all[n % buffers.all.size()];
    for (std::uint32_t y = 0; y < kHeight; y += 64) (*buffer)[std::size_t{y} * kWidth * 4] = std::byte(n);
    if (copied_first) {
      std::shared_ptr<std::vector<std::byte>> copy = copies.take(kBytes);
      std::memcpy(copy->data(), buffer->data(), kBytes);
      buffer = std::move(copy);
    }
    writer.set_picture(PacedPicture{.owner = buffer,
                                    .pixels = buffer->data(),
                                    .width = kWidth,
                                    .height = kHeight,
                                    .stride = std::size_t{kWidth} * 4,
                                    .order = PixelOrder::bgrx});
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double wall = bench::seconds_since(start);
  const double cpu = process_cpu() - cpu_before;
  const std::uint64_t written = writer.written();
  writer.stop();
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
  fmt::print("  feeder {} fps{}: {:.3f} CPU-s per s ({} pictures in {:.1f} s)\n", fps,
             copied_first ? " (copied first)" : "", cpu / wall, written, wall);
  return cpu / wall;
}

// The floor: one memcpy of every picture at `fps` for `seconds`.
double copy_floor(std::uint32_t fps, int seconds) {
  Buffers buffers;
  std::vector<std::byte> target(kBytes);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
  const double cpu_before = process_cpu();
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (std::uint64_t n = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++n) {
    auto& buffer = buffers.all[n % buffers.all.size()];
    for (std::uint32_t y = 0; y < kHeight; y += 64) (*buffer)[std::size_t{y} * kWidth * 4] = std::byte(n);
    std::memcpy(target.data(), buffer->data(), kBytes);
    asm volatile("" : : "r"(target.data()) : "memory");
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double wall = bench::seconds_since(start);
  const double cpu = process_cpu() - cpu_before;
  fmt::print("  floor  {} fps: {:.3f} CPU-s per s (one copy of each picture)\n", fps, cpu / wall);
  return cpu / wall;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_short(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : bench::sized(10, 2);
  signal(SIGPIPE, SIG_IGN);
  char folder_template[] = "/tmp/bench-screen-feed-XXXXXX";
  const char* made = mkdtemp(folder_template);
  if (made == nullptr) return 1;
  const fs::path folder = made;
  fmt::print("screen feed, 1920x1080 BGRx, {} s per run\n", seconds);
  for (std::uint32_t fps : {30u, 60u}) {
    const double feed = feed_cost(folder, fps, seconds, false);
    const double copied = feed_cost(folder, fps, seconds, true);
    const double floor = copy_floor(fps, seconds);
    fmt::print("  {} fps: feeder / floor = {:.2f} (target <= 2); copied first / floor = {:.2f}\n", fps,
               floor > 0 ? feed / floor : 0.0, floor > 0 ? copied / floor : 0.0);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
