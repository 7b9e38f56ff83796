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
// A window's stream (a Wayland program's window) is monitor-sized, 1920×1080
// BGRx, with the window's rectangle (700×500 at the top left, the pixels
// around it zero) in each frame's video crop, and a frame comes only when
// the window changed; the stream's producer fills its 8 buffers in turn. The
// window feed cuts the crop's rows out of the buffer and the paced writer
// fits them into the capture's picture of fixed size (700×500) at 30 and 60
// fps; the window here changes 30 or 60 times a second. Its floor is one copy
// of the window's bytes for every frame delivered, out of the same buffers in
// turn. Feeder and floor run in turn, five times each; the ratio given is
// the median of the five. The FIFO is read as FFmpeg reads it, in a process
// of its own, which counts the pictures that differ from the one before: the
// distinct pictures per second that reach FFmpeg, against the frames the
// stream delivered (a feed that only repeats shows the full output rate with
// few distinct pictures).
//
//   bench_screen_feed [seconds]     (default: 10)
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "core/capture/wayland/screen_feed.hpp"
#include "core/capture/wayland/stream_buffers.hpp"
#include "core/platform/fifo.hpp"
#include "tests/support/picture_stream_reader.hpp"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

double process_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// What a paced run took: its wall seconds and the process's CPU seconds.
struct RunCost {
  double wall = 0;
  double cpu = 0;
  double per_second() const { return wall > 0 ? cpu / wall : 0.0; }
};

// Calls `each(n)` for n = 0, 1, … `rate` times a second on the steady clock
// for `seconds`.
template <typename Each>
RunCost paced_run(std::uint32_t rate, int seconds, Each&& each) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const double cpu_before = process_cpu();
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (std::uint64_t n = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++n) {
    each(n);
    next += period;
    std::this_thread::sleep_until(next);
  }
  return {.wall = bench::seconds_since(start), .cpu = process_cpu() - cpu_before};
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
  const RunCost cost = paced_run(fps, seconds, [&](std::uint64_t n) {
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
  });
  const std::uint64_t written = writer.written();
  writer.stop();
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
  fmt::print("  feeder {} fps{}: {:.3f} CPU-s per s ({} pictures in {:.1f} s)\n", fps,
             copied_first ? " (copied first)" : "", cost.per_second(), written, cost.wall);
  return cost.per_second();
}

// The floor: one memcpy of every picture at `fps` for `seconds`.
double copy_floor(std::uint32_t fps, int seconds) {
  Buffers buffers;
  std::vector<std::byte> target(kBytes);
  const RunCost cost = paced_run(fps, seconds, [&](std::uint64_t n) {
    auto& buffer = buffers.all[n % buffers.all.size()];
    for (std::uint32_t y = 0; y < kHeight; y += 64) (*buffer)[std::size_t{y} * kWidth * 4] = std::byte(n);
    std::memcpy(target.data(), buffer->data(), kBytes);
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  fmt::print("  floor  {} fps: {:.3f} CPU-s per s (one copy of each picture)\n", fps, cost.per_second());
  return cost.per_second();
}

constexpr wayland::StreamRegion kWindow{.x = 0, .y = 0, .width = 700, .height = 500};

// A window's stream: monitor-sized buffers that show the window in the crop
// and nothing around it, as many as a stream has (made before the run, as the
// stream's producer makes them). A damage takes a buffer that nothing of ours
// still holds (as the producer fills only buffers given back; with none, the
// frame is dropped) and changes the window's picture (one byte every 16 rows
// of it).
struct WindowBuffers {
  static constexpr int kCount = 8;
  std::vector<std::shared_ptr<std::vector<std::byte>>> all;
  WindowBuffers() {
    for (int i = 0; i < kCount; ++i) {
      auto buffer = std::make_shared<std::vector<std::byte>>(kBytes, std::byte{0});
      for (std::uint32_t y = kWindow.y; y < kWindow.y + kWindow.height; ++y)
        std::memset(buffer->data() + (std::size_t{y} * kWidth + kWindow.x) * 4, 0x40, std::size_t{kWindow.width} * 4);
      all.push_back(std::move(buffer));
    }
  }
  std::size_t next = 0;
  // The producer takes the buffers in turn, skipping those still held.
  std::shared_ptr<std::vector<std::byte>> damage(std::uint64_t n) {
    for (std::size_t tried = 0; tried < all.size(); ++tried) {
      const auto& buffer = all[next];
      next = (next + 1) % all.size();
      if (buffer.use_count() != 1) continue;
      for (std::uint32_t y = kWindow.y; y < kWindow.y + kWindow.height; y += 16)
        (*buffer)[(std::size_t{y} * kWidth + kWindow.x) * 4] = std::byte(n);
      return buffer;
    }
    return nullptr;
  }
};

// What FFmpeg's side of a window's FIFO saw.
struct ReadBack {
  std::uint64_t pictures = 0;
  // Whole pictures unlike the one before, the black ones before the first
  // frame left out (as is a last one that the stop cut short).
  std::uint64_t distinct = 0;
};

// Reads the picture stream at `path` to its end in a child process (its CPU
// is not the feeder's) and answers through `answer` what it saw. Forked
// before the writer's thread starts, so the child is a copy of one thread.
pid_t start_reader(const std::string& path, std::uint32_t fps, int answer) {
  const pid_t child = fork();
  if (child != 0) return child;
  ReadBack seen;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (auto stream = test::PictureStreamReader::open(fd, fps)) {
      std::vector<std::byte> last(std::size_t{kWindow.width} * kWindow.height * 4, std::byte{0});
      while (auto picture = stream->next()) {
        ++seen.pictures;
        if (picture->bytes.size() != last.size() || picture->bytes == last) continue;
        ++seen.distinct;
        last = std::move(picture->bytes);
      }
    }
  }
  const ssize_t n = write(answer, &seen, sizeof seen);
  _exit(n == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
}

// The window feed's CPU per second at `fps` while the window changes
// `changes` times a second, for `seconds`.
double window_feed_cost(const fs::path& folder, std::uint32_t fps, std::uint32_t changes, int seconds, int round) {
  auto pipes = platform::PipeFolder::create(folder / fmt::format("window-{}-{}-{}", fps, changes, round));
  if (!pipes) {
    fmt::print(stderr, "no pipe folder: {}\n", pipes.error().fmt());
    std::exit(1);
  }
  auto pipe = platform::create_pipe(*pipes, platform::video_pipe_name("bench", 0));
  if (!pipe) std::exit(1);
  std::array<int, 2> answer{};
  if (::pipe(answer.data()) != 0) std::exit(1);
  const pid_t reader = start_reader(pipe->path(), fps, answer[1]);
  if (reader < 0) std::exit(1);
  close(answer[1]);
  PacedFifoWriter writer;
  if (!writer.start(std::move(*pipe), PacedFormat{.width = kWindow.width, .height = kWindow.height, .fps = fps}))
    std::exit(1);
  WindowBuffers buffers;
  std::uint64_t delivered = 0;
  const RunCost cost = paced_run(changes, seconds, [&](std::uint64_t n) {
    std::shared_ptr<std::vector<std::byte>> buffer = buffers.damage(n);
    if (!buffer) return;
    const wayland::ScreenPicture frame{.owner = buffer,
                                       .pixels = buffer->data(),
                                       .bytes = kBytes,
                                       .width = kWidth,
                                       .height = kHeight,
                                       .stride = std::size_t{kWidth} * 4,
                                       .layout = wayland::StreamPixels::BGRx,
                                       .crop = kWindow};
    buffer.reset();
    if (std::optional<PacedPicture> cut = wayland::window_crop_picture(frame)) {
      ++delivered;
      writer.set_picture(std::move(*cut));
    }
  });
  const std::uint64_t written = writer.written();
  writer.stop();
  ReadBack seen;
  if (read(answer[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen = {};
  close(answer[0]);
  waitpid(reader, nullptr, 0);
  if (round == 0)
    fmt::print(
      "  window feeder {} fps, {} changes/s: {:.3f} CPU-s per s; delivered {:.1f}/s, written {:.1f}/s, "
      "read {:.1f}/s, distinct {:.1f}/s ({} of {} frames delivered, {:.0f} %)\n",
      fps, changes, cost.per_second(), delivered / cost.wall, written / cost.wall, seen.pictures / cost.wall,
      seen.distinct / cost.wall, seen.distinct, delivered, delivered > 0 ? 100.0 * seen.distinct / delivered : 0.0);
  return cost.per_second();
}

// The window's floor: one copy of the window's rows out of each frame
// delivered, `changes` times a second for `seconds`.
double window_copy_floor(std::uint32_t changes, int seconds, int round) {
  WindowBuffers buffers;
  const std::size_t row = std::size_t{kWindow.width} * 4;
  std::vector<std::byte> target(row * kWindow.height);
  const RunCost cost = paced_run(changes, seconds, [&](std::uint64_t n) {
    const std::shared_ptr<std::vector<std::byte>> buffer = buffers.damage(n);
    if (!buffer) return;
    for (std::uint32_t y = 0; y < kWindow.height; ++y)
      std::memcpy(target.data() + y * row, buffer->data() + (std::size_t{kWindow.y + y} * kWidth + kWindow.x) * 4,
                  row);
    asm volatile("" : : "r"(target.data()) : "memory");
  });
  if (round == 0)
    fmt::print("  window floor {} changes/s: {:.3f} CPU-s per s (one copy of the window's bytes per frame)\n", changes,
             cost.per_second());
  return cost.per_second();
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
  // Feeder and floor in turn, several times: a figure of one run moves with
  // what else the machine does, their median much less.
  constexpr int kRounds = 5;
  const int window_seconds = std::max(1, seconds / 2);
  fmt::print("window feed, {}x{} crop of a 1920x1080 BGRx stream, frames on damage, {} s per run, {} rounds\n",
             kWindow.width, kWindow.height, window_seconds, kRounds);
  struct Case {
    std::uint32_t fps;
    std::uint32_t changes;
  };
  for (const Case c : {Case{30, 30}, Case{60, 60}, Case{60, 30}}) {
    std::vector<double> ratios;
    std::string each;
    for (int round = 0; round < kRounds; ++round) {
      const double feed = window_feed_cost(folder, c.fps, c.changes, window_seconds, round);
      const double floor = window_copy_floor(c.changes, window_seconds, round);
      ratios.push_back(floor > 0 ? feed / floor : 0.0);
      each += fmt::format(" {:.2f}", ratios.back());
    }
    fmt::print("  {} fps, {} changes/s: window feeder / floor = {:.2f} (median of the rounds:{}; target <= 2)\n", c.fps,
               c.changes, bench::median(ratios), each);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
