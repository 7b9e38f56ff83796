/*
 * Runs the pipes against the real kernel in temporary folders, with the test itself playing the
 * reader through plain open and read. The cases follow a pipe's life: names and arguments, the
 * folder's mode and removal, creation, connection, writing by copy and by lending, and release.
 * Where a call could block, a second thread opens the reading end or sets the stop flag, and it is
 * joined before its results are used.
 */
#include "core/platform/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>
#include <utility>

#include "tests/support/temp_dir.hpp"

namespace zavo::platform {
namespace {

// Uses lstat, so a symbolic link would show up as a link and fail the type checks. If the call
// fails, the zeroed struct gives mode 0, which matches no file type.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(PipeNames, NameTheCaptureAndTheTrackPosition) {
  EXPECT_EQ(video_pipe_name("01HZX"), "zavo-01HZX-video");
  EXPECT_EQ(video_pipe_name("01HZX", 0), "zavo-01HZX-video-0");
  EXPECT_EQ(video_pipe_name("01HZX", 2), "zavo-01HZX-video-2");
  EXPECT_EQ(video_pipe_name("01HZX", 1), "zavo-01HZX-video-1");
  EXPECT_EQ(track_pipe_name("01HZX", 0), "zavo-01HZX-0");
  EXPECT_EQ(track_pipe_name("01HZX", 12), "zavo-01HZX-12");
  EXPECT_EQ(audio_pipe_input_args("/s/pipes/zavo-x-1", 44100, 1),
            (std::vector<std::string>{"-probesize", "32", "-max_ts_probe", "0", "-f", "f32le", "-ar", "44100", "-ac", "1", "-i",
                                      "/s/pipes/zavo-x-1"}));
}

TEST(PipeFolder, IsPrivateAndFresh) {
  test::TempDir dir;
  const mode_t old = ::umask(0);  // a lax umask must not widen the folder
  auto folder = PipeFolder::create(dir / "pipes");
  ::umask(old);
  ASSERT_TRUE(folder) << folder.error().fmt();
  EXPECT_TRUE(S_ISDIR(mode_of(dir / "pipes")));
  // The mask 07777 keeps the set-id and sticky bits too, so a stray one of those would also fail
  // the comparison.
  EXPECT_EQ(mode_of(dir / "pipes") & 07777, 0700u);

  EXPECT_FALSE(PipeFolder::create(dir / "pipes")) << "something already stands there";
  test::write_file(dir / "file", "x");
  EXPECT_FALSE(PipeFolder::create(dir / "file" / "pipes")) << "a file where a folder is expected";
}

TEST(PipeFolder, GoesWithItsOwnerWhenEmpty) {
  test::TempDir dir;
  {
    auto folder = PipeFolder::create(dir / "pipes");
    ASSERT_TRUE(folder);
    // `moved` is destroyed first and removes the folder; `folder` then has an empty path and does
    // nothing. The check inside the block shows that the move alone removes nothing.
    auto moved = std::move(*folder);
    EXPECT_TRUE(std::filesystem::exists(dir / "pipes"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pipes"));
}

TEST(CreatePipe, MakesAPrivateFifoOnlyOnce) {
  test::TempDir dir;
  auto folder = PipeFolder::create(dir / "pipes");
  ASSERT_TRUE(folder);
  auto pipe = create_pipe(*folder, "zavo-a-0");
  ASSERT_TRUE(pipe) << pipe.error().fmt();
  EXPECT_EQ(pipe->path(), (dir / "pipes" / "zavo-a-0").string());
  EXPECT_TRUE(S_ISFIFO(mode_of(pipe->path())));
  EXPECT_EQ(mode_of(pipe->path()) & 07777, 0600u);

  auto again = create_pipe(*folder, "zavo-a-0");
  ASSERT_FALSE(again);
  // The second attempt fails in mkfifo and leaves the first pipe's node in place.
  EXPECT_EQ(again.error().source()->os_code, EEXIST);

  // Copied before closing, because close() clears the string that path() refers to.
  const std::string path = pipe->path();
  pipe->close();
  EXPECT_FALSE(std::filesystem::exists(path)) << "closing removes the FIFO";
}

TEST(CreatePipe, ConnectsToItsReaderWithAOneMebibyteBuffer) {
  test::TempDir dir;
  auto folder = PipeFolder::create(dir / "pipes");
  auto pipe = create_pipe(*folder, "zavo-a-0");
  ASSERT_TRUE(pipe);
  std::atomic<bool> stop{false};
  int reader = -1;
  // A blocking open for reading waits for a writer, so it needs its own thread while connect()
  // polls on this one.
  std::thread ffmpeg([&] { reader = ::open(pipe->path().c_str(), O_RDONLY | O_CLOEXEC); });
  ASSERT_TRUE(pipe->connect(stop));
  ffmpeg.join();
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(pipe->connected());
  // At least, not exactly: the kernel may round the requested size up.
  EXPECT_GE(::fcntl(pipe->fd(), F_GETPIPE_SZ), kPipeBufferBytes);
  EXPECT_TRUE(::fcntl(pipe->fd(), F_GETFD) & FD_CLOEXEC);

  const std::byte bytes[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
  ASSERT_TRUE(pipe->write_all(bytes, stop));
  char got[3];
  ASSERT_EQ(::read(reader, got, 3), 3);
  EXPECT_EQ(got[2], 3);

  ::close(reader);
  // The only reading end is closed, so even a write that would fit in the buffer has to fail.
  auto broken = pipe->write_all(bytes, stop);
  ASSERT_FALSE(broken) << "a gone reader is EPIPE, not a signal";
  EXPECT_EQ(broken.error().source()->os_code, EPIPE);
}

TEST(CreatePipe, AStoppedConnectReturnsWithoutAReader) {
  test::TempDir dir;
  auto folder = PipeFolder::create(dir / "pipes");
  auto pipe = create_pipe(*folder, "zavo-a-0");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
  });
  // A stop counts as success, so a caller has to ask connected() before writing.
  EXPECT_TRUE(pipe->connect(stop));
  stopper.join();
  EXPECT_FALSE(pipe->connected());
}

// A reader that never reads: once the buffer is full the write waits until
// stopped, whether the bytes go as a copy or lent (vmsplice, which waits in
// the kernel unless told not to).
TEST(CreatePipe, AFullPipeGivesUpOnStop) {
  // Both ways of writing must end alike, so each gets a fresh folder, pipe and stop flag.
  for (const bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lent" : "copied");
    test::TempDir dir;
    auto folder = PipeFolder::create(dir / "pipes");
    auto pipe = create_pipe(*folder, "zavo-a-0");
    std::atomic<bool> stop{false};
    // Opened without blocking, the reading end needs no writer yet, so one thread can open it and
    // then connect.
    int reader = ::open(pipe->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_TRUE(pipe->connect(stop));
    // Four times the requested buffer of 1 MiB, so the write cannot finish without someone
    // reading.
    std::vector<std::byte> big(4 * kPipeBufferBytes);
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.store(true);
      // A write stuck past the stop is let go by the reader's end (a bound
      // for a loaded machine), so that the test fails rather than hangs.
      for (int i = 0; i < 1000 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The exchange leaves -1 behind, so the descriptor is not closed a second time at the end of
      // the loop. The join comes before that last look at `reader`, so the two threads do not
      // touch it at once.
      if (!returned.load()) ::close(std::exchange(reader, -1));
    });
    auto r = lend ? pipe->splice_all(big, stop) : pipe->write_all(big, stop);
    returned.store(true);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Cancelled);
    if (reader >= 0) ::close(reader);
  }
}

// Lent bytes reach the reader as they were, and the pipe counts what it took
// and what the reader has read of it.
TEST(CreatePipe, LentBytesArriveWholeAndCountAsReadOnceRead) {
  test::TempDir dir;
  auto folder = PipeFolder::create(dir / "pipes");
  auto pipe = create_pipe(*folder, "zavo-a-0");
  std::atomic<bool> stop{false};
  const int reader = ::open(pipe->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_TRUE(pipe->connect(stop));
  // This makes 12388 bytes. Leaving out the first 100 lends 12288, starting away from the
  // beginning of the allocation.
  std::vector<std::byte> bytes(3 * 4096 + 100);
  // The values wrap at 256, so byte 37 holds 259 - 256 = 3, and neighbouring bytes differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(i * 7);
  ASSERT_TRUE(pipe->splice_all(std::span(bytes).subspan(100), stop));
  EXPECT_EQ(pipe->written(), bytes.size() - 100);
  EXPECT_EQ(pipe->consumed(), 0u);
  std::vector<std::byte> got(bytes.size() - 100);
  // Reading 5000 of the 12288 bytes leaves 7288 in the pipe, so consumed() is checked partway
  // through as well as at the end.
  ASSERT_EQ(::read(reader, got.data(), 5000), 5000);
  EXPECT_EQ(pipe->consumed(), 5000u);
  ASSERT_EQ(::read(reader, got.data() + 5000, got.size() - 5000), static_cast<ssize_t>(got.size() - 5000));
  EXPECT_EQ(pipe->consumed(), pipe->written());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 100));
  ::close(reader);
}

// The iterator's own descriptor is counted too, but equally in both counts, so comparing them
// still shows a leak.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A pipe that has gone (or was never made) is left alone: nothing is made in
// its place, nothing stays open, and the call returns at once.
TEST(ReleasePipeWait, IgnoresAMissingPipe) {
  test::TempDir dir;
  // The first path lacks only the node, while the other two lack the folder as well.
  const std::filesystem::path paths[] = {dir / "zavo-x-0", dir / "gone" / "zavo-x-0", "/nonexistent/zavo-x-0"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    const std::size_t before = open_descriptors();
    const auto began = std::chrono::steady_clock::now();
    release_pipe_wait(path.string());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    // symlink_status does not follow links, so even a dangling link left at the path would be
    // noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(open_descriptors(), before);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  release_pipe_wait("");  // no path: nothing to open
}

}  // namespace
}  // namespace zavo::platform
