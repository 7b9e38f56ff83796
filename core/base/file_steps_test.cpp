/*
 * Runs each file step, apart from the sync, against the real file system. Most tests work in a
 * temporary folder of their own and look at what is left on disk as well as at the returned value,
 * since a failed step must also clean up.
 */
#include "core/base/file_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

TEST(FileSteps, AbsolutePathKeepsAnAbsolutePathAndAnchorsARelativeOne) {
  EXPECT_EQ(absolute_path("/a/b.mp4"), fs::path("/a/b.mp4"));
  // The name starts like an option; once anchored to the working folder it starts with "/".
  EXPECT_EQ(absolute_path("-i.mp4"), fs::current_path() / "-i.mp4");
}

TEST(FileSteps, RemoveQuietlyRemovesAFileAndIgnoresWhatIsNotThere) {
  test::TempDir dir;
  test::write_file(dir / "a.tmp", "x");
  remove_quietly(dir / "a.tmp");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  // The second removal meets a missing file and must pass in silence.
  remove_quietly(dir / "a.tmp");
  test::write_file(dir / "full" / "b", "x");
  remove_quietly(dir / "full");  // a folder with files stays
  EXPECT_TRUE(fs::exists(dir / "full" / "b"));
}

TEST(FileSteps, TheTmpPathIsBesideTheDestination) {
  EXPECT_EQ(tmp_path_of("/v/clips/A.mp4"), fs::path("/v/clips/A.mp4.tmp"));
}

TEST(FileSteps, FinishByRenameMovesTheFileOrRemovesIt) {
  test::TempDir dir;
  test::write_file(dir / "a.mp4.tmp", "video");
  ASSERT_TRUE(finish_by_rename(dir / "a.mp4.tmp", dir / "a.mp4"));
  EXPECT_FALSE(fs::exists(dir / "a.mp4.tmp"));
  EXPECT_TRUE(fs::exists(dir / "a.mp4"));

  // A non-empty folder at the target refuses the rename.
  test::write_file(dir / "b.mp4.tmp", "video");
  test::write_file(dir / "b.mp4" / "inside", "x");
  // A file cannot be renamed over a folder, so this fails without any need for special
  // permissions. The work file must then be gone and the folder untouched.
  const Result<void> renamed = finish_by_rename(dir / "b.mp4.tmp", dir / "b.mp4");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir / "b.mp4.tmp"));
  EXPECT_TRUE(fs::exists(dir / "b.mp4" / "inside"));
}

TEST(FileSteps, WriteWholeWritesEveryByteOrTellsTheSystemError) {
  test::TempDir dir;
  const fs::path path = dir / "list.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Stops here on failure, since the writes below would otherwise go to an invalid descriptor.
  ASSERT_GE(fd, 0);
  const std::string bytes(100'000, 'x');
  EXPECT_EQ(write_whole(fd, bytes), 0);
  ::close(fd);
  EXPECT_EQ(fs::file_size(path), bytes.size());

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // This Linux device refuses writes with ENOSPC, which tests a full disk without filling one.
  EXPECT_EQ(write_whole(full, "x"), ENOSPC);
  ::close(full);
  // No open file has descriptor -1, so write() itself reports EBADF.
  EXPECT_EQ(write_whole(-1, "x"), EBADF);
}

}  // namespace
}  // namespace zavo
