// The screen grab against an X server of the test's own, read straight from
// its FIFO: pictures keep coming at the rate while the server is stopped,
// and a stop while it is stopped still returns.
#include "core/capture/x11/screen_grab.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/picture_stream_reader.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_server.hpp"

namespace zavo::x11 {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
constexpr std::uint32_t kFps = 30;

// Reads the pictures from the FIFO on a thread of its own (as FFmpeg reads
// the stream) and keeps when each came and the colour of its middle pixel
// (B, G, R).
class FifoReader {
 public:
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FifoReader() {
    if (thread_.joinable()) thread_.join();
  }

  // Pictures that came within [from, to).
  std::size_t count_between(clock::time_point from, clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [at, colour] : frames_) n += at >= from && at < to ? 1 : 0;
    return n;
  }
  std::uint32_t last_colour() {
    std::lock_guard lock(mutex_);
    return frames_.empty() ? 0xFFFFFFFFu : frames_.back().second;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  bool ended() const { return ended_.load(); }

 private:
  void run() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ended_.store(true);
      return;
    }
    read_all(fd);
    ::close(fd);
    ended_.store(true);
  }

  void read_all(int fd) {
    auto stream = test::PictureStreamReader::open(fd, kFps);
    if (!stream) return;
    while (const std::optional<test::StreamedPicture> picture = stream->next()) {
      if (picture->bytes.size() != kFrameBytes) return;
      const auto* frame = reinterpret_cast<const unsigned char*>(picture->bytes.data());
      const std::size_t middle = (std::size_t{kHeight / 2} * kWidth + kWidth / 2) * 4;
      const std::uint32_t colour = frame[middle] | (frame[middle + 1] << 8) | (frame[middle + 2] << 16);
      std::lock_guard lock(mutex_);
      frames_.emplace_back(clock::now(), colour);
    }
  }

  std::string path_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<clock::time_point, std::uint32_t>> frames_;
  std::atomic<bool> ended_{false};
};

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 60s) {
  const auto end = clock::now() + limit;
  while (!done()) {
    if (clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ScreenGrab, KeepsThePaceWhileTheXServerIsStoppedAndStopsEvenThen) {
  auto x = test::XvfbServer::start(kWidth, kHeight);
  ASSERT_TRUE(x) << x.error().fmt();
  test::ColouredWindow red((*x)->display_name(), 0, 0, kWidth, kHeight, 0xFF0000);
  ASSERT_TRUE(red.ok());
  red.park_pointer(0, 0);
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  auto pipe = platform::create_pipe(*folder, platform::video_pipe_name("test", 0));
  ASSERT_TRUE(pipe);
  const std::string path = pipe->path();
  auto feeder = start_screen_grab((*x)->display_name(), GrabArea{0, 0, kWidth, kHeight, kFps}, std::move(*pipe));
  ASSERT_TRUE(feeder) << feeder.error().fmt();
  FifoReader reader(path);
  ASSERT_TRUE(wait_for([&] { return reader.last_colour() == 0xFF0000; })) << std::hex << reader.last_colour();

  // Two seconds with the server stopped: about sixty pictures all the same.
  (*x)->pause();
  const auto paused = clock::now();
  std::this_thread::sleep_for(2s);  // the stall itself
  const std::size_t during = reader.count_between(paused + 200ms, paused + 1800ms);
  EXPECT_GE(during, 40u) << "1.6 s at 30 a second";
  EXPECT_LE(during, 56u);
  EXPECT_EQ(reader.last_colour(), 0xFF0000u);
  (*x)->resume();

  // A stop while the server does not answer returns, and the FIFO ends.
  ASSERT_TRUE(wait_for([&] { return reader.count_between(paused + 2100ms, clock::now()) > 10; }));
  (*x)->pause();
  std::this_thread::sleep_for(200ms);
  const auto stopping = clock::now();
  feeder->stop();
  EXPECT_LT(clock::now() - stopping, 10s);
  (*x)->resume();
  EXPECT_TRUE(wait_for([&] { return reader.ended(); }));
}

TEST(ScreenGrab, RefusesAnAreaOffTheScreenAndAMissingDisplay) {
  auto x = test::XvfbServer::start(kWidth, kHeight);
  ASSERT_TRUE(x) << x.error().fmt();
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  struct Case {
    std::string display;
    GrabArea area;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(*x)->display_name(), {200, 0, 200, 100, 30},
       "the area 200x100 at 200,0 does not lie on the X screen (320x240)"},
      {(*x)->display_name(), {-2, 0, 100, 100, 30}, "the area 100x100 at -2,0 does not lie on the X screen (320x240)"},
      {":9999", {0, 0, 100, 100, 30}, "cannot open the X display \":9999\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto pipe = platform::create_pipe(*folder, platform::video_pipe_name("test", n++));
    ASSERT_TRUE(pipe);
    const std::string path = pipe->path();
    auto feeder = start_screen_grab(c.display, c.area, std::move(*pipe));
    ASSERT_FALSE(feeder) << c.error;
    EXPECT_EQ(feeder.error().fmt(), c.error);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the FIFO goes with the failed start";
  }
}

}  // namespace
}  // namespace zavo::x11
