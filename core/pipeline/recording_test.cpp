// Long recordings without FFmpeg: the "recording.json" text and its reader,
// the first segment of a recording, the part names recovery trusts, and the
// part copier on a session folder of plain files.
#include "core/pipeline/recording.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base/ulid.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

// Both texts are compared byte for byte, including the empty lists on one line and the missing
// final newline. The second record holds the largest 64-bit index, which a detour through a double
// would round, and names with a quote and a backslash, which must be escaped. Reading it back must
// give an equal record.
TEST(RecordingManifest, GoldenTexts) {
  const Recording fresh{"01JABCDEFGHJKMNPQRSTVWXYZ0", "2026-12-16T03:18:34Z", 12, {}, {}};
  EXPECT_EQ(recording_json(fresh), R"({
  "id": "01JABCDEFGHJKMNPQRSTVWXYZ0",
  "startedAt": "2026-12-16T03:18:34Z",
  "nextIndex": 12,
  "parts": [],
  "separateDisplays": []
})");
  const Recording grown{"01JABCDEFGHJKMNPQRSTVWXYZ0",
                        "2026-12-16T03:18:34Z",
                        18446744073709551615ull,
                        {"parts/part_0001.ts", "parts/part_0002.ts"},
                        {"Left \"main\"", "Right\\2"}};
  EXPECT_EQ(recording_json(grown), R"({
  "id": "01JABCDEFGHJKMNPQRSTVWXYZ0",
  "startedAt": "2026-12-16T03:18:34Z",
  "nextIndex": 18446744073709551615,
  "parts": [
    "parts/part_0001.ts",
    "parts/part_0002.ts"
  ],
  "separateDisplays": [
    "Left \"main\"",
    "Right\\2"
  ]
})");
  auto back = parse_recording(recording_json(grown));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, grown);
}

// Key order, unknown keys and trailing white space do not matter, and the array form may leave out
// its fifth value. A missing or repeated key, a negative index, text after the value and empty
// input are refused.
TEST(RecordingManifest, ReaderCases) {
  struct Case {
    std::string text;
    std::optional<Recording> expected;  // none: refused
  };
  const Recording plain{"A", "T", 3, {"parts/part_0001.ts"}, {}};
  const std::vector<Case> cases = {
      {R"({"id":"A","startedAt":"T","nextIndex":3,"parts":["parts/part_0001.ts"]})", plain},
      {R"({"parts":["parts/part_0001.ts"],"nextIndex":3,"x":[1,{}],"startedAt":"T","id":"A"}  )" "\n", plain},
      {R"(["A","T",3,["parts/part_0001.ts"]])", plain},
      {R"(["A","T",3,["parts/part_0001.ts"],["L","R"]])",
       Recording{"A", "T", 3, {"parts/part_0001.ts"}, {"L", "R"}}},
      {R"({"id":"A","startedAt":"T","nextIndex":3})", std::nullopt},                       // no parts
      {R"({"id":"A","id":"B","startedAt":"T","nextIndex":3,"parts":[]})", std::nullopt},  // twice
      {R"({"id":"A","startedAt":"T","nextIndex":-1,"parts":[]})", std::nullopt},
      {R"({"id":"A","startedAt":"T","nextIndex":3,"parts":[]} x)", std::nullopt},
      {R"({"id":"A","startedAt":"T","nextIndex":3,"parts":[]})", Recording{"A", "T", 3, {}, {}}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The expected record is compared as a whole, so a field that ends up in the wrong place in
    // the array form is noticed too.
    auto read = parse_recording(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(RecordingManifest, WrittenAtomicallyAndDeleted) {
  test::TempDir dir;
  const Recording record{"A", "T", 0, {}, {}};
  ASSERT_TRUE(write_recording_manifest(dir.path(), &record));
  EXPECT_EQ(test::read_file(dir / "recording.json"), recording_json(record));
  // The temporary file must be gone after a successful write, since a leftover would show that it
  // was copied rather than renamed into place.
  EXPECT_FALSE(fs::exists(dir / "recording.json.tmp"));
  ASSERT_TRUE(write_recording_manifest(dir.path(), nullptr));
  EXPECT_FALSE(fs::exists(dir / "recording.json"));
  EXPECT_TRUE(write_recording_manifest(dir.path(), nullptr));  // nothing to delete
  test::write_file(dir / "blocker", "x");
  // A path below an ordinary file cannot be created, so the write fails whatever rights the test
  // runs with.
  auto refused = write_recording_manifest(dir / "blocker", &record);  // the folder is a file
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
}

// Covers each way to the result: a listed segment that is recent enough, a gap after the last one,
// an empty list, no known index, and the upper limit.
TEST(RecordingNextIndex, Vectors) {
  const auto seg = [](std::uint64_t index, double start, double end) {
    return Segment{fmt::format("seg_{:08}.ts", index), index, start, end, 1};
  };
  const std::vector<Segment> three = {seg(7, 18.0, 19.0), seg(8, 19.0, 20.0), seg(9, 20.0, 21.0)};
  EXPECT_EQ(recording_next_index(three, 9, 20.1), 8u);  // the first ending after 19.85
  // Both segments end before the limits used below, so the result comes from the newest index and
  // the gap, not from the list.
  const std::vector<Segment> old = {seg(40, 10.0, 11.0), seg(41, 11.0, 12.0)};
  // The limit is 14.7 and the last segment ended at 12.0. The gap of 2.7 s counts as 2 whole
  // seconds, so 41 + 1 + 2 = 44.
  EXPECT_EQ(recording_next_index(old, 41, 12.0 + 2.7 + 0.25), 44u);
  // The limit is exactly 12.0, and a segment has to end after it, not at it. Segment 41 is
  // therefore not taken and the gap is zero.
  EXPECT_EQ(recording_next_index(old, 41, 12.0 + 0.25), 42u);  // just ended: the next one
  EXPECT_EQ(recording_next_index({}, 41, 100.0), 42u);
  EXPECT_EQ(recording_next_index({}, std::nullopt, 100.0), 0u);
  // Without a newest index there is nothing to count on from, so even a filled list gives 0 when
  // its segments are too old.
  EXPECT_EQ(recording_next_index(old, std::nullopt, 100.0), 0u);
  // The largest index cannot be raised and must not wrap to 0. On the next line the gap alone is
  // too large for an integer and leads to the same limit.
  EXPECT_EQ(recording_next_index(old, 18446744073709551615ull, 100.0), 18446744073709551615ull);
  EXPECT_EQ(recording_next_index(old, 41, 1e30), 18446744073709551615ull);
}

// The outputs of a recording of several displays are named by the ids that
// follow the recording's own, so that every finish names them alike.
TEST(RecordingOutputIds, TheRecordingsIdThenTheIdsAfterIt) {
  struct Case {
    const char* id;
    std::size_t count;
    std::vector<std::string> ids;
  };
  // The third case carries over two digits: "AZY" is followed by "AZZ" and then "B00". The fourth
  // keeps the recording's own id in lower case, while the id derived from it is in capitals.
  const Case cases[] = {
      {"01JAAAAAAAAAAAAAAAAAAAAAAA", 1, {"01JAAAAAAAAAAAAAAAAAAAAAAA"}},
      {"01JAAAAAAAAAAAAAAAAAAAAAAA", 3,
       {"01JAAAAAAAAAAAAAAAAAAAAAAA", "01JAAAAAAAAAAAAAAAAAAAAAAB", "01JAAAAAAAAAAAAAAAAAAAAAAC"}},
      {"01JAAAAAAAAAAAAAAAAAAAAAZY", 3,
       {"01JAAAAAAAAAAAAAAAAAAAAAZY", "01JAAAAAAAAAAAAAAAAAAAAAZZ", "01JAAAAAAAAAAAAAAAAAAAAB00"}},
      {"01jaaaaaaaaaaaaaaaaaaaaaaa", 2, {"01jaaaaaaaaaaaaaaaaaaaaaaa", "01JAAAAAAAAAAAAAAAAAAAAAAB"}},
  };
  for (const Case& c : cases) EXPECT_EQ(recording_output_ids(c.id, c.count), c.ids) << c.id;

  // No room after the id, or no ULID at all: fresh ids for the others.
  for (const char* id : {"01JAAAAAAAZZZZZZZZZZZZZZZZ", "recording-1"}) {
    const auto ids = recording_output_ids(id, 2);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], id);
    EXPECT_TRUE(is_ulid(ids[1])) << ids[1];
    // The first ten characters are the time, so this looks at the random part alone. Sixteen zeros
    // there would mean that the count had wrapped round instead of a fresh id being made.
    EXPECT_NE(ids[1].substr(10), std::string(16, '0')) << id;
  }
}

// The whole text must match, so something before the folder or after ".ts" is refused, as are
// three digits, a letter among the digits and a capital ending. More than four digits are fine.
TEST(RecordingParts, OnlyPartNamesAreTrusted) {
  for (const char* good : {"parts/part_0001.ts", "parts/part_12345.ts", "parts/part_0000.ts"})
    EXPECT_TRUE(is_part_entry(good)) << good;
  for (const char* bad : {"parts/part_001.ts", "parts/part_0001.ts.tmp", "../x/parts/part_0001.ts",
                          "parts/part_00a1.ts", "/etc/passwd", "parts/../../part_0001.ts", "parts/part_.ts",
                          "seg_00000001.ts", "parts/part_0001.TS", ""})
    EXPECT_FALSE(is_part_entry(bad)) << bad;
}

// A session folder with one-second segments 0..n on disk.
class PartCopy : public testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<PipelineShared>();
    shared_->folder = dir_.path();
    // The clock reads the fixture's own time, which moves only when a test changes it, so limits
    // of 30 and 60 seconds are tested without waiting. It refers to the fixture, so no copier
    // thread may outlive the test.
    shared_->now = [this] { return now_; };
  }
  // Both ends are included: job(2, 4, …) writes three files holding "<2>", "<3>" and "<4>". The
  // differing contents show the order in which segments were joined and whether one was lost.
  PartJob job(std::uint64_t first, std::uint64_t last, std::string name) {
    PartJob out;
    out.part_name = std::move(name);
    for (auto i = first; i <= last; ++i) {
      const std::string file = fmt::format("seg_{:08}.ts", i);
      test::write_file(dir_ / file, fmt::format("<{}>", i));
      out.segments.push_back({file, i, double(i), double(i + 1), 3});
    }
    return out;
  }
  // Puts the list in the state a running copy expects, with a recording attached and the busy flag
  // set, since the copier itself only clears that flag.
  void attach(std::uint64_t next_index) {
    std::lock_guard lock(shared_->list_mutex);
    shared_->list.recording = AttachedRecording{.next_index = next_index, .id = "A", .started_at = "T"};
    shared_->list.copy_busy = true;
  }
  // Returns a copy made under the lock, so the checks can read it after the lock is released.
  AttachedRecording attached() {
    std::lock_guard lock(shared_->list_mutex);
    return *shared_->list.recording;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(shared_->list_mutex);
    // Takes the notices out of the list, so a second call returns only those added since the
    // first.
    return std::exchange(shared_->list.notices, {});
  }
  test::TempDir dir_;
  std::shared_ptr<PipelineShared> shared_;
  PipelineClock::time_point now_ = PipelineClock::time_point(std::chrono::hours(1000));
};

TEST_F(PartCopy, APartIsTheSegmentsByteForByteAndTheManifestListsIt) {
  attach(2);
  copy_recording_parts(job(2, 4, "parts/part_0001.ts"), shared_);
  EXPECT_EQ(test::read_file(dir_ / "parts/part_0001.ts"), "<2><3><4>");
  EXPECT_FALSE(fs::exists(dir_ / "parts/part_0001.ts.tmp"));
  const AttachedRecording after = attached();
  // The last copied segment is 4, so the next one is 5, which is larger than the 2 the recording
  // started with.
  EXPECT_EQ(after.next_index, 5u);
  EXPECT_EQ(after.parts, std::vector<std::string>{"parts/part_0001.ts"});
  EXPECT_EQ(after.part_count, 1u);
  auto manifest = parse_recording(test::read_file(dir_ / "recording.json"));
  ASSERT_TRUE(manifest);
  // The file must say the same as the record in memory; its next index and part list are what a
  // later reader has to go by.
  EXPECT_EQ(*manifest, (Recording{"A", "T", 5, {"parts/part_0001.ts"}, {}}));
  std::lock_guard lock(shared_->list_mutex);
  EXPECT_FALSE(shared_->list.copy_busy);
  EXPECT_TRUE(shared_->list.notices.empty());
}

TEST_F(PartCopy, AFailedCopyIsToldOnceAndRetriedAMinuteLater) {
  // An ordinary file has the name of the parts folder, so the copy fails before its temporary file
  // is opened.
  test::write_file(dir_ / "parts", "not a folder");
  attach(0);
  copy_recording_parts(job(0, 2, "parts/part_0001.ts"), shared_);
  const auto told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("The recording could not be written to disk (")) << told[0];
  EXPECT_TRUE(told[0].ends_with("); Zavo tries again every minute.")) << told[0];
  {
    std::lock_guard lock(shared_->list_mutex);
    EXPECT_EQ(shared_->list.retry_at, now_ + std::chrono::seconds(60));
    EXPECT_EQ(shared_->list.recording->next_index, 0u);  // still held
    EXPECT_TRUE(shared_->list.recording->copy_failing);
    // The finished copy cleared the flag, so it is set again by hand for the next attempt.
    shared_->list.copy_busy = true;
  }
  // Fails for the same reason, but the recording has already been told, so no second notice
  // appears. The job has grown by one segment, as it would while a failed part waits for its
  // retry.
  copy_recording_parts(job(0, 3, "parts/part_0001.ts"), shared_);
  EXPECT_TRUE(notices().empty());

  fs::remove(dir_ / "parts");
  {
    std::lock_guard lock(shared_->list_mutex);
    shared_->list.copy_busy = true;
  }
  copy_recording_parts(job(0, 3, "parts/part_0001.ts"), shared_);
  std::lock_guard lock(shared_->list_mutex);
  // The successful attempt covers segments 0 to 3, so the next index moves from 0 to 4 in one
  // step, and the failure state and retry time are cleared.
  EXPECT_EQ(shared_->list.recording->next_index, 4u);
  EXPECT_FALSE(shared_->list.recording->copy_failing);
  EXPECT_FALSE(shared_->list.retry_at);
}

TEST_F(PartCopy, APartCountsOnlyOnceTheManifestListsIt) {
  attach(0);
  // A directory has the temporary name the atomic write needs. The part itself is copied and
  // renamed first, so this reaches the case where only the listing fails.
  fs::create_directory(dir_ / "recording.json.tmp");  // the manifest cannot be written
  copy_recording_parts(job(0, 2, "parts/part_0001.ts"), shared_);
  const AttachedRecording after = attached();
  EXPECT_EQ(after.next_index, 0u);
  EXPECT_TRUE(after.parts.empty());
  // The finished part is deleted again, since its segments are still held and the next attempt
  // writes them anew.
  EXPECT_FALSE(fs::exists(dir_ / "parts/part_0001.ts"));
  EXPECT_EQ(notices().size(), 1u);
  std::lock_guard lock(shared_->list_mutex);
  EXPECT_TRUE(shared_->list.retry_at);
}

TEST_F(PartCopy, AMissingSegmentFailsTheCopy) {
  attach(0);
  PartJob j = job(0, 1, "parts/part_0001.ts");
  // The first segment is still there, so the copy has begun its temporary file when the second one
  // cannot be opened. Neither that file nor the part may remain.
  fs::remove(dir_ / "seg_00000001.ts");
  copy_recording_parts(std::move(j), shared_);
  EXPECT_FALSE(fs::exists(dir_ / "parts/part_0001.ts"));
  EXPECT_FALSE(fs::exists(dir_ / "parts/part_0001.ts.tmp"));
  EXPECT_EQ(attached().next_index, 0u);
}

// The waiter gives up 30 s after the last progress, not after the start of the wait. Progress is
// marked at 0 s and 20 s; at 40 s only 20 s have passed since then, and at 50 s the limit is
// reached.
TEST_F(PartCopy, TheWaitForACopyEndsOnceItMadeNoProgressFor30Seconds) {
  attach(0);
  note_copy_progress(*shared_);
  // Atomic because the waiting thread sets them while this thread looks at them.
  std::atomic<bool> waited{false};
  std::atomic<bool> gave_up{false};
  std::thread waiter([&] {
    std::unique_lock lock(shared_->list_mutex);
    gave_up = !wait_for_part_copy(*shared_, lock);
    waited = true;
  });
  // Longer than one polling round of about 20 ms, so the waiter has had time to look at the clock
  // again before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.load());
  {
    // The waiter reads the clock while it holds this mutex, so the time is changed under it too.
    std::lock_guard lock(shared_->list_mutex);
    now_ += std::chrono::seconds(20);
  }
  note_copy_progress(*shared_);  // it wrote something
  {
    std::lock_guard lock(shared_->list_mutex);
    now_ += std::chrono::seconds(20);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.load());
  {
    std::lock_guard lock(shared_->list_mutex);
    now_ += std::chrono::seconds(10);
  }
  // The join returns only if the waiter gave up, because the busy flag stays set during the whole
  // wait.
  waiter.join();
  EXPECT_TRUE(gave_up.load());

  // A copy that ends in time ends the wait with success.
  std::unique_lock lock(shared_->list_mutex);
  // With the flag cleared the wait returns at once, even though the last progress is still 30 s
  // old: the flag is looked at before the clock.
  shared_->list.copy_busy = false;
  EXPECT_TRUE(wait_for_part_copy(*shared_, lock));
}

}  // namespace
}  // namespace zavo
