// The clip save's plan and its refusals before FFmpeg runs: which displays,
// which files, the length rules, a buffer that holds too little and a drive
// without room (free space injected).
#include "core/engine/save_clip.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/pipeline/pipeline_shared.hpp"
#include "core/pipeline/save.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using Copy = OutputPick::Copy;
using Crop = OutputPick::Crop;

// Each display's two strings are equal, so a row can name it by one letter. A, B and C stand at
// positions 0, 1 and 2, the numbers `chosen` and the expected positions use.
const std::vector<CapturedDisplay> kABC = {{"A", "A"}, {"B", "B"}, {"C", "C"}};
// Three tiles of 100 by 50 side by side, at x = 0, 100 and 200. A tile belongs to the display at
// the same index, so the order here has to follow kABC.
const std::vector<Tile> kTiles = {{0, 0, 100, 50}, {100, 0, 100, 50}, {200, 0, 100, 50}};

TEST(PlanClipOutputs, OneRowPerKindOfCapture) {
  struct Case {
    std::string what;
    std::vector<CapturedDisplay> captured;
    bool separate;
    std::vector<Tile> tiles;
    std::vector<std::uint32_t> chosen;
    // Compared as a whole vector, so the order of the clips counts as well as their content. An
    // output with no display ids is one clip of the whole capture.
    std::vector<ClipOutput> outputs;
  };
  // An empty `chosen` means every display, and naming all of them must plan the same as naming
  // none. With separate streams each display becomes a clip copied from the stream at its
  // position: {0, 2} gives A from stream 0 and C from stream 2. On a tiled canvas all displays are
  // a plain copy, as there is nothing to cut away; only a real subset such as {0, 2} needs a crop
  // of tiles 0 and 2 into one clip.
  const std::vector<Case> cases = {
      {"area or window", {}, false, {}, {}, {{{}, {Copy{}}}}},
      {"one display, that one chosen", {{"A", "A"}}, false, {}, {0}, {{{}, {Copy{}}}}},
      {"separate, all", kABC, true, {}, {}, {{{"A"}, {Copy{0}}}, {{"B"}, {Copy{1}}}, {{"C"}, {Copy{2}}}}},
      {"separate, all named", kABC, true, {}, {0, 1, 2},
       {{{"A"}, {Copy{0}}}, {{"B"}, {Copy{1}}}, {{"C"}, {Copy{2}}}}},
      {"separate, some", kABC, true, {}, {0, 2}, {{{"A"}, {Copy{0}}}, {{"C"}, {Copy{2}}}}},
      {"tiled, all", kABC, false, kTiles, {}, {{{}, {Copy{}}}}},
      {"tiled, all named", kABC, false, kTiles, {0, 1, 2}, {{{}, {Copy{}}}}},
      {"tiled, some", kABC, false, kTiles, {0, 2}, {{{"A", "C"}, {Crop{{kTiles[0], kTiles[2]}}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_clip_outputs(c.captured, c.separate, c.tiles, c.chosen), c.outputs) << c.what;
  }
}

TEST(ChooseClipDisplays, PositionsInCaptureOrderOrTheFirstIdNotCaptured) {
  struct Case {
    std::vector<CapturedDisplay> captured;
    std::vector<std::string> wanted;
    std::variant<std::vector<std::uint32_t>, std::string> result;
  };
  const std::string not_captured =
      "Display {} is not being captured, so it cannot be saved. Choose among the displays being captured.";
  // Positions come back in capture order and without duplicates: B, A, B gives {0, 1}. With
  // several unknown ids the refusal names the first in the order asked, so A, x11:DP-9, Q names
  // x11:DP-9 and not Q.
  const std::vector<Case> cases = {
      {kABC, {}, std::vector<std::uint32_t>{}},
      {kABC, {"B", "A", "B"}, std::vector<std::uint32_t>{0, 1}},
      {kABC, {"C"}, std::vector<std::uint32_t>{2}},
      {kABC, {"a"}, fmt::format(fmt::runtime(not_captured), "a")},  // letter case counts
      {kABC, {"A", "x11:DP-9", "Q"}, fmt::format(fmt::runtime(not_captured), "x11:DP-9")},
      {{}, {"X"}, fmt::format(fmt::runtime(not_captured), "X")},  // an area or window capture
      {{}, {}, std::vector<std::uint32_t>{}},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_clip_displays(c.captured, c.wanted);
    // The alternative held by the variant picks the check: positions mean success, a string is the
    // full text of the expected refusal.
    if (const auto* positions = std::get_if<std::vector<std::uint32_t>>(&c.result)) {
      ASSERT_TRUE(chosen) << chosen.error().fmt();
      EXPECT_EQ(*chosen, *positions);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().kind(), CoreError::Kind::Invalid);
      EXPECT_EQ(chosen.error().fmt(), std::get<std::string>(c.result));
    }
  }
}

TEST(SecondsBehind, OnlyMoreThanASecondCountsInWholeSeconds) {
  // The lag is moment minus end: 20.0 - 18.9 = 1.1 rounds to 1, 20.0 - 17.5 = 2.5 to 3, and 60.0 -
  // 12.2 = 47.8 to 48. A lag of 1e10 does not fit 32 bits and is held at the largest value, and a
  // NaN moment yields no lag.
  const struct {
    double moment, end;
    std::optional<std::uint32_t> behind;
  } cases[] = {
      {20.0, 20.3, std::nullopt},  // ahead of the moment
      {20.0, 19.96, std::nullopt},
      {20.0, 19.0, std::nullopt},  // exactly one second
      {20.0, 18.9, 1},
      {20.0, 17.5, 3},  // halves away from zero
      {60.0, 12.2, 48},
      {1e10, 0.0, 4294967295u},
      {std::nan(""), 1.0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_behind(c.moment, c.end), c.behind) << c.moment << " " << c.end;
}

TEST(NoticeAfter, TellsOnlyWhenItOutlivesItsDelay) {
  // Atomic because the notice tells from another thread: the loop below only reads and sleeps, so
  // it could not raise the count itself.
  std::atomic<int> told{0};
  { NoticeAfter notice(std::chrono::hours(1), [&] { ++told; }); }  // dropped at once, without waiting an hour
  EXPECT_EQ(told.load(), 0);
  {
    NoticeAfter notice(std::chrono::milliseconds(1), [&] { ++told; });
    // Bounds the wait so that a notice that never tells fails the test instead of hanging it;
    // normally the loop ends at the first tell.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read after the notice is destroyed, so a second tell on its way out would show as 2.
  EXPECT_EQ(told.load(), 1);
}

// A running capture as far as a save sees it: the shared state of a pipeline
// whose list the test writes, with no FFmpeg behind it.
class ListedPipeline final : public CapturePipeline {
 public:
  ListedPipeline(std::filesystem::path folder, std::vector<CapturedDisplay> displays,
                 std::shared_ptr<std::atomic<std::uint32_t>> buffer)
      : displays_(std::move(displays)) {
    shared_->folder = std::move(folder);
    // No program is there, so these tests must get their answers from the checks that come before
    // FFmpeg.
    shared_->ffmpeg = "/nonexistent/ffmpeg";
    shared_->buffer_seconds = std::move(buffer);
  }
  std::filesystem::path folder() const override { return shared_->folder; }
  std::filesystem::path ffmpeg() const override { return shared_->ffmpeg; }
  std::vector<CapturedDisplay> displays() const override { return displays_; }
  bool separate_streams() const override { return false; }
  std::vector<Tile> tiles() const override { return {}; }
  std::vector<std::string> encoder_names() const override { return {"libx264"}; }
  std::vector<std::string> track_titles() const override { return {}; }
  bool in_memory() const override { return false; }
  void stop() override { shared_->stopping = true; }
  bool is_recording() const override { return false; }
  std::optional<std::string> last_error() const override { return shared_->failure_text(); }
  PipelineBufferStatus buffer_status() const override { return {}; }
  // Taking and saving go through the real functions on the shared state, so the refusals tested
  // are those of the production code; only the segments and their list are made up.
  Result<std::shared_ptr<const HeldClip>> take_clip(double seconds) override {
    return TRY(take_clip_segments(shared_, seconds));
  }
  Result<void> save_taken(const HeldClip& taken, const ClipSaveRequest& request) override {
    return save_clip_taken(shared_, taken, request);
  }

  // `count` one-second segments of `bytes` each, listed and on disk; the
  // timeline stands at their end.
  void fill(int count, std::uint64_t bytes) {
    // One list row per segment: name, start and end in seconds, for example
    // "seg_00000000.ts,0.0,1.0" for the first.
    std::string lines;
    for (int i = 0; i < count; ++i) {
      const std::string name = fmt::format("seg_{:08}.ts", i);
      test::write_file(shared_->folder / name, std::string(bytes, 'x'));
      lines += fmt::format("{},{}.0,{}.0\n", name, i, i + 1);
    }
    test::write_file(shared_->folder / "segments.csv", lines);
    std::lock_guard lock(shared_->origin_mutex);
    // Setting the origin `count` seconds back makes the media time now about `count`, the end of
    // the last segment. Otherwise the list and the clock would disagree on how much has been
    // captured.
    shared_->media_origin = PipelineClock::now() - std::chrono::seconds(count);
  }
  // Every hold of the buffer, open ones and held stretches (by their first index).
  std::vector<std::uint64_t> holds() const {
    // Copied under the list's lock, so the caller gets a snapshot it can inspect without holding
    // it.
    std::lock_guard lock(shared_->list_mutex);
    std::vector<std::uint64_t> all = shared_->list.holds;
    for (const auto& range : shared_->list.held_ranges) all.push_back(range.first);
    return all;
  }

 private:
  std::shared_ptr<PipelineShared> shared_ = std::make_shared<PipelineShared>();
  std::vector<CapturedDisplay> displays_;
};

class SaveClip : public testing::Test {
 protected:
  // `free_space` lets a test decide what the drive reports; left out, an empty query is passed on.
  std::shared_ptr<Engine> engine(FreeSpaceQuery free_space = {}) {
    EngineInputs inputs;
    inputs.data_dir = dir_ / "data";
    inputs.cache_dir = dir_ / "cache";
    inputs.events = sink_;
    inputs.settings = Settings::defaults();
    inputs.library = library_;
    inputs.program_dir = dir_ / "program";
    inputs.disk_free_space = std::move(free_space);
    return Engine::create(std::move(inputs));
  }
  std::shared_ptr<ListedPipeline> capture(Engine& e, std::vector<CapturedDisplay> displays = {{"x11:A", "A"}}) {
    // The session folder has to exist before fill() writes segments into it.
    std::filesystem::create_directories(dir_ / "session");
    auto p = std::make_shared<ListedPipeline>(dir_ / "session", std::move(displays), e.buffer_seconds());
    // The engine and the test share this pipeline, so a test can fill it after it is set.
    e.state.pipeline.set(p);
    return p;
  }
  std::vector<std::filesystem::path> clips() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code a missing folder yields no entries instead of throwing, so an empty
    // result does not tell a missing folder from an empty one.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "library/clips", ec)) out.push_back(entry.path());
    return out;
  }

  // Declared first because library_ is built from its path, and members are initialized in
  // declaration order.
  test::TempDir dir_;
  std::shared_ptr<test::CollectingEventSink> sink_ = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeLibrary> library_ = std::make_shared<test::FakeLibrary>(dir_ / "library");
};

TEST_F(SaveClip, WithoutCaptureOrWithALengthOfZeroNothingIsSaved) {
  auto e = engine();
  auto saved = e->save_clip(5);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::NotCapturing);

  auto p = capture(*e);
  // Five seconds are buffered, so the refusal below is due to the length of zero and not to a
  // short buffer.
  p->fill(5, 10);
  saved = e->save_clip(0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(saved.error().fmt(), "A clip must be at least 1 second long.");
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(SaveClip, AnAreaCaptureRefusesAnyDisplayId) {
  auto e = engine();
  // An empty display list stands for an area or window capture.
  capture(*e, {})->fill(5, 10);
  auto saved = e->save_clip(3, std::vector<std::string>{"x11:DP-1"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().fmt(),
            "Display x11:DP-1 is not being captured, so it cannot be saved. Choose among the displays being "
            "captured.");
}

TEST_F(SaveClip, TwoSecondsAfterStartTheBufferIsTooShortForTheConfiguredLength) {
  auto e = engine();
  auto p = capture(*e);
  p->fill(2, 10);
  auto saved = e->save_clip(std::nullopt);  // the settings' 30 s
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::BufferTooShort);
  EXPECT_EQ(saved.error().fmt(), "The replay buffer only holds 2.0 s so far.");
  // A refused save must leave no hold behind on the buffer's segments.
  EXPECT_TRUE(p->holds().empty());
  EXPECT_TRUE(clips().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "library/clips"));  // the library is not reached
}

TEST_F(SaveClip, ADriveWithoutRoomRefusesWithTheSizesAndHoldsNothing) {
  constexpr std::uint64_t MiB = 1048576;
  // Declared before the engine, whose query refers to it, so that it outlives the engine.
  std::vector<std::filesystem::path> asked;
  auto e = engine([&](const std::filesystem::path& p) {
    asked.push_back(p);
    // 500 free is less than the 50 needed plus the 512 kept spare, so the save is refused although
    // the clip alone would fit.
    return std::optional<std::uint64_t>(500 * MiB);
  });
  auto p = capture(*e);
  p->fill(10, 10 * MiB);  // ten segments of 10 MiB: the newest five are 50 MB
  auto saved = e->save_clip(5);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(saved.error().fmt(),
            "Not enough disk space for this clip: it needs about 50 MB and 500 MB is free on that drive (Zavo keeps "
            "512 MB spare). Free some space or choose a shorter length.");
  // Asked exactly once, and about the folder the clip would go to rather than the session's.
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{dir_ / "library/clips"});
  EXPECT_TRUE(p->holds().empty());
  EXPECT_TRUE(clips().empty());
  EXPECT_TRUE(library_->add_calls().empty());
  EXPECT_TRUE(sink_->events().empty());
}

}  // namespace
}  // namespace zavo
