#include "core/audio/pipe_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::audio {
namespace {

using namespace std::chrono_literals;

TEST(WriterPacer, LimitsFollowTheRate) {
  EXPECT_EQ(PacingLimits::for_rate(48000), (PacingLimits{2880, 1440, 12000, 4800, 48000, 96000}));
  EXPECT_EQ(PacingLimits::for_rate(44100), (PacingLimits{2646, 1323, 11025, 4410, 44100, 88200}));
}

TEST(WriterPacer, DueFramesFollowTheClock) {
  EXPECT_EQ(due_frames(0ns, 48000), 0u);
  EXPECT_EQ(due_frames(-5ms, 48000), 0u);
  EXPECT_EQ(due_frames(10ms, 48000), 480u);
  EXPECT_EQ(due_frames(1001ms, 44100), 44144u);
  EXPECT_EQ(due_frames(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), 4'000'000'000u),
            std::numeric_limits<std::uint64_t>::max());
}

// One cycle of a table: the elapsed time, the frames the source delivered,
// and what the cycle must write (frames of audio, frames of silence after it)
// and count as written afterwards.
struct Step {
  std::chrono::nanoseconds at;
  std::uint64_t delivered;
  std::uint64_t audio;
  std::uint64_t silence;
  std::uint64_t written;
};

void run_steps(const char* what, std::vector<Step> steps) {
  SCOPED_TRACE(what);
  WriterPacer pacer(48000, 2);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "cycle " << i);
    const Step& s = steps[i];
    std::vector<float> block(s.delivered * 2, 0.5f);
    pacer.cycle(s.at, block);
    ASSERT_EQ(block.size(), (s.audio + s.silence) * 2);
    for (std::size_t k = 0; k < block.size(); ++k) {
      ASSERT_EQ(block[k], k < s.audio * 2 ? 0.5f : 0.0f) << "sample " << k;
    }
    EXPECT_EQ(pacer.written(), s.written);
  }
}

TEST(WriterPacer, PacesTheSourceAgainstTheClock) {
  run_steps("a silent source: first write once due passes 60 ms, silence to 30 ms behind, then every 40 ms",
            {{10ms, 0, 0, 0, 0},
             {60ms, 0, 0, 0, 0},
             {70ms, 0, 0, 1920, 1920},
             {100ms, 0, 0, 0, 1920},
             {110ms, 0, 0, 1920, 3840}});
  run_steps("a source in step with the clock is written as it comes",
            {{10ms, 480, 480, 0, 480}, {20ms, 480, 480, 0, 960}, {30ms, 480, 480, 0, 1440}});
  run_steps("300 ms at once after a quiet start: cut to 100 ms ahead",
            {{70ms, 0, 0, 1920, 1920}, {70ms, 14400, 6240, 0, 8160}});
  run_steps("200 ms at once after the same start: written whole, 170 ms ahead",
            {{70ms, 0, 0, 1920, 1920}, {70ms, 9600, 9600, 0, 11520}});
  run_steps("a late burst is topped up behind itself in the same cycle",
            {{70ms, 0, 0, 1920, 1920}, {200ms, 480, 480, 5760, 8160}});
}

// A source that delivers late once (its thread starved, or a sound server
// that hands on its audio in a batch) gets silence in its place; when the late
// audio comes, as much of it goes as the silence stood in for, so that the
// sound after it keeps its place against the clock instead of running late
// for the rest of the capture. A source that is merely jittery (never 60 ms
// behind, or behind the clock after silence) loses nothing, and silence
// before the source's first delivery is where the track begins.
TEST(WriterPacer, KeepsTheTrackInStepAcrossALateDelivery) {
  run_steps("late by 120 ms once: silence twice, then the late frames less the 80 ms of silence, in step after",
            {{10ms, 480, 480, 0, 480},
             {20ms, 480, 480, 0, 960},
             {80ms, 0, 0, 0, 960},
             {90ms, 0, 0, 1920, 2880},
             {120ms, 0, 0, 0, 2880},
             {130ms, 0, 0, 1920, 4800},
             {140ms, 5760, 1920, 0, 6720},
             {150ms, 480, 480, 0, 7200},
             {160ms, 480, 480, 0, 7680}});
  run_steps("late by 70 ms: the 40 ms of silence go from the late frames, in step after",
            {{10ms, 480, 480, 0, 480},
             {80ms, 0, 0, 1920, 2400},
             {90ms, 3840, 1920, 0, 4320},
             {100ms, 480, 480, 0, 4800}});
  run_steps("late audio that leaves the track no further than the silence left it is kept whole",
            {{10ms, 480, 480, 0, 480}, {80ms, 0, 0, 1920, 2400}, {90ms, 480, 480, 0, 2880}});
  run_steps("silence before the first delivery stands in for nothing",
            {{90ms, 0, 0, 2880, 2880}, {100ms, 3360, 3360, 0, 6240}, {110ms, 480, 480, 0, 6720}});
  run_steps("jittery, never 60 ms behind: written whole",
            {{10ms, 0, 0, 0, 0},
             {50ms, 2400, 2400, 0, 2400},
             {60ms, 0, 0, 0, 2400},
             {100ms, 1920, 1920, 0, 4320},
             {110ms, 960, 960, 0, 5280},
             {160ms, 2400, 2400, 0, 7680},
             {170ms, 1440, 1440, 0, 9120}});
  run_steps("jittery after silence, staying behind the clock: written whole",
            {{90ms, 0, 0, 2880, 2880},
             {100ms, 480, 480, 0, 3360},
             {110ms, 960, 960, 0, 4320},
             {120ms, 0, 0, 0, 4320},
             {130ms, 1440, 1440, 0, 5760}});
}

// A source run for a minute against the writer, cycle by cycle: every 10 ms
// it delivers what it has captured up to `latency` before the clock, once
// every `batch`, except while it is `held` (it delivers nothing; a starved
// thread), and what it captures while it `drops` never comes (an overrun);
// from `sooner_from` on its latency is 10 ms. The writer must keep every
// frame delivered but those that silence stood in for (a source never held
// up loses none once the track has found its place, in the first second),
// and the track must end near its place.
struct Source {
  const char* name;
  std::chrono::milliseconds batch;
  std::chrono::milliseconds latency;
  std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> held;
  std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> drops;
  std::chrono::milliseconds sooner_from;   // zero: never
  std::chrono::milliseconds lead_at_most;  // how far ahead of the clock the track may stand at the end
};

TEST(WriterPacer, KeepsEverySourceInPlaceAndItsSoundWhole) {
  const auto in = [](std::chrono::milliseconds at, const auto& spans) {
    return std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return at >= s.first && at < s.second; });
  };
  const Source sources[] = {
      {"in step, every 10 ms", 10ms, 0ms, {}, {}, 0ms, 0ms},
      {"every 80 ms, as a sound server with long periods", 80ms, 0ms, {}, {}, 0ms, 50ms},
      {"every 100 ms, 20 ms late", 100ms, 20ms, {}, {}, 0ms, 50ms},
      {"every 10 ms, held up 150 ms every 7 s", 10ms, 0ms,
       {{7s, 7150ms}, {14s, 14150ms}, {21s, 21150ms}, {28s, 28150ms}}, {}, 0ms, 0ms},
      {"every 80 ms, held up 300 ms twice", 80ms, 0ms, {{10s, 10300ms}, {20s, 20300ms}}, {}, 0ms, 50ms},
      {"every 10 ms, 50 ms late, 300 ms lost at 5 s, 10 ms late from 9 s", 10ms, 50ms, {}, {{5s, 5300ms}}, 9s, 10ms},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    WriterPacer pacer(48000, 2);
    std::uint64_t delivered = 0;  // frames the source has delivered so far, lost ones counted
    std::uint64_t given = 0;      // frames that reached the writer
    std::uint64_t kept = 0;       // of those, written
    std::uint64_t silence = 0;    // silence written since the first delivery
    std::uint64_t settled = 0;    // frames dropped after the first second
    std::vector<float> block;
    for (std::chrono::milliseconds at = 10ms; at <= 60s; at += 10ms) {
      const auto latency = source.sooner_from == 0ms || at < source.sooner_from ? source.latency : 10ms;
      const std::uint64_t captured = at > latency ? due_frames(at - latency, 48000) : 0;
      std::uint64_t frames = 0;
      if (in(at, source.drops)) {
        delivered = captured;
      } else if (!in(at, source.held) && at % source.batch == 0ms && captured > delivered) {
        frames = captured - delivered;
        delivered = captured;
      }
      given += frames;
      block.assign(frames * 2, 0.5f);
      pacer.cycle(at, block);
      const auto audio = static_cast<std::uint64_t>(std::count(block.begin(), block.end(), 0.5f)) / 2;
      kept += audio;
      if (at > 1s) settled += frames - audio;
      if (given > 0) silence += block.size() / 2 - audio;
    }
    const auto lead = static_cast<std::int64_t>(pacer.written()) - static_cast<std::int64_t>(due_frames(60s, 48000));
    EXPECT_LE(lead, source.lead_at_most.count() * 48) << "frames ahead of the clock";
    EXPECT_GE(lead, -2880) << "frames behind the clock";
    EXPECT_LE(given - kept, silence) << "frames dropped";
    if (source.held.empty()) {
      EXPECT_EQ(settled, 0u) << "frames dropped after the first second";
    }
  }
}

TEST(WriterPacer, BoundsOneTopUpToOneSecondAfterAStall) {
  run_steps("a stall of 2.5 s is caught up over three cycles",
            {{2500ms, 0, 0, 48000, 48000}, {2510ms, 0, 0, 48000, 96000}, {2520ms, 0, 0, 23520, 119520}});

  // After an hour without cycles no single cycle writes more than a second.
  WriterPacer pacer(48000, 2);
  std::vector<float> block;
  std::chrono::nanoseconds at = 1h;
  pacer.cycle(at, block);
  EXPECT_EQ(block.size(), 96000u);
  std::size_t cycles = 1;
  while (pacer.written() + 2880 < due_frames(at, 48000)) {
    at += 10ms;
    block.clear();
    pacer.cycle(at, block);
    ASSERT_LE(block.size(), 96000u);
    ++cycles;
  }
  EXPECT_EQ(pacer.written(), due_frames(at, 48000) - 1440);
  EXPECT_GT(cycles, 3600u);
}

TEST(WriterPacer, MonoAndZeroChannelsCountOneSamplePerFrame) {
  for (std::uint16_t channels : {0, 1}) {
    WriterPacer pacer(48000, channels);
    std::vector<float> block(480, 0.25f);
    pacer.cycle(10ms, block);
    EXPECT_EQ(block.size(), 480u);
    EXPECT_EQ(pacer.written(), 480u);
  }
}

// The writer thread over a real FIFO, stepped one cycle at a time.
class PipeWriterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace(*platform::PipeFolder::create(dir_ / "pipes"));
    auto pipe = platform::create_pipe(*folder_, "zavo-test-0");
    ASSERT_TRUE(pipe);
    path_ = pipe->path();
    clock_ = std::make_shared<test::ManualClock>();
    queue_ = SampleQueue::create(2, 192000);
    stop_ = std::make_shared<std::atomic<bool>>(false);
    writer_ = std::thread(run_pipe_writer, PipeWriterArgs{std::move(*pipe), queue_, stop_, 48000, 2, clock_});
  }
  void TearDown() override {
    stop_->store(true);
    clock_->release();
    platform::release_pipe_wait(path_);
    if (writer_.joinable()) writer_.join();
    if (reader_ >= 0) ::close(reader_);
  }

  // Reads exactly `n` floats.
  std::vector<float> read_floats(std::size_t n) {
    std::vector<float> out(n);
    auto* p = reinterpret_cast<char*>(out.data());
    std::size_t done = 0;
    while (done < n * 4) {
      const ssize_t r = ::read(reader_, p + done, n * 4 - done);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    out.resize(done / 4);
    return out;
  }

  test::TempDir dir_;
  std::optional<platform::PipeFolder> folder_;
  std::string path_;
  std::shared_ptr<test::ManualClock> clock_;
  std::shared_ptr<SampleQueue> queue_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread writer_;
  int reader_ = -1;
};

TEST_F(PipeWriterRun, WritesDueAudioAndSilenceThenEndsTheInputOnStop) {
  queue_->push(std::vector<float>(960, 0.9f));  // captured before FFmpeg connected: dropped
  reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader_, 0);
  ASSERT_TRUE(clock_->wait_for_sleepers());

  EXPECT_EQ(read_floats(2 * kOpeningFrames), std::vector<float>(2 * kOpeningFrames, 0.0f));
  queue_->push(std::vector<float>(960, 0.5f));
  clock_->advance(10ms);
  EXPECT_EQ(read_floats(960), std::vector<float>(960, 0.5f));

  ASSERT_TRUE(clock_->wait_for_sleepers());
  clock_->advance(70ms);  // 80 ms due, 10 ms and the opening written: silence up to 30 ms behind
  const std::size_t silence = 2 * (3840 - 1440 - 480 - kOpeningFrames);
  EXPECT_EQ(read_floats(silence), std::vector<float>(silence, 0.0f));

  ASSERT_TRUE(clock_->wait_for_sleepers());
  stop_->store(true);
  clock_->advance(10ms);
  writer_.join();
  char byte;
  EXPECT_EQ(::read(reader_, &byte, 1), 0) << "FFmpeg sees the end of the input";
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// FFmpeg reads the first bytes of a pipe before it opens the next: they are
// there before any time has passed.
TEST_F(PipeWriterRun, AFewFramesOfSilenceGoAsSoonAsFfmpegConnects) {
  reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader_, 0);
  EXPECT_EQ(read_floats(2 * kOpeningFrames), std::vector<float>(2 * kOpeningFrames, 0.0f));
  ASSERT_TRUE(clock_->wait_for_sleepers());
  ::fcntl(reader_, F_SETFL, O_NONBLOCK);
  char byte;
  EXPECT_EQ(::read(reader_, &byte, 1), -1) << "nothing more before the first cycle";
  EXPECT_EQ(errno, EAGAIN);
}

// FFmpeg opened the capture's first FIFO (a picture's) a while before this
// one, and starts both inputs at its time 0: the track begins with the sound
// of that while, the newest in the queue, and silence before it where the
// queue holds less.
TEST(PipeWriterOpening, APipeOpenedAfterTheFirstBeginsWithTheSoundSinceThen) {
  struct Case {
    const char* what;
    std::size_t old_samples;  // 0.9, before the newest
    bool silence_first;
  };
  for (const Case& c : {Case{"the queue holds more than the while", 192000, false},
                        Case{"the queue holds less", 0, true}}) {
    SCOPED_TRACE(c.what);
    using steady = std::chrono::steady_clock;
    test::TempDir dir;
    auto folder = platform::PipeFolder::create(dir / "pipes");
    ASSERT_TRUE(folder);
    auto first = platform::create_pipe(*folder, "zavo-test-video");
    auto pipe = platform::create_pipe(*folder, "zavo-test-0");
    ASSERT_TRUE(first && pipe);
    const std::string path = pipe->path();
    auto clock = std::make_shared<test::ManualClock>();
    auto queue = SampleQueue::create(2, 192000);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread writer(run_pipe_writer, PipeWriterArgs{std::move(*pipe), queue, stop, 48000, 2, clock});

    const int first_reader = ::open(first->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto before = steady::now();
    std::atomic<bool> no{false};
    const bool first_open = first_reader >= 0 && first->connect(no).has_value();
    queue->push(std::vector<float>(c.old_samples, 0.9f));
    queue->push(std::vector<float>(960, 0.5f));  // the newest 10 ms
    std::this_thread::sleep_for(100ms);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool waits = clock->wait_for_sleepers();
    const auto after = steady::now();
    std::vector<float> opening;
    if (reader >= 0) {
      ::fcntl(reader, F_SETFL, O_NONBLOCK);
      for (float sample = 0; ::read(reader, &sample, 4) == 4;) opening.push_back(sample);
    }
    stop->store(true);
    clock->release();
    platform::release_pipe_wait(path);
    writer.join();
    if (reader >= 0) ::close(reader);
    if (first_reader >= 0) ::close(first_reader);
    ASSERT_TRUE(first_open && reader >= 0 && waits);

    const std::size_t frames = opening.size() / 2;
    EXPECT_GE(frames, 4800u) << "at least the 100 ms FFmpeg opened this pipe later";
    EXPECT_LE(frames, due_frames(after - before, 48000));
    ASSERT_GE(frames, 480u);
    EXPECT_EQ(std::vector<float>(opening.end() - 960, opening.end()), std::vector<float>(960, 0.5f))
        << "the newest sound ends the opening";
    EXPECT_EQ(std::vector<float>(opening.begin(), opening.end() - 960),
              std::vector<float>(opening.size() - 960, c.silence_first ? 0.0f : 0.9f));
  }
}

TEST_F(PipeWriterRun, AfterAnHourLongStallEachCycleWritesOneSecondOfSilence) {
  reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader_, 0);
  EXPECT_EQ(read_floats(2 * kOpeningFrames), std::vector<float>(2 * kOpeningFrames, 0.0f));
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(clock_->wait_for_sleepers());
    clock_->advance(cycle == 0 ? std::chrono::nanoseconds(1h) : std::chrono::nanoseconds(10ms));
    EXPECT_EQ(read_floats(96000), std::vector<float>(96000, 0.0f)) << "cycle " << cycle;
  }
  ASSERT_TRUE(clock_->wait_for_sleepers());
  // Nothing more than those three seconds was written.
  ::fcntl(reader_, F_SETFL, O_NONBLOCK);
  char byte;
  EXPECT_EQ(::read(reader_, &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(PipeWriterRun, StopWhileWaitingForTheReaderEndsWithoutWriting) {
  stop_->store(true);
  platform::release_pipe_wait(path_);
  writer_.join();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PipeWriterRun, EndsByItselfWhenTheReaderGoesAway) {
  reader_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader_, 0);
  ASSERT_TRUE(clock_->wait_for_sleepers());
  ::close(reader_);
  reader_ = -1;
  clock_->release();  // every cycle runs at once from here on
  clock_->advance(1s);  // and a second of silence is due: the write fails
  writer_.join();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(PipeWriterBytes, EncodesLittleEndianFloats) {
  std::vector<std::byte> bytes;
  encode_f32le({1.0f, -2.5f}, bytes);
  const unsigned char expected[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};
  ASSERT_EQ(bytes.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

}  // namespace
}  // namespace zavo::audio
