/*
 * Drives the mixer one cycle at a time with a clock the tests advance by hand and captures that
 * deliver only what a test has queued, so sample and frame counts can be checked exactly. The
 * fixture keeps one state per process id and shares it with the fake capture, so a test can feed
 * packets or make reads fail after the mixer has taken ownership of the capture. A state exists
 * only once its process has been opened, which is why tests run a first cycle before touching it.
 */
#include "core/audio/app_mix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "tests/support/manual_clock.hpp"

namespace zavo::audio {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  // The copy keeps the host's byte order while append reads little-endian, so the tests assume a
  // little-endian host.
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// What a fake capture delivers: packets per stream (empty data: a hole).
struct FakeCaptureState {
  struct Packet {
    std::size_t stream = 0;
    std::vector<std::uint8_t> data;
    std::size_t hole = 0;
  };
  std::deque<Packet> packets;
  bool fail = false;
  int refreshes = 0;
};

class FakeLoopback final : public AppLoopback {
 public:
  explicit FakeLoopback(std::shared_ptr<FakeCaptureState> state) : state_(std::move(state)) {}
  bool read(const PacketSink& sink) override {
    // A failing read leaves queued packets in the shared state, where a reopened capture would
    // find them.
    if (state_->fail) return false;
    while (!state_->packets.empty()) {
      auto p = std::move(state_->packets.front());
      state_->packets.pop_front();
      if (p.hole) {
        sink(p.stream, nullptr, p.hole);
      } else {
        sink(p.stream, p.data.data(), p.data.size());
      }
    }
    return true;
  }
  void refresh(const ProcessTable&) override { ++state_->refreshes; }

 private:
  std::shared_ptr<FakeCaptureState> state_;
};

class Mix : public ::testing::Test {
 protected:
  // The callbacks hold the fixture itself, so later changes to table_ or refuse_ reach a mixer
  // that was built earlier.
  Mix() {
    facilities_.clock = clock_;
    facilities_.own_pid = 1;
    facilities_.processes = [this] { return table_; };
    facilities_.open = [this](std::uint32_t pid, const ProcessTable&)
        -> std::expected<std::unique_ptr<AppLoopback>, std::string> {
      // Recorded before the refusal, so opens_ counts attempts and not successes.
      opens_.push_back(pid);
      if (refuse_) return std::unexpected(std::string("refused"));
      // The state outlives the capture: a process opened a second time gets the same packets,
      // failure flag and refresh count.
      auto& state = states_[pid];
      if (!state) state = std::make_shared<FakeCaptureState>();
      return std::make_unique<FakeLoopback>(state);
    };
  }

  std::unique_ptr<AppMix> make(std::vector<std::string> apps) {
    return std::make_unique<AppMix>(std::move(apps), queue_, facilities_);
  }

  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<SampleQueue> queue_ = SampleQueue::create(2, kStereoQueueBound);
  ProcessTable table_{{1, 0, "zavo"}, {10, 1, "game"}, {20, 1, "chat"}};
  std::map<std::uint32_t, std::shared_ptr<FakeCaptureState>> states_;
  std::vector<std::uint32_t> opens_;
  bool refuse_ = false;
  AppMixFacilities facilities_;
};

TEST(Limiter, BendsOnlyWhatIsAboveTheThreshold) {
  struct Case {
    float in, want, tolerance;
  };
  // The threshold itself passes unchanged, hence the zero tolerance at 0.9 and -0.9. An input of
  // 100 gives about 0.9999, still below the limit.
  for (const auto& c : {Case{1.2f, 0.975f, 1e-6f}, Case{-1.2f, -0.975f, 1e-6f}, Case{0.9f, 0.9f, 0.0f},
                        Case{0.5f, 0.5f, 0.0f}, Case{-0.9f, -0.9f, 0.0f}, Case{100.0f, 1.0f, 1e-3f}}) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(limit_sample(c.in), c.want, c.tolerance);
    EXPECT_LE(std::fabs(limit_sample(c.in)), 1.0f);
  }
}

TEST(StreamBuffers, PendingIsCappedAndPartialFloatsWait) {
  struct Case {
    const char* what;
    std::size_t samples;
    std::size_t want;
  };
  for (const auto& c : {Case{"short", 10, 10}, Case{"empty", 0, 0}, Case{"at the cap", 24000, 24000},
                        Case{"over the cap", 30000, 24000}}) {
    SCOPED_TRACE(c.what);
    StreamBuffer b;
    std::vector<float> v(c.samples);
    // Numbered samples show which end was cut: of 30000, the first 6000 go and the last is still
    // 29999.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    const auto raw = bytes_of(v);
    b.append(raw.data(), raw.size());
    EXPECT_EQ(b.pending.size(), c.want);
    if (c.want) {
      EXPECT_EQ(b.pending.back(), static_cast<float>(c.samples - 1)) << "the oldest are dropped";
    }
  }
  // Three bytes wait for the fourth; a hole is silence.
  StreamBuffer b;
  const auto raw = bytes_of({0.25f});
  b.append(raw.data(), 3);
  EXPECT_TRUE(b.pending.empty());
  b.append(raw.data() + 3, 1);
  // Eight bytes without data become two zero samples, placed after the float that the fourth byte
  // completed.
  b.append(nullptr, 8);
  EXPECT_EQ(b.pending, (std::deque<float>{0.25f, 0.0f, 0.0f}));
}

TEST_F(Mix, TwoProgramsAtPointSixAreLimitedAndShortStreamsAddSilence) {
  auto mix = make({"game", "chat"});
  // No time has passed, so no frames are due and nothing reaches the queue yet.
  mix->cycle();  // opens both at time 0
  ASSERT_EQ(opens_, (std::vector<std::uint32_t>{10, 20}));
  // 960 samples are 480 frames, the whole block; the other program's 480 samples fill only its
  // first half. The sum is 1.2 up to index 479, limited to 0.975, and plain 0.6 after it.
  states_[10]->packets.push_back({0, bytes_of(std::vector<float>(960, 0.6f))});
  states_[20]->packets.push_back({0, bytes_of(std::vector<float>(480, 0.6f))});
  clock_->advance(10ms);  // 480 frames due
  mix->cycle();
  const auto got = queue_->take_frames();
  ASSERT_EQ(got.size(), 960u);
  EXPECT_NEAR(got[0], 0.975f, 1e-6f);
  EXPECT_NEAR(got[479], 0.975f, 1e-6f);
  EXPECT_FLOAT_EQ(got[480], 0.6f) << "the shorter program gave silence for the rest";
  EXPECT_EQ(mix->produced(), 480u);
}

TEST_F(Mix, NothingCapturedIsSilenceAtTheFullRate) {
  auto mix = make({"nothing-runs"});
  for (int i = 0; i < 5; ++i) {
    clock_->advance(10ms);
    mix->cycle();
  }
  const auto got = queue_->take_frames();
  // Five steps of 10 ms are 50 ms, or 2400 frames of two samples.
  EXPECT_EQ(got.size(), 2u * 2400u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(Mix, AFailedOpenIsNotRetriedWithinTenSeconds) {
  refuse_ = true;
  auto mix = make({"game"});
  mix->cycle();
  EXPECT_EQ(opens_.size(), 1u);
  // The next refresh is due 2 s after the last one ran, not on a fixed grid. Running one at 7.9 s
  // puts the following one at 9.9 s, just inside the retry time.
  clock_->advance(7900ms);  // a refresh at 7.9 s
  mix->cycle();
  refuse_ = false;
  clock_->advance(2s);  // and at 9.9 s
  mix->cycle();
  EXPECT_EQ(opens_.size(), 1u) << "no new attempt within 10 s";
  clock_->advance(2s);  // at 11.9 s the failure is forgotten
  mix->cycle();
  EXPECT_EQ(opens_.size(), 2u);
  EXPECT_TRUE(mix->has_capture(10));
}

TEST_F(Mix, FollowsProgramsAndReopensAFailedRead) {
  auto mix = make({"game"});
  mix->cycle();
  ASSERT_TRUE(mix->has_capture(10));
  states_[10]->fail = true;
  // Too short for a refresh, so the closed capture is not reopened in the same step.
  clock_->advance(10ms);
  mix->cycle();
  EXPECT_FALSE(mix->has_capture(10)) << "a failing read closes the capture";
  // Must be cleared before the next refresh: reads follow openings within a cycle, so the reopened
  // capture would be closed again at once.
  states_[10]->fail = false;
  table_.push_back({11, 1, "game"});
  clock_->advance(2s);
  mix->cycle();
  EXPECT_TRUE(mix->has_capture(10)) << "opened again at the refresh";
  EXPECT_TRUE(mix->has_capture(11)) << "a program that started is captured";
  std::erase_if(table_, [](const ProcessEntry& p) { return p.pid == 10; });
  clock_->advance(2s);
  mix->cycle();
  EXPECT_FALSE(mix->has_capture(10)) << "one that exited is closed";
  // Process 11 was opened after the earlier refresh had updated the captures then open, so its
  // count comes from this last one.
  EXPECT_GE(states_[11]->refreshes, 1) << "open captures look for new streams at each refresh";
}

TEST_F(Mix, AStallOfAnHourIsCaughtUpInBlocksOfOneSecond) {
  auto mix = make({"game"});
  mix->cycle();
  clock_->advance(1h);
  std::uint64_t frames = 0;
  std::size_t largest = 0;
  // 3600 blocks of one second are needed; the bound of 4000 ends the loop should production stop
  // short.
  for (int i = 0; i < 4000 && mix->produced() < 3600u * 48000u; ++i) {
    mix->cycle();
    // Emptying the queue after each cycle makes its size that of a single block.
    const auto got = queue_->take_frames();
    largest = std::max(largest, got.size());
    frames += got.size() / 2;
  }
  EXPECT_LE(largest, 2u * 48000u) << "one block holds at most one second";
  EXPECT_EQ(frames, 3600u * 48000u);
  EXPECT_EQ(mix->produced(), 3600u * 48000u);
}

}  // namespace
}  // namespace zavo::audio
