// The pacing of the pictures written into a video FIFO: the slot rule alone,
// and the writer thread over a real FIFO stepped by a manual clock, its
// stream read back with libavformat as FFmpeg reads it.
#include "core/capture/paced_fifo_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/manual_clock.hpp"
#include "tests/support/picture_stream_reader.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

TEST(FramePacer, WritesEachSlotOnceAndLeavesOutTheSlotsAWriteWaitedThrough) {
  const auto start = FramePacer::clock::time_point{} + 1h;
  const auto at = [&](std::int64_t ns) { return start + std::chrono::nanoseconds(ns); };
  FramePacer pacer(60, start);
  EXPECT_EQ(pacer.slot(start), 0u);
  EXPECT_TRUE(pacer.wants(start));  // the first picture at once
  pacer.wrote(0);
  EXPECT_FALSE(pacer.wants(at(1'000'000)));
  EXPECT_EQ(pacer.next(), at(16'666'667));  // the first instant of slot 1
  EXPECT_EQ(pacer.slot(at(16'666'666)), 0u);
  EXPECT_EQ(pacer.slot(at(16'666'667)), 1u);
  // A write that waited three periods: the slot due now is the next one
  // written, the two before it are left out.
  EXPECT_EQ(pacer.slot(at(3 * 16'666'667)), 3u);
  EXPECT_TRUE(pacer.wants(at(3 * 16'666'667)));
  pacer.wrote(3);
  EXPECT_FALSE(pacer.wants(at(3 * 16'666'667)));
  EXPECT_EQ(pacer.next(), at(66'666'667));
  // Twenty seconds in lie in slot 1200.
  EXPECT_EQ(pacer.slot(start + 20s), 1200u);
  // A clock read before the start lies in slot 0.
  EXPECT_EQ(FramePacer(60, start).slot(start - 5s), 0u);
  FramePacer zero(0, start);  // no rate counts as one a second
  EXPECT_EQ(zero.slot(start + 2500ms), 2u);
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
constexpr std::uint32_t kFps = 10;

std::shared_ptr<std::vector<std::byte>> solid(std::uint8_t value, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
  return std::make_shared<std::vector<std::byte>>(std::size_t{w} * h * 4, std::byte{value});
}

// The slots and the bytes of pictures read back.
std::vector<std::uint64_t> slots_of(const std::vector<test::StreamedPicture>& pictures) {
  std::vector<std::uint64_t> out;
  for (const auto& picture : pictures) out.push_back(picture.slot);
  return out;
}
std::vector<std::vector<std::byte>> bytes_of(const std::vector<test::StreamedPicture>& pictures) {
  std::vector<std::vector<std::byte>> out;
  for (const auto& picture : pictures) out.push_back(picture.bytes);
  return out;
}

// The writer over a real FIFO at 10 pictures a second (of 4 × 2 unless a
// test asks for another size), its clock moved by the test; the stream read
// back as FFmpeg reads it.
class PacedFifoWriterRun : public ::testing::Test {
 protected:
  void SetUp() override { start_writer({kWidth, kHeight, kFps, "bgr0"}); }
  void TearDown() override {
    clock_->release();
    writer_.reset();
    stream_.reset();
    if (reader_ >= 0) ::close(reader_);
  }

  void start_writer(PacedFormat format) {
    if (writer_) {
      clock_->release();
      writer_.reset();
    }
    folder_.reset();
    folder_.emplace(*platform::PipeFolder::create(dir_ / fmt::format("pipes-{}", ++fifos_)));
    auto pipe = platform::create_pipe(*folder_, "zavo-test-video-0");
    ASSERT_TRUE(pipe);
    path_ = pipe->path();
    clock_ = std::make_shared<test::ManualClock>();
    writer_.emplace(clock_);
    ASSERT_TRUE(writer_->start(std::move(*pipe), format));
  }

  // Opens the FIFO as FFmpeg does and reads the stream's header.
  void open_reader() {
    reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    auto stream = test::PictureStreamReader::open(reader_, kFps);
    ASSERT_TRUE(stream) << stream.error().fmt();
    stream_.emplace(std::move(*stream));
  }

  // One frame period on, read back what it brought.
  test::StreamedPicture next_period() {
    EXPECT_TRUE(clock_->wait_for_sleepers());
    clock_->advance(100ms);
    auto picture = stream_->next();
    EXPECT_TRUE(picture);
    return picture ? *picture : test::StreamedPicture{};
  }

  test::TempDir dir_;
  int fifos_ = 0;
  std::optional<platform::PipeFolder> folder_;
  std::string path_;
  std::shared_ptr<test::ManualClock> clock_;
  std::optional<PacedFifoWriter> writer_;
  int reader_ = -1;
  std::optional<test::PictureStreamReader> stream_;
};

TEST_F(PacedFifoWriterRun, WritesTheNewestPictureOncePerPeriodAndRepeatsItThroughAStall) {
  const auto connected_at = clock_->now();
  open_reader();
  EXPECT_EQ(stream_->width(), kWidth);
  EXPECT_EQ(stream_->height(), kHeight);
  EXPECT_EQ(stream_->pixel_format(), "bgr0");
  // Black at once, before any picture came, in slot 0.
  auto first = stream_->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->slot, 0u);
  EXPECT_EQ(first->bytes, *solid(0));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_EQ(writer_->next_write(), connected_at + 100ms);

  // Two pictures within one period: only the newer goes.
  writer_->set_picture(PacedPicture::of(solid(1), kWidth, kHeight));
  writer_->set_picture(PacedPicture::of(solid(2), kWidth, kHeight));
  const auto second = next_period();
  EXPECT_EQ(second.slot, 1u);
  EXPECT_EQ(second.bytes, *solid(2));

  // The producer stalls for two seconds: every period still gets the same
  // picture, each in its own slot.
  std::vector<test::StreamedPicture> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(next_period());
  std::vector<std::uint64_t> expected_slots;
  for (std::uint64_t slot = 2; slot < 22; ++slot) expected_slots.push_back(slot);
  EXPECT_EQ(slots_of(stalled), expected_slots);
  EXPECT_EQ(bytes_of(stalled), std::vector(20, *solid(2)));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_EQ(writer_->written(), 22u);
  EXPECT_EQ(writer_->counts()->due.load(), 22u);
  EXPECT_EQ(writer_->next_write(), connected_at + 2200ms);
}

// FFmpeg that does not read for a second (an encoder that cannot keep up):
// the slots that passed meanwhile are left out, the next picture is the
// newest at the slot due when its write began, and the counts say how many
// periods passed against how many pictures went.
TEST_F(PacedFifoWriterRun, PeriodsAWriteWaitsThroughAreLeftOutAndTheNextPictureKeepsItsTime) {
  // Pictures larger than the pipe holds, so that a write waits for the reader.
  constexpr std::uint32_t w = 1024;
  constexpr std::uint32_t h = 512;
  start_writer({w, h, kFps, "bgr0"});
  open_reader();
  // Slot 0 (black) goes into the pipe, its write waiting for the reader.
  for (int i = 0; i < 1000 && writer_->counts()->due.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(writer_->counts()->due.load(), 1u);
  writer_->set_picture(PacedPicture::of(solid(3, w, h), w, h));
  clock_->advance(1000ms);  // ten periods while nothing is read
  writer_->set_picture(PacedPicture::of(solid(4, w, h), w, h));
  auto zero = stream_->next();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->slot, 0u);
  EXPECT_EQ(zero->bytes, *solid(0, w, h));
  // The write ended in slot 10: the newest picture goes there, at once.
  auto tenth = stream_->next();
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->slot, 10u);
  EXPECT_EQ(tenth->bytes, *solid(4, w, h));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_EQ(writer_->written(), 2u);
  EXPECT_EQ(writer_->counts()->taken.load(), 2u);
  EXPECT_EQ(writer_->counts()->due.load(), 11u);
  // Reading on, every period gets its picture again.
  clock_->advance(100ms);
  auto eleventh = stream_->next();
  ASSERT_TRUE(eleventh);
  EXPECT_EQ(eleventh->slot, 11u);
}

TEST_F(PacedFifoWriterRun, FitsAPictureOfAnotherSizeStrideOrByteOrder) {
  open_reader();
  stream_->next();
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
  const auto frame = next_period();
  ASSERT_EQ(frame.bytes.size(), std::size_t{kWidth} * kHeight * 4);
  const std::uint8_t bgrx[] = {30, 20, 10, 40};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::byte* px = frame.bytes.data() + (std::size_t{y} * kWidth + x) * 4;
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
  stream_->next();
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
  EXPECT_EQ(next_period().bytes, *solid(5));
  std::fill(buffer->begin(), buffer->end(), std::byte{6});  // the same memory, a new picture
  writer_->set_picture(region());
  EXPECT_EQ(next_period().bytes, *solid(6));
  EXPECT_EQ(next_period().bytes, *solid(6)) << "the fitted copy serves the repeats";
}

TEST_F(PacedFifoWriterRun, LetsAPictureGoOnceANewerReplacedItAndFfmpegReadIt) {
  open_reader();
  stream_->next();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto pixels = solid(7);
  PacedPicture kept;
  kept.owner = std::shared_ptr<const void>(nullptr, [pixels, released](const void*) { released->store(true); });
  kept.pixels = pixels->data();
  kept.width = kWidth;
  kept.height = kHeight;
  writer_->set_picture(kept);
  kept = PacedPicture{};
  EXPECT_EQ(next_period().bytes, *solid(7));  // written from the producer's own memory
  EXPECT_EQ(next_period().bytes, *solid(7));  // and again while no newer came
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_FALSE(released->load());
  writer_->set_picture(PacedPicture::of(solid(8), kWidth, kHeight));
  // Replaced, and read by FFmpeg: let go by the writer at its next period.
  EXPECT_EQ(next_period().bytes, *solid(8));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_TRUE(released->load());
}

// A buffer lent to the FIFO is not handed out again while the FIFO still
// holds its bytes: a producer that fills PictureBuffers in turn never
// changes a picture FFmpeg has not read yet.
TEST_F(PacedFifoWriterRun, ABufferIsTakenAgainOnlyOnceFfmpegHasReadIt) {
  open_reader();
  stream_->next();
  PictureBuffers buffers;
  auto first = buffers.take(std::size_t{kWidth} * kHeight * 4);
  std::fill(first->begin(), first->end(), std::byte{9});
  const std::vector<std::byte>* first_address = first.get();
  writer_->set_picture(PacedPicture::of(first, kWidth, kHeight));
  first.reset();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  clock_->advance(100ms);
  ASSERT_TRUE(clock_->wait_for_sleepers());  // written, not read yet
  writer_->set_picture(PacedPicture::of(solid(10), kWidth, kHeight));
  auto second = buffers.take(std::size_t{kWidth} * kHeight * 4);
  EXPECT_NE(second.get(), first_address) << "the FIFO still holds the first";
  second.reset();
  EXPECT_EQ(stream_->next()->bytes, std::vector(std::size_t{kWidth} * kHeight * 4, std::byte{9}));
  EXPECT_EQ(next_period().bytes, *solid(10));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_EQ(buffers.take(std::size_t{kWidth} * kHeight * 4).get(), first_address);
}

TEST_F(PacedFifoWriterRun, EndsByItselfWhenTheReaderGoesAway) {
  open_reader();
  ASSERT_TRUE(clock_->wait_for_sleepers());
  stream_.reset();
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
  stream_->next();
  clock_->release();
  writer_->stop();
  // Whatever was written before the stop is whole pictures; then the end.
  while (auto picture = stream_->next()) EXPECT_EQ(picture->bytes.size(), std::size_t{kWidth} * kHeight * 4);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(PacedFifoWriter, RefusesAnEmptySizeAPixelFormatNotOfFourBytesAndASecondStart) {
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  PacedFifoWriter writer;
  auto empty = platform::create_pipe(*folder, "zavo-a-video-0");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(writer.start(std::move(*empty), PacedFormat{0, 2, 30}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pipes" / "zavo-a-video-0"));
  auto planar = platform::create_pipe(*folder, "zavo-a-video-3");
  ASSERT_TRUE(planar);
  EXPECT_FALSE(writer.start(std::move(*planar), PacedFormat{2, 2, 30, "yuv420p"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pipes" / "zavo-a-video-3"));
  auto first = platform::create_pipe(*folder, "zavo-a-video-1");
  auto second = platform::create_pipe(*folder, "zavo-a-video-2");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(writer.start(std::move(*first), PacedFormat{2, 2, 30}));
  EXPECT_FALSE(writer.start(std::move(*second), PacedFormat{2, 2, 30}));
  writer.stop();
}

}  // namespace
}  // namespace zavo
