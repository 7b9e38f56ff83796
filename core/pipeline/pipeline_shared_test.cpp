// The segment list watcher: reading new lines on disk and in memory, the age
// trim with its margin, holds, the memory cap, and the part jobs.
#include "core/pipeline/pipeline_shared.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

// Builds one line of the segment list, so line(1, 1, 2) gives "seg_00000001.ts,1.000000,2.000000"
// and a newline. The newline matters: the watcher leaves a line without one for a later call.
std::string line(std::uint64_t index, double start, double end) {
  return fmt::format("seg_{:08}.ts,{:.6f},{:.6f}\n", index, start, end);
}

// Appends and never rewrites, because the watcher remembers how many bytes it has consumed. The
// stream closes on return, so the text is in the file before the next poll.
void append_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Takes the list lock itself, so a test must not hold `list_mutex` when it calls this: the mutex
// is not recursive. Tests that also look into the list call this first and lock afterwards.
std::vector<std::uint64_t> indices(const PipelineShared& shared) {
  std::lock_guard lock(shared.list_mutex);
  std::vector<std::uint64_t> out;
  for (const auto& segment : shared.list.segments) out.push_back(segment.index);
  return out;
}

// Both ends are included: range(0, 2) is 0, 1, 2. A `first` above `last` gives an empty vector.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Leaves `store` null, so the list and the segments are read from files in a temporary folder.
// `shared_` is declared after `dir_` and is therefore released before the folder object goes.
class DiskWatcher : public testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<PipelineShared>();
    shared_->folder = dir_.path();
  }
  // Segment i covers [i, i + 1) with a file of `size` bytes.
  void add_segments(std::uint64_t first, std::uint64_t last, std::size_t size = 10) {
    std::string text;
    for (auto i = first; i <= last; ++i) {
      test::write_file(dir_ / fmt::format("seg_{:08}.ts", i), std::string(size, 'x'));
      text += line(i, double(i), double(i + 1));
    }
    // The lines go in after all the files are written, so each size can be read when its line is
    // first seen.
    append_file(dir_ / "segments.csv", text);
  }
  test::TempDir dir_;
  std::shared_ptr<PipelineShared> shared_;
};

TEST_F(DiskWatcher, ListsNewLinesOnceWithTheirFileSizes) {
  EXPECT_FALSE(poll_segments(shared_));  // no list yet
  add_segments(0, 2, 188);
  append_file(dir_ / "segments.csv", "seg_00000003.ts,3.0");  // unfinished
  // Three segments listed by one poll raise the counter once, not once per segment.
  const auto wakes = shared_->wake_counter.load();
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), range(0, 2));
  EXPECT_EQ(shared_->wake_counter.load(), wakes + 1);
  EXPECT_FALSE(poll_segments(shared_));
  // Completes the line of segment 3 across two writes. The repeated line of segment 1 adds
  // nothing, since its index is not above the highest one listed.
  append_file(dir_ / "segments.csv", ",4.0\n" + line(1, 1, 2));  // the end of 3, and 1 listed again
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), range(0, 3));
  std::lock_guard lock(shared_->list_mutex);
  EXPECT_EQ(shared_->list.segments[0].size, 188u);
  EXPECT_EQ(shared_->list.segments[3].size, 0u);  // its file is missing
  EXPECT_EQ(shared_->list.last_index, 3u);
}

// Where pictures were left out, a segment ends one picture after its last
// and the next begins later: it lasts until then, so the buffer's seconds are
// the time it covers. A segment that is not the next one listed (one left
// out) is not joined to.
TEST_F(DiskWatcher, ASegmentLastsUntilTheNextBegins) {
  // Segment 0 is stretched from 0.95 to 1.05 within one poll, while segment 1 is stretched from
  // 1.9 to 2.1 only by the next poll, when segment 2 appears. Segment 2 keeps its end of 3.0
  // because index 4 does not follow it directly.
  append_file(dir_ / "segments.csv", line(0, 0.0, 0.95) + line(1, 1.05, 1.9));
  ASSERT_TRUE(poll_segments(shared_));
  append_file(dir_ / "segments.csv", line(2, 2.1, 3.0) + line(4, 4.5, 5.0) + line(5, 5.0, 6.0));
  ASSERT_TRUE(poll_segments(shared_));
  std::lock_guard lock(shared_->list_mutex);
  std::vector<std::pair<double, double>> spans;
  for (const Segment& segment : shared_->list.segments) spans.emplace_back(segment.start, segment.end);
  EXPECT_EQ(spans, (std::vector<std::pair<double, double>>{{0.0, 1.05}, {1.05, 2.1}, {2.1, 3.0}, {4.5, 5.0}, {5.0, 6.0}}));
}

TEST_F(DiskWatcher, AgeTrimKeepsTheBufferAndItsMarginAndDeletesTheRest) {
  shared_->buffer_seconds->store(30);
  // The cut-off is the newest end less the buffer length and the margin: 100 - 30 - 5 = 65.
  // Segment 63 ends at 64 and goes.
  add_segments(0, 99);  // newest end 100: the cut-off is 65
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(64, 99));  // segment 64 ends at exactly 65.0
  EXPECT_FALSE(std::filesystem::exists(dir_ / "seg_00000063.ts"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "seg_00000064.ts"));
}

TEST_F(DiskWatcher, AHeldStretchKeepsOnlyItsOwnSegments) {
  shared_->buffer_seconds->store(30);
  {
    std::lock_guard lock(shared_->list_mutex);
    // Set before the first poll, because that same poll both lists and trims. Both ends belong to
    // the stretch, so 44 stays and 45 goes.
    shared_->list.held_ranges.emplace_back(40, 44);
  }
  add_segments(0, 99);
  poll_segments(shared_);
  // The age trim has to pass over the stretch and carry on behind it: 0 to 39 and 45 to 63 go
  // although 40 to 44 stay between them.
  std::vector<std::uint64_t> kept = range(40, 44);
  for (std::uint64_t i : range(64, 99)) kept.push_back(i);
  EXPECT_EQ(indices(*shared_), kept);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "seg_00000045.ts"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "seg_00000044.ts"));
}

TEST_F(DiskWatcher, HoldsAndRecordingsKeepTheirSegments) {
  shared_->buffer_seconds->store(30);
  // Unlike a held stretch, a hold keeps everything from its index on, so 45 to 63 stay here too.
  shared_->add_hold(40);
  add_segments(0, 99);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(40, 99));
  {
    std::lock_guard lock(shared_->list_mutex);
    // The recording is attached while the hold at 40 still stands. The smaller of the two indices
    // counts, so 50 takes effect only once the hold is removed.
    shared_->list.recording = AttachedRecording{.next_index = 50};
  }
  shared_->remove_hold(40);
  // The newest end becomes 101 and the cut-off 66, so age alone would keep only 65 and later.
  // Segments 50 to 64 stay because the recording has not copied them yet.
  add_segments(100, 100);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(50, 100));
}

TEST_F(DiskWatcher, OriginMovesEarlierOnly) {
  const auto now = PipelineClock::now();
  // A frozen clock lets the origin and the progress time be compared exactly.
  shared_->now = [now] { return now; };
  shared_->media_origin = now;
  add_segments(0, 9);  // newest end 10
  poll_segments(shared_);
  // Ten seconds of stream already listed at `now` mean that time 0 was no later than ten seconds
  // before, so the origin moves back from `now`.
  EXPECT_EQ(shared_->media_origin, now - std::chrono::seconds(10));
  {
    std::lock_guard lock(shared_->progress_mutex);
    EXPECT_EQ(shared_->last_progress, now);
  }
}

TEST_F(DiskWatcher, PartJobOnceEnoughSegmentsGathered) {
  std::vector<PartJob> jobs;
  std::mutex mutex;
  std::condition_variable done;
  // Stands in for the real copier: it records the job and leaves `copy_busy` set. It may run on
  // another thread, hence the mutex and the condition variable. It captures locals by reference,
  // so the test has to wait for the call before it returns.
  shared_->copy_parts = [&](PartJob job, std::shared_ptr<PipelineShared>) {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
    done.notify_all();
  };
  shared_->part_seconds->store(5);
  {
    std::lock_guard lock(shared_->list_mutex);
    // Two parts exist already, so the next one is named part_0003. Counting starts at segment 2,
    // and segments 0 and 1 add nothing to the part's length.
    shared_->list.recording = AttachedRecording{.next_index = 2, .part_count = 2};
  }
  add_segments(0, 5);  // 4 s from index 2 on
  poll_segments(shared_);
  // Segments 2 to 6 now make 5 s, which reaches `part_seconds`; the poll before saw only 4 s and
  // made no job.
  add_segments(6, 6);
  poll_segments(shared_);
  std::unique_lock lock(mutex);
  // The predicate covers a job that was delivered before the wait began, as well as spurious
  // wakes.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return !jobs.empty(); }));
  EXPECT_EQ(jobs[0].part_name, "parts/part_0003.ts");
  ASSERT_EQ(jobs[0].segments.size(), 5u);
  EXPECT_EQ(jobs[0].segments.front().index, 2u);
  std::lock_guard list_lock(shared_->list_mutex);
  // The flag is raised when the job is handed out, and only the copier clears it; this one does
  // not, so it is still set.
  EXPECT_TRUE(shared_->list.copy_busy);
}

TEST(PipelineSharedState, ErrorOutputKeepsItsLastBytes) {
  PipelineShared shared;
  shared.append_stderr(std::string(20000, 'a'));
  // Ten more bytes push out the oldest ones, so the buffer stays at its limit instead of growing
  // to 20010.
  shared.append_stderr("  the end\n");
  {
    std::lock_guard lock(shared.stderr_mutex);
    EXPECT_EQ(shared.stderr_buf.size(), kStderrKeepBytes);
  }
  const std::string tail = shared.stderr_tail();
  EXPECT_EQ(tail.size(), 2000u);
  // Only the outer newline is trimmed. The two spaces before "the end" lie inside the text and
  // stay, so the 2000 bytes are 1991 times 'a' and these nine characters.
  EXPECT_TRUE(tail.ends_with("aaa  the end"));
}

TEST_F(DiskWatcher, BufferStatusSumsTheListUpToTheBufferLength) {
  EXPECT_EQ(buffer_status(*shared_), (PipelineBufferStatus{.failure = std::nullopt, .buffered_seconds = 0.0,
                                                           .buffered_bytes = 0, .recording_seconds = 0.0,
                                                           .capturing = true, .recording = false}));
  // Longer than the 40 s added below, so that the poll trims nothing by age.
  shared_->buffer_seconds->store(60);
  add_segments(0, 39, 100);
  {
    std::lock_guard lock(shared_->list_mutex);
    // Put straight into the list without touching `last_index`, so the lines of segments 0 to 39
    // still count as new. Its span of -1 s must count as zero, or the sum below would be 39
    // instead of 40.
    shared_->list.segments.push_back({"seg_00000099.ts", 99, 41.0, 40.0, 0});  // backwards: no time
  }
  poll_segments(shared_);
  // Shortened after the poll, so the list still holds 40 s. The seconds are capped at 30 while the
  // bytes still count all 40 segments of 100.
  shared_->buffer_seconds->store(30);
  auto status = buffer_status(*shared_);
  EXPECT_EQ(status.buffered_seconds, 30.0);
  EXPECT_EQ(status.buffered_bytes, 4000u);
  shared_->buffer_seconds->store(60);
  EXPECT_EQ(buffer_status(*shared_).buffered_seconds, 40.0);

  const auto now = PipelineClock::now();
  shared_->now = [now] { return now; };
  {
    std::lock_guard lock(shared_->list_mutex);
    // With the clock frozen, a start 2500 ms earlier gives exactly 2.5 recording seconds.
    shared_->list.recording = AttachedRecording{.next_index = 0, .part_count = 0, .started = now - std::chrono::milliseconds(2500)};
  }
  {
    std::lock_guard lock(shared_->failure_mutex);
    shared_->failure = "FFmpeg exited with exit code: 1.";
  }
  status = buffer_status(*shared_);
  EXPECT_TRUE(status.recording);
  EXPECT_EQ(status.recording_seconds, 2.5);
  EXPECT_FALSE(status.capturing);
  EXPECT_EQ(status.failure, "FFmpeg exited with exit code: 1.");
}

// Uploads `body` under `name` as FFmpeg does, and waits for the reply.
void put(const MemStore& store, std::string_view name, std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(store.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The body follows the head in one buffer, and Content-Length tells the store where it ends, so
  // an empty body works too. A put of "segments.csv" carries only the new lines, which the store
  // adds to its list.
  const std::string request = fmt::format("PUT /{}/{} HTTP/1.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          store.token(), name, body.size(), body);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  // Reads until the server closes the connection, which the "Connection: close" header asks for.
  // The upload is therefore finished when this returns, and a poll right after it sees the data.
  std::string reply;
  char buffer[256];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, std::size_t(n));
  ::close(fd);
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
}

// The members are public because the case table below reaches them through a plain
// `MemoryWatcher&`, which protected access would not allow, even from a test derived from this
// class.
class MemoryWatcher : public testing::Test {
 public:
  void SetUp() override {
    auto store = MemStore::start();
    ASSERT_TRUE(store) << store.error().fmt();
    shared_ = std::make_shared<PipelineShared>();
    shared_->store = *store;
    // One test calls SetUp again for each of its cases, so the clock's lead goes back to zero
    // along with the new store and record.
    ahead_->store(0);
    // The lead is added to the running clock, so real time counts as well. Tests therefore step to
    // 1900 ms, not to just under the 2 s limit. The lambda shares ownership of the counter and
    // does not depend on the fixture.
    shared_->now = [ahead = ahead_] { return PipelineClock::now() + PipelineClock::duration(ahead->load()); };
  }
  // Moves the watcher's clock ahead of the real one.
  void advance(std::chrono::milliseconds by) {
    ahead_->fetch_add(std::chrono::duration_cast<PipelineClock::duration>(by).count());
  }
  // Uploads the segment before its line, so the line never has to wait. Tests of the waiting call
  // `put` directly in another order.
  void add(std::uint64_t index, std::size_t size = 100) {
    put(*shared_->store, fmt::format("seg_{:08}.ts", index), std::string(size, 'x'));
    put(*shared_->store, "segments.csv", line(index, double(index), double(index + 1)));
  }
  std::shared_ptr<PipelineShared> shared_;
  std::shared_ptr<std::atomic<PipelineClock::rep>> ahead_ = std::make_shared<std::atomic<PipelineClock::rep>>(0);
};

// A chunked upload left open after its head and first chunk, as FFmpeg's
// muxer holds one while it writes the segment.
class OpenUpload {
 public:
  OpenUpload(const MemStore& store, std::string_view name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(store.port());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Chunk sizes are hexadecimal: 19 is 25 bytes, the length of the string sent. The closing zero
    // chunk is left out, which keeps the upload running.
    send(fmt::format("POST /{}/{} HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n19\r\n{}\r\n", store.token(),
                     name, std::string(25, 'y')));
    // The store reads the socket on its own time, so this waits until it reports the upload. After
    // about 2 s it gives up without failing; the test asserts `receiving` itself.
    for (int i = 0; i < 2000 && !store.receiving(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OpenUpload() { ::close(fd_); }
  void finish() {
    // The zero-length chunk ends the body. Reading until the server closes then makes sure the
    // segment is stored before the test goes on.
    send("0\r\n\r\n");
    char buffer[256];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  // The `::` is needed: an unqualified call would find this method and not the socket function.
  void send(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  int fd_ = -1;
};

TEST_F(MemoryWatcher, ListLineBeforeItsSegmentIsReadLater) {
  add(0);
  OpenUpload upload(*shared_->store, "seg_00000001.ts");
  ASSERT_TRUE(shared_->store->receiving("seg_00000001.ts"));
  put(*shared_->store, "segments.csv", line(1, 1, 2));
  // True because of segment 0 alone; the line of segment 1 stays unconsumed and is read again by
  // each later poll while the upload runs.
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), range(0, 0));
  EXPECT_FALSE(poll_segments(shared_));
  upload.finish();
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), range(0, 1));
  std::lock_guard lock(shared_->list_mutex);
  // The size is that of the decoded body, without the chunk framing.
  EXPECT_EQ(shared_->list.segments[1].size, 25u);
}

// Under load the list line of a segment can arrive before its upload has
// even begun: the line waits for it, and only an upload that never comes
// leaves its segment out.
TEST_F(MemoryWatcher, ListLineBeforeItsUploadBeginsWaitsForIt) {
  add(0);
  // Segment 2 waits behind segment 1, so that the list stays in order.
  put(*shared_->store, "segments.csv", line(1, 1, 2) + line(2, 2, 3));
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), range(0, 0));
  advance(std::chrono::milliseconds(1900));
  EXPECT_FALSE(poll_segments(shared_));
  put(*shared_->store, "seg_00000001.ts", std::string(30, 'x'));
  put(*shared_->store, "seg_00000002.ts", std::string(40, 'x'));
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), range(0, 2));

  // Segment 3 never comes: 2 s after its line it is left out, and the wait
  // for segment 4 begins with the first read of its own line.
  put(*shared_->store, "segments.csv", line(3, 3, 4));
  // This first read of the line starts the 2 s wait for segment 3.
  EXPECT_FALSE(poll_segments(shared_));
  advance(std::chrono::milliseconds(1500));
  put(*shared_->store, "segments.csv", line(4, 4, 5));
  EXPECT_FALSE(poll_segments(shared_));
  advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(poll_segments(shared_));  // 3 is left out, 4 waits from here
  EXPECT_EQ(indices(*shared_), range(0, 2));
  // Segment 4 is now 1.9 s into its own wait. Counted from the arrival of its line, 0.5 s earlier,
  // the limit would have passed and it would be left out.
  advance(std::chrono::milliseconds(1900));
  put(*shared_->store, "seg_00000004.ts", std::string(50, 'x'));
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), (std::vector<std::uint64_t>{0, 1, 2, 4}));
}

TEST_F(MemoryWatcher, EmptyUploadIsConsumedWithoutListing) {
  add(0);
  // An empty upload has arrived, so its line is not waited for: segment 2 behind it is listed by
  // the same poll.
  add(1, 0);
  add(2);
  EXPECT_TRUE(poll_segments(shared_));
  EXPECT_EQ(indices(*shared_), (std::vector<std::uint64_t>{0, 2}));
}

TEST_F(MemoryWatcher, LinesWithoutNewStoredSegmentsDoNotStopTheListing) {
  struct Case {
    const char* what;
    std::function<void(MemoryWatcher&)> disturb;  // after segments 0 to 4, 0 to 2 trimmed by the cap
    bool awaited = false;                         // its line waits for an upload first
  };
  const Case cases[] = {
      {"a segment listed again after its trim",
       [](MemoryWatcher& t) { put(*t.shared_->store, "segments.csv", line(1, 1, 2)); }},
      {"a segment listed again that is still listed",
       [](MemoryWatcher& t) { put(*t.shared_->store, "segments.csv", line(4, 4, 5)); }},
      {"a segment whose upload stored nothing",
       [](MemoryWatcher& t) { put(*t.shared_->store, "segments.csv", line(5, 5, 6)); }, true},
      {"a segment stored empty", [](MemoryWatcher& t) { t.add(5, 0); }},
      {"an empty line", [](MemoryWatcher& t) { put(*t.shared_->store, "segments.csv", "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Room for two segments of 100 bytes: five make 500, and dropping 0 to 2 leaves 200.
    shared_->memory_cap = 250;
    for (std::uint64_t i = 0; i < 5; ++i) add(i);
    poll_segments(shared_);
    ASSERT_EQ(indices(*shared_), range(3, 4));
    c.disturb(*this);
    add(6);
    add(7);
    if (c.awaited) {
      // Segments 6 and 7 are stored and listed, but stay behind the line of segment 5 until its
      // wait runs out.
      EXPECT_FALSE(poll_segments(shared_));
      advance(kUploadWait);
    }
    EXPECT_TRUE(poll_segments(shared_));
    EXPECT_EQ(indices(*shared_), (std::vector<std::uint64_t>{6, 7}));
    std::lock_guard lock(shared_->list_mutex);
    EXPECT_EQ(shared_->list.last_index, 7u);
    // The offset must reach the end of the whole list. A line that were skipped without being
    // consumed would be read again by every poll and block those after it.
    EXPECT_EQ(shared_->list.list_offset, shared_->store->list_since(0).size());  // every line consumed
  }
}

TEST_F(MemoryWatcher, BytesSentAgainForATrimmedSegmentAreDropped) {
  shared_->memory_cap = 250;
  for (std::uint64_t i = 0; i < 5; ++i) add(i);
  poll_segments(shared_);
  // Index 1 is not above `last_index`, so it is not listed again. Its bytes have to go as well,
  // since no later trim of the list would find them; only segments 3 and 4 remain, 200 bytes.
  add(1);  // uploaded and listed once more
  poll_segments(shared_);
  EXPECT_EQ(shared_->store->get("seg_00000001.ts"), nullptr);
  EXPECT_EQ(shared_->store->held_bytes(), 200u);
}

TEST_F(MemoryWatcher, MemoryCapCountsUploadsNotListedYet) {
  shared_->memory_cap = 350;
  for (std::uint64_t i = 0; i < 3; ++i) add(i);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(0, 2));
  // The two uploads raise the total from 300 to 500. Dropping segment 0 leaves 400, still above
  // 350, so segment 1 goes too.
  put(*shared_->store, "seg_00000003.ts", std::string(100, 'x'));  // its line is still to come
  put(*shared_->store, "seg_00000004.ts", std::string(100, 'x'));
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(2, 2));  // with the two uploads, three segments stay
  EXPECT_TRUE(shared_->memory_limit_reached.load());
  EXPECT_EQ(shared_->store->held_bytes(), 300u);
}

TEST_F(MemoryWatcher, StoreMakesRoomUnderTheCapBeforeEachSegment) {
  shared_->memory_cap = 350;
  // The record owns the store and the store owns this callback, so a shared pointer in it would
  // form a cycle and neither would ever be freed.
  std::weak_ptr<PipelineShared> weak = shared_;
  shared_->store->set_before_store([weak](std::uint64_t bytes) {
    if (auto alive = weak.lock()) make_room(alive, bytes);
  });
  std::uint64_t most = 0;
  for (std::uint64_t i = 0; i < 12; ++i) {
    add(i);
    most = std::max(most, shared_->store->held_bytes());
    // Up to three uploads are unlisted at a time, so room has to come from the listed ones:
    // storing segment 3 would make 400 bytes, and segment 0 is dropped first.
    if (i % 3 == 2) poll_segments(shared_);  // the watcher lags behind the uploads
    most = std::max(most, shared_->store->held_bytes());
  }
  EXPECT_LE(most, 350u);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(9, 11));
  // A held segment stays even when the cap cannot be kept.
  shared_->add_hold(9);
  add(12);
  add(13);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(9, 13));
  shared_->store->set_before_store({});
}

TEST_F(MemoryWatcher, MemoryCapDropsOldestButKeepsTwo) {
  shared_->memory_cap = 250;
  for (std::uint64_t i = 0; i < 5; ++i) add(i);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(3, 4));
  EXPECT_TRUE(shared_->memory_limit_reached.load());
  EXPECT_EQ(shared_->store->get("seg_00000002.ts"), nullptr);
  EXPECT_NE(shared_->store->get("seg_00000003.ts"), nullptr);

  shared_->memory_cap = 1;  // never below two segments
  add(5);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(4, 5));
}

// A save that waits (for the library's first load) holds only its own
// stretch: the segments before and after it go by the cap meanwhile.
TEST_F(MemoryWatcher, MemoryCapPassesOverAHeldStretch) {
  shared_->memory_cap = 350;
  for (std::uint64_t i = 0; i < 4; ++i) add(i);
  poll_segments(shared_);
  EXPECT_EQ(indices(*shared_), range(1, 3));
  {
    std::lock_guard lock(shared_->list_mutex);
    shared_->list.held_ranges.emplace_back(2, 3);
  }
  for (std::uint64_t i = 4; i < 10; ++i) add(i);
  poll_segments(shared_);
  // Ten segments less the dropped 0 make 900 bytes. Segment 1 goes, 2 and 3 are passed over, and 4
  // to 8 go until 300 bytes are left.
  EXPECT_EQ(indices(*shared_), (std::vector<std::uint64_t>{2, 3, 9}));
  EXPECT_EQ(shared_->store->get("seg_00000001.ts"), nullptr);
  EXPECT_NE(shared_->store->get("seg_00000002.ts"), nullptr);
  EXPECT_EQ(shared_->store->get("seg_00000008.ts"), nullptr);
  {
    std::lock_guard lock(shared_->list_mutex);
    shared_->list.held_ranges.clear();
  }
  add(10);
  poll_segments(shared_);
  // With the stretch released, segment 2 is an ordinary oldest segment again: 400 bytes exceed the
  // cap, and dropping it is enough.
  EXPECT_EQ(indices(*shared_), (std::vector<std::uint64_t>{3, 9, 10}));
}

TEST_F(MemoryWatcher, MemoryCapStopsAtAHold) {
  shared_->memory_cap = 150;
  shared_->add_hold(1);
  for (std::uint64_t i = 0; i < 5; ++i) add(i);
  poll_segments(shared_);
  // Only segment 0 may go, so 400 bytes stay despite the cap of 150. Without the hold the trim
  // would run on to the last two segments.
  EXPECT_EQ(indices(*shared_), range(1, 4));
}

}  // namespace
}  // namespace zavo
