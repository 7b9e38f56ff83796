// The pacing of the pictures written into a video FIFO: the pacing rule
// alone, and the writer thread over a real FIFO stepped by a manual clock.
#include "core/capture/paced_fifo_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

TEST(FramePacer, WritesOnePicturePerPeriodBegunAndCatchesUpAfterAStall) {
  const auto start = FramePacer::clock::time_point{} + 1h;
  FramePacer pacer(60, start);
  EXPECT_EQ(pacer.due(start), 1u);  // the first picture at once
  pacer.wrote();
  EXPECT_EQ(pacer.due(start + 1ms), 0u);
  EXPECT_EQ(pacer.next(), start + std::chrono::nanoseconds(16'666'666));
  // A stall of three periods: the picture goes three times.
  EXPECT_EQ(pacer.due(start + std::chrono::nanoseconds(3 * 16'666'667)), 3u);
  for (int i = 0; i < 3; ++i) pacer.wrote();
  EXPECT_EQ(pacer.due(start + std::chrono::nanoseconds(3 * 16'666'667)), 0u);
  // Twenty seconds give 1200 periods begun plus the first.
  EXPECT_EQ(pacer.due(start + 20s), 1201u - 4u);
  // A clock read before the start owes only the first picture.
  EXPECT_EQ(FramePacer(60, start).due(start - 5s), 1u);
  FramePacer zero(0, start);  // no rate counts as one a second
  zero.wrote();
  EXPECT_EQ(zero.due(start + 2s), 2u);
}

TEST(PictureBuffers, GivesAgainOnlyABufferNoPictureHolds) {
  PictureBuffers buffers;
  auto first = buffers.take(16);
  const std::vector<std::byte>* first_address = first.get();
  PacedPicture held = PacedPicture::of(first, 2, 2);
  first.reset();
  auto second = buffers.take(16);
  EXPECT_NE(second.get(), first_address) << "the first is still held by a picture";
  second.reset();
  held = PacedPicture{};
  auto again = buffers.take(32);
  EXPECT_EQ(again.get(), first_address);
  EXPECT_EQ(again->size(), 32u);
}

constexpr std::uint32_t kWidth = 4;
constexpr std::uint32_t kHeight = 2;
constexpr std::size_t kFrameBytes = kWidth * kHeight * 4;

std::shared_ptr<std::vector<std::byte>> solid(std::uint8_t value, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
  return std::make_shared<std::vector<std::byte>>(std::size_t{w} * h * 4, std::byte{value});
}

// The writer over a real FIFO at 10 pictures a second of 4 × 2, its clock
// moved by the test.
class PacedFifoWriterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(*platform::PipeFolder::create(dir_ / "pipes"));
    auto pipe = platform::create_pipe(*folder_, "zavo-test-video-0");
    ASSERT_TRUE(pipe);
    path_ = pipe->path();
    clock_ = std::make_shared<test::ManualClock>();
    writer_.emplace(clock_);
    ASSERT_TRUE(writer_->start(std::move(*pipe), PacedFormat{kWidth, kHeight, 10}));
  }
  void TearDown() override {
    clock_->release();
    writer_.reset();
    if (reader_ >= 0) ::close(reader_);
  }

  void open_reader() {
    reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }

  // Reads `count` whole pictures.
  std::vector<std::vector<std::byte>> read_frames(std::size_t count) {
    std::vector<std::vector<std::byte>> frames;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::byte> frame(kFrameBytes);
      std::size_t done = 0;
      while (done < frame.size()) {
        const ssize_t r = ::read(reader_, frame.data() + done, frame.size() - done);
        if (r <= 0) return frames;
        done += static_cast<std::size_t>(r);
      }
      frames.push_back(std::move(frame));
    }
    return frames;
  }

  // Nothing more than what was read has been written.
  void expect_nothing_more() {
    ASSERT_TRUE(clock_->wait_for_sleepers());
    const int flags = ::fcntl(reader_, F_GETFL);
    ::fcntl(reader_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    EXPECT_EQ(::read(reader_, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::fcntl(reader_, F_SETFL, flags);
  }

  test::TempDir dir_;
  std::optional<platform::PipeFolder> folder_;
  std::string path_;
  std::shared_ptr<test::ManualClock> clock_;
  std::optional<PacedFifoWriter> writer_;
  int reader_ = -1;
};

TEST_F(PacedFifoWriterRun, WritesTheNewestPictureOncePerPeriodAndRepeatsItThroughAStall) {
  const auto connected_at = clock_->now();
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  // Black at once, before any picture came.
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(0)));
  EXPECT_EQ(writer_->next_write(), connected_at + 100ms);

  // Two pictures within one period: only the newer goes.
  writer_->set_picture(PacedPicture::of(solid(1), kWidth, kHeight));
  writer_->set_picture(PacedPicture::of(solid(2), kWidth, kHeight));
  clock_->advance(100ms);
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(2)));

  // The producer stalls for 2.05 s: twenty periods begun, the same picture twenty times.
  ASSERT_TRUE(clock_->wait_for_sleepers());
  clock_->advance(2050ms);
  EXPECT_EQ(read_frames(20), std::vector(20, *solid(2)));
  expect_nothing_more();
  EXPECT_EQ(writer_->written(), 22u);
  EXPECT_EQ(writer_->next_write(), connected_at + 2200ms);
}

TEST_F(PacedFifoWriterRun, FitsAPictureOfAnotherSizeStrideOrByteOrder) {
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  read_frames(1);
  // 1 × 2 pixels of R,G,B,X, rows 8 bytes apart: fitted into the middle
  // columns, red and blue traded.
  auto buffer = std::make_shared<std::vector<std::byte>>(16, std::byte{0xEE});
  const std::uint8_t rgbx[] = {10, 20, 30, 40};
  std::memcpy(buffer->data(), rgbx, 4);
  std::memcpy(buffer->data() + 8, rgbx, 4);
  PacedPicture picture;
  picture.owner = buffer;
  picture.pixels = buffer->data();
  picture.width = 1;
  picture.height = 2;
  picture.stride = 8;
  picture.order = PixelOrder::rgbx;
  writer_->set_picture(picture);
  clock_->advance(100ms);
  const auto frames = read_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  const std::uint8_t bgrx[] = {30, 20, 10, 40};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::byte* px = frames[0].data() + (std::size_t{y} * kWidth + x) * 4;
      const bool inside = x == 1;  // a 1 × 2 picture fills 1 × 2 of 4 × 2, centred at column 1
      if (inside) {
        EXPECT_EQ(std::memcmp(px, bgrx, 4), 0) << x << "," << y;
      } else {
        EXPECT_EQ(std::memcmp(px, solid(0)->data(), 4), 0) << x << "," << y;
      }
    }
  }
}

// A producer whose few buffers come round again (a PipeWire stream's): a
// new picture in memory the writer fitted before is fitted anew, not taken
// for the old one.
TEST_F(PacedFifoWriterRun, ANewPictureInMemoryUsedBeforeIsFittedAnew) {
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  read_frames(1);
  // Rows 32 bytes apart: a region of a wider picture, fitted on the way.
  auto buffer = std::make_shared<std::vector<std::byte>>(64, std::byte{5});
  const auto region = [&] {
    PacedPicture picture;
    picture.owner = buffer;
    picture.pixels = buffer->data();
    picture.width = kWidth;
    picture.height = kHeight;
    picture.stride = 32;
    return picture;
  };
  writer_->set_picture(region());
  clock_->advance(100ms);
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(5)));
  std::fill(buffer->begin(), buffer->end(), std::byte{6});  // the same memory, a new picture
  writer_->set_picture(region());
  ASSERT_TRUE(clock_->wait_for_sleepers());
  clock_->advance(100ms);
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(6)));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  clock_->advance(100ms);
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(6))) << "the fitted copy serves the repeats";
}

TEST_F(PacedFifoWriterRun, LetsAPictureGoOnceANewerReplacedIt) {
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  read_frames(1);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto pixels = solid(7);
  PacedPicture kept;
  kept.owner = std::shared_ptr<const void>(nullptr, [pixels, released](const void*) { released->store(true); });
  kept.pixels = pixels->data();
  kept.width = kWidth;
  kept.height = kHeight;
  writer_->set_picture(kept);
  kept = PacedPicture{};
  clock_->advance(100ms);
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(7)));  // written from the producer's own memory
  ASSERT_TRUE(clock_->wait_for_sleepers());
  clock_->advance(100ms);
  EXPECT_EQ(read_frames(1), std::vector(1, *solid(7)));  // and again while no newer came
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_FALSE(released->load());
  writer_->set_picture(PacedPicture::of(solid(8), kWidth, kHeight));
  EXPECT_TRUE(released->load());
}

TEST_F(PacedFifoWriterRun, EndsByItselfWhenTheReaderGoesAway) {
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  ::close(reader_);
  reader_ = -1;
  clock_->release();  // every sleep returns at once from here on
  clock_->advance(1s);
  for (int i = 0; i < 1000 && !writer_->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(writer_->ended());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PacedFifoWriterRun, StopWhileWaitingForTheReaderRemovesTheFifo) {
  writer_->stop();
  EXPECT_FALSE(std::filesystem::exists(path_));
  writer_->set_picture(PacedPicture::of(solid(1), kWidth, kHeight));  // kept, harmless
}

TEST_F(PacedFifoWriterRun, StopEndsTheInputForTheReader) {
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  read_frames(1);
  clock_->release();
  writer_->stop();
  // Whatever was written before the stop is whole pictures; then the end.
  std::vector<std::byte> rest;
  std::byte chunk[4096];
  for (ssize_t r; (r = ::read(reader_, chunk, sizeof chunk)) > 0;) rest.insert(rest.end(), chunk, chunk + r);
  EXPECT_EQ(rest.size() % kFrameBytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(PacedFifoWriter, RefusesAnEmptySizeAndASecondStart) {
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  PacedFifoWriter writer;
  auto empty = platform::create_pipe(*folder, "zavo-a-video-0");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(writer.start(std::move(*empty), PacedFormat{0, 2, 30}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pipes" / "zavo-a-video-0"));
  auto first = platform::create_pipe(*folder, "zavo-a-video-1");
  auto second = platform::create_pipe(*folder, "zavo-a-video-2");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(writer.start(std::move(*first), PacedFormat{2, 2, 30}));
  EXPECT_FALSE(writer.start(std::move(*second), PacedFormat{2, 2, 30}));
  writer.stop();
}

}  // namespace
}  // namespace zavo
