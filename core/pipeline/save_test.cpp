// The save road's rules without FFmpeg: the segment choice, the disk check and
// its message, the inputs, the wait on a list that a test writes, and the
// failures before FFmpeg runs leaving no hold.
#include "core/pipeline/save.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "tests/support/decimal_comma_locale.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// Checks the rules of a save on made-up data: segments built in memory, argument lists compared
// word for word, and errors compared by kind and text. For the parts that read a live buffer, the
// ListedBuffer fixture fills a PipelineShared by hand, writes segment files and their
// segments.csv, and moves the timeline by setting its origin. The waits and saves then work on
// that shared state under its own mutexes. Where a program path is required it is /bin/false or a
// path that does not exist, so no clip can come out of it.
std::vector<Segment> one_second_segments(int count, std::uint64_t first = 0) {
  std::vector<Segment> out;
  for (int i = 0; i < count; ++i) {
    const auto index = first + static_cast<std::uint64_t>(i);
    // Name, index and times all follow from one number: index 3 gives seg_00000003.ts from 3.0 to
    // 4.0 s. The 1000 matches the length of the files that ListedBuffer writes.
    out.push_back({fmt::format("seg_{:08}.ts", index), index, static_cast<double>(index),
                   static_cast<double>(index + 1), 1000});
  }
  return out;
}

std::vector<std::uint64_t> indices(const std::vector<Segment>& segments) {
  std::vector<std::uint64_t> out;
  for (const auto& s : segments) out.push_back(s.index);
  return out;
}

// Segments are added from the newest backwards until they reach the length less 0.05 s, and come
// back in time order. If the buffer runs out first, up to 0.5 s may be missing; beyond that the
// error is the number of seconds held. So 2 s satisfy 2.5 but not 2.51.
TEST(SelectClipSegments, TakesTheNewestUntilTheLengthIsCoveredWithinTolerance) {
  struct Case {
    int segments;
    double length;
    std::vector<std::uint64_t> chosen;  // empty with `short_by`
    // When set, the selection must fail with this many seconds; when empty, it must succeed with
    // the indices in chosen.
    std::optional<double> available;
  };
  const std::vector<Case> cases = {
      {5, 3.0, {2, 3, 4}, {}},
      {5, 2.05, {3, 4}, {}},     // 2 s reaches 2.05 - 0.05
      {5, 2.06, {2, 3, 4}, {}},
      {5, 0.05, {}, {}},         // nothing is wanted beyond the tolerance
      {5, 60.0, {}, 5.0},
      {2, 2.5, {0, 1}, {}},      // 0.5 s short is still a clip
      {2, 2.51, {}, 2.0},
      {0, 1.0, {}, 0.0},
  };
  for (const auto& c : cases) {
    const auto segments = one_second_segments(c.segments);
    const auto picked = select_clip_segments(segments, c.length);
    if (c.available) {
      ASSERT_FALSE(picked) << c.length;
      EXPECT_DOUBLE_EQ(picked.error(), *c.available);
    } else {
      ASSERT_TRUE(picked) << c.length;
      EXPECT_EQ(indices(*picked), c.chosen) << c.length;
    }
  }
}

TEST(SelectClipSegments, ABackwardsSegmentCountsNothingButIsStillTaken) {
  auto segments = one_second_segments(3);
  // Segment 1 now runs from 1.0 back to 0.5. Segment 2 counts 1 s, segment 1 counts nothing, and
  // segment 0 brings the sum to 2 s. Segment 1 stays in the result, so the clip has no hole in its
  // sequence.
  segments[1].end = segments[1].start - 0.5;
  const auto picked = select_clip_segments(segments, 2.0);
  ASSERT_TRUE(picked);
  EXPECT_EQ(indices(*picked), (std::vector<std::uint64_t>{0, 1, 2}));
}

// The need is the estimate plus 512 MB. 100 + 512 = 612, so 600 MB free is refused while exactly
// 612 is enough. In the second case 2252 / 1024 is shown as 2.2 GB and 2560 / 1024 as 2.5 GB.
TEST(CheckDiskSpace, RefusesBelowTheEstimatePlusTheSpareWithSizesInTheMessage) {
  constexpr std::uint64_t MiB = 1048576;
  struct Case {
    std::uint64_t estimate, free;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {100 * MiB, 600 * MiB,
       "Not enough disk space for this clip: it needs about 100 MB and 600 MB is free on that drive (Zavo keeps "
       "512 MB spare). Free some space or choose a shorter length."},
      {2252 * MiB, 2560 * MiB,
       "Not enough disk space for this clip: it needs about 2.2 GB and 2.5 GB is free on that drive (Zavo keeps "
       "512 MB spare). Free some space or choose a shorter length."},
      {100 * MiB, 612 * MiB, std::nullopt},
      {UINT64_MAX, UINT64_MAX, std::nullopt},  // the need saturates
  };
  for (const auto& c : cases) {
    // The query ignores the path and returns the number from the table, so the result does not
    // depend on the machine's own drives.
    const auto checked =
        check_disk_space("/x", c.estimate, "this clip", [&](const std::filesystem::path&) { return c.free; });
    if (c.message) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), CoreError::Kind::Invalid);
      EXPECT_EQ(checked.error().fmt(), *c.message);
    } else {
      EXPECT_TRUE(checked) << checked.error().fmt();
    }
  }
  // Free space that cannot be told does not block a save, not even with the largest possible
  // estimate.
  EXPECT_TRUE(check_disk_space("/x", UINT64_MAX, "Vuvido", [](const auto&) { return std::nullopt; }));
}

TEST(CheckDiskSpace, AFolderNotMadeYetAsksItsNearestExistingAncestor) {
  test::TempDir dir;
  // No query is passed, so the system is asked about a path that does not exist yet. An estimate
  // of 1 byte still needs the 512 MB spare on the drive that holds the temporary folder.
  EXPECT_TRUE(check_disk_space(dir / "not/made/yet", 1, "this clip"));
}

// Under a decimal-comma locale, as GTK leaves the program on a German desktop.
class SizeText : public test::DecimalCommaLocale {};

// The unit changes at 1024 MB: 1023 stays in whole megabytes and 1024 becomes "1.0 GB". The
// decimal sign must remain a point even though the fixture's locale uses a comma.
TEST_F(SizeText, WholeMegabytesThenGigabytesWithOneDecimal) {
  EXPECT_EQ(size_text(0), "0 MB");
  EXPECT_EQ(size_text(1048576ull * 1023), "1023 MB");
  EXPECT_EQ(size_text(1048576ull * 1024), "1.0 GB");
  EXPECT_EQ(size_text(1048576ull * 1536), "1.5 GB");
}

TEST(SegmentInputs, NamesOnDiskAndStoreAddressesInMemory) {
  PipelineShared on_disk;
  // Without a store the names pass through unchanged, relative to the session folder.
  EXPECT_EQ(segment_inputs(on_disk, {"seg_00000012.ts", "parts/part_0001.ts"}),
            (std::vector<std::string>{"seg_00000012.ts", "parts/part_0001.ts"}));
  PipelineShared in_memory;
  auto store = MemStore::start();
  ASSERT_TRUE(store) << store.error().fmt();
  // Setting the store is what turns this state into an in-memory buffer; nothing else differs from
  // the one above.
  in_memory.store = *store;
  const auto inputs = segment_inputs(in_memory, {"seg_00000012.ts", "parts/part_0001.ts"});
  // A segment turns into a local address made of the store's port, its token and the name. The
  // entry under parts/ remains a path even with a store, so a single list can mix both kinds.
  EXPECT_EQ(inputs[0],
            fmt::format("http://127.0.0.1:{}/{}/seg_00000012.ts", (*store)->port(), (*store)->token()));
  EXPECT_EQ(inputs[1], "parts/part_0001.ts");
}

TEST(ConcatArgs, OneRunMapsEachOutputAndWritesItsTmpFile) {
  // Saves go into the library under ULID names, whose unfinished files the
  // library's start-up sweep knows.
  const std::string a = "/l/01JH00000000000000000000AA", b = "/l/01JH00000000000000000000BB",
                    c = "/l/01JH00000000000000000000CC";
  // One FFmpeg run reads the joined input once and writes three files: two with a single picture
  // stream each, and one, without a stream number, with everything.
  const auto args = concat_args("/s/concat-X.txt", {{0, a + ".mp4"}, {1, b + ".mp4"}, {std::nullopt, c + ".mp4"}});
  // The exact order matters, since FFmpeg applies options to the output that follows them. "0:a?"
  // lets a capture without sound pass, and "-f mp4" is needed because the ending ".tmp" does not
  // tell FFmpeg the format.
  EXPECT_EQ(args, (std::vector<std::string>{
                      "-hide_banner", "-loglevel", "error", "-nostats", "-y", "-protocol_whitelist",
                      "concatf,concat,file,subfile,http,tcp", "-i", "concatf:/s/concat-X.txt",
                      "-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
                      a + ".mp4.tmp",
                      "-map", "0:v:1", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
                      b + ".mp4.tmp",
                      "-map", "0", "-c", "copy", "-movflags", "+faststart", "-f", "mp4", c + ".mp4.tmp"}));
}

// Each output, copied or cut out, names its sound tracks in order (a title
// may hold "=" or ":"; FFmpeg splits the metadata at its first "=").
TEST(SaveArgs, EveryOutputNamesItsSoundTracks) {
  // The position in this list is the number of the sound track, and each title is written twice,
  // as title and as handler_name. The second one contains ":" and "=" to show that titles are
  // passed on without escaping.
  const std::vector<std::string> titles = {"System audio", "Apps: a=b"};
  const std::vector<std::string> named = {"-metadata:s:a:0", "title=System audio", "-metadata:s:a:0",
                                          "handler_name=System audio", "-metadata:s:a:1", "title=Apps: a=b",
                                          "-metadata:s:a:1", "handler_name=Apps: a=b"};
  // Looks for the words as one unbroken run, so a test fails on a wrong order or on something in
  // between, not just on a missing word.
  const auto contains = [](const std::vector<std::string>& args, const std::vector<std::string>& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };
  // Two outputs with two titles each. The first track's option must therefore appear four times in
  // all: title and handler_name, once per output.
  const auto copies = concat_args("/s/l.txt", {{0, "/l/a.mp4"}, {std::nullopt, "/l/b.mp4"}}, titles);
  std::vector<std::string> first(named);
  first.insert(first.begin(), {"-map", "0:v:0", "-map", "0:a?"});
  first.insert(first.end(), {"-c", "copy", "-movflags", "+faststart", "-f", "mp4", unfinished_save_path("/l/a.mp4").string()});
  // For the output that takes every stream, the names must stand between "-map 0" and the codec
  // option; the closing "-c" pins that place.
  std::vector<std::string> second(named);
  second.insert(second.begin(), {"-map", "0"});
  second.push_back("-c");
  EXPECT_TRUE(contains(copies, first)) << ::testing::PrintToString(copies);
  EXPECT_TRUE(contains(copies, second)) << ::testing::PrintToString(copies);
  const EncoderPlan plan{{}, "format=yuv420p", {"-c:v", "libx264"}};
  const auto cut = cutout_args("/s/l.txt", plan, {{0, 0, 64, 32}}, "/l/c.mp4.tmp", titles);
  EXPECT_TRUE(contains(cut, named)) << ::testing::PrintToString(cut);
  // FFmpeg takes the last argument as the output file, so the titles must not end up behind it.
  EXPECT_EQ(cut.back(), "/l/c.mp4.tmp");
  // Without titles (a capture with no sound), nothing is added.
  EXPECT_EQ(std::count(copies.begin(), copies.end(), "-metadata:s:a:0"), 4);
  const auto plain = concat_args("/s/l.txt", {{std::nullopt, "/l/b.mp4"}});
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "-metadata:s:a:0"), plain.end());
}

TEST(CutoutArgs, TheEncoderPlanAroundTheGraph) {
  // Each part of the plan has its own place: the global arguments go before the input, the filter
  // becomes the last link of the graph, and the output arguments follow the maps. The tile {0, 0,
  // 64, 32} is x, y, width, height, while crop wants the size first, hence crop=64:32:0:0.
  const EncoderPlan plan{{"-init_hw_device", "x"}, "format=yuv420p", {"-c:v", "libx264"}};
  EXPECT_EQ(cutout_args("/s/l.txt", plan, {{0, 0, 64, 32}}, "/l/a.mp4.tmp"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-init_hw_device", "x",
                                      "-protocol_whitelist", "concatf,concat,file,subfile,http,tcp", "-i",
                                      "concatf:/s/l.txt", "-filter_complex",
                                      "[0:v]crop=64:32:0:0,format=yuv420p[vout]", "-map", "[vout]", "-map", "0:a?",
                                      "-c:v", "libx264", "-fps_mode", "passthrough", "-c:a", "copy", "-movflags",
                                      "+faststart", "-f", "mp4", "/l/a.mp4.tmp"}));
}

TEST(SaveSegments, CutOutCallsTheEncoderFirstThenNeedsInputs) {
  test::TempDir dir;
  const std::vector<SaveOutput> outputs = {{SaveOutput::CutOut{{{0, 0, 2, 2}}}, dir / "a.mp4"}};
  int calls = 0;
  auto failing = [&]() -> Result<EncoderPlan> {
    ++calls;
    return fail(CoreError::no_encoder());
  };
  const SaveWatch watch{std::string(kClipStalledText)};
  // There are no inputs either, yet the encoder's error is the one returned, so the encoder is
  // asked before the inputs are looked at.
  auto result = save_segments("/bin/false", dir.path(), {}, outputs, failing, watch);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::NoEncoder);
  EXPECT_EQ(calls, 1);
  // Now the callback delivers a plan, and the missing inputs come to light as the next error.
  result = save_segments("/bin/false", dir.path(), {}, outputs, [] { return Result<EncoderPlan>(EncoderPlan{}); },
                         watch);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt(), "There is nothing to save yet.");
  // With no outputs even an empty encoder function does no harm. Had a run been started,
  // /bin/false would have failed it.
  EXPECT_TRUE(save_segments("/bin/false", dir.path(), {}, {}, {}, watch));  // nothing asked, nothing run
}

// A buffer on disk whose list a test writes: the list watcher reads it as it
// reads FFmpeg's, with no FFmpeg running.
class ListedBuffer : public testing::Test {
 protected:
  ListedBuffer() {
    shared_ = std::make_shared<PipelineShared>();
    shared_->folder = dir_.path();
    // /bin/false exits with an error at once, so a save that got as far as running FFmpeg could
    // not pass as a success.
    shared_->ffmpeg = "/bin/false";
    shared_->buffer_seconds->store(30);
    // The clock is the real one plus ahead_ in nanoseconds. The function reads this fixture, so
    // the shared state must not ask for the time after the fixture is gone.
    shared_->now = [this] { return PipelineClock::now() + ahead_.load() * 1ns; };
  }
  // Appends segments `first` … `first + count - 1`, one second each, with their files.
  void list(std::uint64_t first, int count) {
    std::string lines;
    for (const auto& s : one_second_segments(count, first)) {
      // The files are written before the list that names them, so whoever reads a new line finds
      // its file already there. A line looks like "seg_00000003.ts,3.000000,4.000000".
      test::write_file(dir_ / s.name, std::string(1000, 'x'));
      lines += fmt::format("{},{:.6f},{:.6f}\n", s.name, s.start, s.end);
    }
    std::string old;
    // The earlier lines are kept and the new ones follow, so a test can let the buffer grow by
    // calling list again. On the first call there is no list yet.
    if (std::filesystem::exists(dir_ / "segments.csv")) old = test::read_file(dir_ / "segments.csv");
    test::write_file(dir_ / "segments.csv", old + lines);
  }
  // Sets the timeline so that `seconds` have passed.
  void at(double seconds) {
    // Moves the origin instead of the clock: with an origin 2 s before now, 2 s have passed, and
    // time goes on from there.
    std::lock_guard lock(shared_->origin_mutex);
    shared_->media_origin = shared_->now() - std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  }
  // Collects single holds and the starts of held ranges under the list's mutex, so one check for
  // empty covers both kinds.
  std::vector<std::uint64_t> holds() {
    std::lock_guard lock(shared_->list_mutex);
    std::vector<std::uint64_t> all = shared_->list.holds;
    for (const auto& range : shared_->list.held_ranges) all.push_back(range.first);
    return all;
  }

  test::TempDir dir_;
  std::atomic<std::int64_t> ahead_{0};
  std::shared_ptr<PipelineShared> shared_;
};

// A limit of 0 ms leaves no time to wait, so success means that the condition was already met.
// 0.04 s lies within 0.05 s of the start and needs no segment; 42.05 s is just reached by the end
// at 42.0.
TEST_F(ListedBuffer, WaitReturnsAtOnceWithinTheToleranceAndForAnEmptyStart) {
  EXPECT_TRUE(wait_for_segments(shared_, 0.04, 0ms));
  list(0, 42);
  // Newest end 42.0; a segment ending at 41.98 would do for 42.0 as well.
  EXPECT_TRUE(wait_for_segments(shared_, 42.05, 0ms));
  EXPECT_TRUE(wait_for_segments(shared_, 41.0, 0ms));
}

TEST_F(ListedBuffer, WaitWithoutANewSegmentIsAStallAndWithOneASuccess) {
  list(0, 3);
  // The list ends at 3.0 s and nothing is added during the 30 ms, so the wait runs out and reports
  // a stall.
  auto waited = wait_for_segments(shared_, 10.0, 30ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), CoreError::Kind::Ffmpeg);
  EXPECT_EQ(waited.error().fmt(), "FFmpeg did not close a segment in time; capture may be stalled.");

  std::thread closer([&] {
    // The short sleep lets the wait below begin first, so that the segment arrives during it and
    // not before.
    std::this_thread::sleep_for(20ms);
    list(3, 1);
  });
  // A segment came during the wait but does not reach 10 s: the save goes on with it.
  EXPECT_TRUE(wait_for_segments(shared_, 10.0, 300ms));
  // The thread is joined before the list is examined. Index 3 at the end shows that the wait took
  // the new line into the shared list.
  closer.join();
  std::lock_guard lock(shared_->list_mutex);
  EXPECT_EQ(shared_->list.segments.back().index, 3u);
}

TEST_F(ListedBuffer, WaitEndsWithAFailureStoredMeanwhile) {
  list(0, 1);
  {
    // The inner block releases failure_mutex before the wait, which would otherwise block on the
    // failure that it has to read.
    std::lock_guard lock(shared_->failure_mutex);
    shared_->failure = "FFmpeg exited with exit code: 1.";
  }
  // The stored failure comes back word for word in place of the stall message, so the user learns
  // the real cause.
  auto waited = wait_for_segments(shared_, 10.0, 1000ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().fmt(), "FFmpeg exited with exit code: 1.");
}

TEST_F(ListedBuffer, TooShortABufferAndARefusedDiskPushNoHold) {
  // Two segments and a timeline at 2.0 s fit together, so there is no newer segment to wait for
  // and the save goes straight on to the selection.
  list(0, 2);
  at(2.0);
  ClipSaveRequest request;
  request.seconds = 30.0;
  request.outputs = {{SaveOutput::Copy{}, dir_ / "clips/a.mp4"}};
  auto saved = save_clip_segments(shared_, request);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::BufferTooShort);
  EXPECT_EQ(saved.error().fmt(), "The replay buffer only holds 2.0 s so far.");
  EXPECT_TRUE(holds().empty());

  request.seconds = 2.0;
  std::vector<std::filesystem::path> asked;
  // Records each path it is asked about and claims 1000 free bytes, far below the spare. The
  // selection succeeds this time, so the disk check is what stops the save.
  request.free_space = [&](const std::filesystem::path& p) {
    asked.push_back(p);
    return std::optional<std::uint64_t>(1000);
  };
  saved = save_clip_segments(shared_, request);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().fmt(),
            "Not enough disk space for this clip: it needs about 0 MB and 0 MB is free on that drive (Zavo keeps "
            "512 MB spare). Free some space or choose a shorter length.");
  // Asked exactly once, about the folder of the output and not the file, even though that folder
  // has not been made.
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{dir_ / "clips"});
  EXPECT_TRUE(holds().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clips/a.mp4"));
}

TEST_F(ListedBuffer, AStoppingOrFailedPipelineSavesNothing) {
  list(0, 3);
  // Stopping without a stored failure counts as not capturing.
  shared_->stopping = true;
  auto saved = save_clip_segments(shared_, {.seconds = 1.0, .outputs = {{SaveOutput::Copy{}, dir_ / "a.mp4"}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::NotCapturing);
  {
    std::lock_guard lock(shared_->failure_mutex);
    // The stopping flag is still set, yet the stored failure now decides both the kind and the
    // text, so a failure outranks a plain stop.
    shared_->failure = "Capture stalled.";
  }
  saved = save_clip_segments(shared_, {.seconds = 1.0, .outputs = {{SaveOutput::Copy{}, dir_ / "a.mp4"}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Ffmpeg);
  EXPECT_EQ(saved.error().fmt(), "Capture stalled.");
}

TEST(ElapsedSeconds, NothingWhileTheOriginLiesAhead) {
  PipelineShared shared;
  // An origin in the future would give a negative time; the result must be exactly 0 instead. The
  // second half allows 0.5 s of slack, because the clock runs on between the two lines.
  shared.media_origin = PipelineClock::now() + 1h;
  EXPECT_EQ(elapsed_seconds(shared), 0.0);
  shared.media_origin = PipelineClock::now() - 2500ms;
  EXPECT_NEAR(elapsed_seconds(shared), 2.5, 0.5);
}

}  // namespace
}  // namespace zavo

namespace zavo {
namespace {

TEST(ConcatList, AListThatCannotBeWrittenIsAnIoErrorBeforeFfmpegRuns) {
  test::TempDir dir;
  // A plain file stands where the folder should be, so no list can be created inside it. The Io
  // kind and the list's path in the message show that the save stopped there, before the missing
  // FFmpeg was tried.
  test::write_file(dir / "not-a-folder", "x");
  auto joined = concat_to_mp4("/nonexistent/ffmpeg", dir / "not-a-folder", {"seg_00000000.ts"},
                              {{std::nullopt, dir / "a.mp4"}}, SaveWatch{std::string(kClipStalledText)});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), CoreError::Kind::Io);
  // The error names the list it could not write.
  EXPECT_NE(joined.error().fmt().find((dir / "not-a-folder" / "concat-").string()), std::string::npos)
      << joined.error().fmt();
  // The same holds for a cut-out: its callback delivers a plan, and the save then fails on the
  // list with the same kind of error, leaving no output.
  auto saved = save_segments("/nonexistent/ffmpeg", dir / "not-a-folder", {"seg_00000000.ts"},
                             {{SaveOutput::CutOut{{{0, 0, 2, 2}}}, dir / "b.mp4"}},
                             [] { return Result<EncoderPlan>(EncoderPlan{}); },
                             SaveWatch{std::string(kClipStalledText)});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.mp4"));
}

}  // namespace
}  // namespace zavo
