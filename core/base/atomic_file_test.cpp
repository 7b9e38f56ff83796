#include "core/base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/small_tmpfs.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using zavo::CoreError;
using zavo::FileCalls;
using zavo::write_atomic;
using zavo::test::read_file;
using zavo::test::TempDir;
using zavo::test::write_file;

namespace {

bool tmp_exists(const fs::path& target) {
  fs::path tmp = target;
  tmp += ".tmp";
  std::error_code ec;
  return fs::symlink_status(tmp, ec).type() != fs::file_type::not_found;
}

TEST(WriteAtomic, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "library.json";
  write_file(target, "old content that is longer than the new one");

  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_FALSE(tmp_exists(target));
  // Only the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteAtomic, CreatesMissingParentFolders) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(write_atomic(target, "x"));
  EXPECT_EQ(read_file(target), "x");
  EXPECT_FALSE(tmp_exists(target));
}

TEST(WriteAtomic, ZeroBytesMakeAnEmptyFile) {
  TempDir dir;
  const fs::path target = dir / "empty";
  write_file(target, "previous");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(WriteAtomic, KeepsBinaryBytesExactly) {
  TempDir dir;
  const fs::path target = dir / "blob";
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(write_atomic(target, bytes));
  EXPECT_EQ(read_file(target), bytes);
}

TEST(WriteAtomic, RelativePathWithoutFolder) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const auto r = write_atomic("plain.txt", "hi");
  fs::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(dir / "plain.txt"), "hi");
}

// Failures that root cannot get around. Each leaves the old target content
// in place; whether the ".tmp" stays depends on the step that failed.
struct FailureCase {
  const char* name;
  // Prepares the folder and returns the target to write.
  std::function<fs::path(const fs::path& root)> setup;
  bool tmp_left;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriteAtomicFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteAtomicFailure, KeepsOldContentAndReportsIo) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const fs::path target = c.setup(dir.path());
  const bool target_was_file = fs::is_regular_file(target);
  const std::string before = target_was_file ? read_file(target) : std::string();

  const auto r = write_atomic(target, "new content");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_TRUE(r.error().source()->os_code.has_value());
  if (target_was_file) {
    EXPECT_EQ(read_file(target), before);
  }
  EXPECT_EQ(tmp_exists(target), c.tmp_left);
}

const FailureCase kFailures[] = {
    {"ParentIsARegularFile",
     [](const fs::path& root) {
       write_file(root / "blocker", "a file where a folder is expected");
       return root / "blocker" / "inner" / "settings.json";
     },
     false},
    {"TemporaryPathIsAFolder",
     [](const fs::path& root) {
       write_file(root / "settings.json", "old");
       fs::create_directory(root / "settings.json.tmp");
       write_file(root / "settings.json.tmp" / "x", "x");
       return root / "settings.json";
     },
     true},  // the name cannot be cleared; a folder is not removed
    {"TargetIsANonEmptyFolder",
     [](const fs::path& root) {
       fs::create_directory(root / "target");
       write_file(root / "target" / "inside", "keep me");
       return root / "target";
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteAtomicFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteAtomic, RenameFailureLeavesFolderTargetIntact) {
  TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directory(target);
  write_file(target / "inside", "keep me");
  ASSERT_FALSE(write_atomic(target, "new"));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "keep me");
  // The temporary file was complete when the rename failed.
  EXPECT_EQ(read_file(dir / "target.tmp"), "new");
}

// Whatever stands at the temporary name is removed and never written
// through: a file elsewhere that a link or a hard link names keeps its
// content, a link to a missing file makes none, and the target gets the
// new bytes.
TEST(WriteAtomic, ANamePlantedAtTheTemporaryNameIsRemovedNotWrittenThrough) {
  struct Case {
    const char* name;
    // Plants something at `tmp`; the file outside that it names, if any.
    std::function<void(const fs::path& tmp, const fs::path& outside)> plant;
    bool outside_exists;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [](const fs::path& tmp, const fs::path& outside) {
         write_file(outside, "not yours");
         fs::create_symlink(outside, tmp);
       }, true},
      {"a hard link to a file elsewhere", [](const fs::path& tmp, const fs::path& outside) {
         write_file(outside, "not yours");
         fs::create_hard_link(outside, tmp);
       }, true},
      {"a link to a missing file", [](const fs::path& tmp, const fs::path& outside) {
         fs::create_symlink(outside, tmp);
       }, false},
      {"a link to /dev/full", [](const fs::path& tmp, const fs::path&) {
         fs::create_symlink("/dev/full", tmp);
       }, false},
      {"a stale temporary file", [](const fs::path& tmp, const fs::path&) {
         write_file(tmp, "a killed write's longer half-written content");
       }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "library");
    fs::create_directory(dir / "elsewhere");
    const fs::path target = dir / "library" / "library.json";
    const fs::path outside = dir / "elsewhere" / "notes.txt";
    write_file(target, "old");
    c.plant(dir / "library" / "library.json.tmp", outside);

    const auto r = write_atomic(target, "new content");
    ASSERT_TRUE(r) << c.name << ": " << r.error().fmt();
    EXPECT_EQ(read_file(target), "new content") << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.name;
    EXPECT_FALSE(tmp_exists(target)) << c.name;
    if (c.outside_exists)
      EXPECT_EQ(read_file(outside), "not yours") << c.name;
    else
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.name;
  }
  EXPECT_TRUE(fs::exists("/dev/full"));
}

// A write that the disk refuses leaves the old content and no temporary file.
TEST(WriteAtomic, AFullDiskKeepsTheOldContentAndRemovesTheTemporaryFile) {
  TempDir dir;
  auto disk = zavo::test::SmallTmpfs::mount(dir / "disk", 64 * 1024);
  if (!disk) GTEST_SKIP() << disk.error();
  const fs::path target = (*disk)->path() / "settings.json";
  write_file(target, "old");
  (*disk)->fill();
  const auto r = write_atomic(target, "new content");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source()->os_code, ENOSPC);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(tmp_exists(target));
}

// The system's calls, each written down as it is made ("fsync folder"), the
// folder's open failed on demand and its syncs failed with the errors given,
// one each, before they go through.
class WatchedCalls : public FileCalls {
 public:
  std::optional<int> folder_open_error;
  mutable std::vector<int> folder_sync_errors;
  mutable std::vector<std::string> calls;
  mutable fs::path folder_opened;

  int unlink(const char* path) const override {
    calls.push_back("unlink " + fs::path(path).filename().string());
    return FileCalls::unlink(path);
  }
  int open(const char* path, int flags, mode_t mode) const override {
    const bool folder = (flags & O_DIRECTORY) != 0;
    calls.push_back(folder ? "open folder" : "open " + fs::path(path).filename().string());
    if (folder) {
      folder_opened = path;
      if (folder_open_error) {
        errno = *folder_open_error;
        return -1;
      }
    }
    const int fd = FileCalls::open(path, flags, mode);
    if (fd >= 0) what_[fd] = folder ? "folder" : "file";
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) const override {
    calls.push_back("write " + what_[fd]);
    return FileCalls::write(fd, data, size);
  }
  int fsync(int fd) const override {
    calls.push_back("fsync " + what_[fd]);
    if (what_[fd] == "folder" && !folder_sync_errors.empty()) {
      errno = folder_sync_errors.front();
      folder_sync_errors.erase(folder_sync_errors.begin());
      return -1;
    }
    return FileCalls::fsync(fd);
  }
  int close(int fd) const override {
    calls.push_back("close " + what_[fd]);
    what_.erase(fd);
    return FileCalls::close(fd);
  }
  int rename(const char* from, const char* to) const override {
    calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    return FileCalls::rename(from, to);
  }

 private:
  mutable std::map<int, std::string> what_;
};

// The folder is forced to the disk after the rename, so that a power cut
// cannot bring back the old file under the name (the file's own sync comes
// before the rename, as ever). Also for a path without a folder: ".".
TEST(WriteAtomic, SyncsTheFolderAfterTheRename) {
  TempDir dir;
  struct BackHome {
    fs::path cwd = fs::current_path();
    ~BackHome() { fs::current_path(cwd); }
  } back_home;
  struct Case {
    fs::path target;  // as the write is given it
    fs::path folder;
  };
  const Case cases[] = {
      {dir / "library" / "library.json", dir / "library"},
      {"settings.json", "."},
  };
  fs::current_path(dir.path());
  for (const Case& c : cases) {
    write_file(fs::absolute(c.target), "old");
    WatchedCalls watched;
    const auto r = write_atomic(watched, c.target, "new");
    ASSERT_TRUE(r) << r.error().fmt();
    const std::string name = c.target.filename().string();
    EXPECT_EQ(watched.calls, (std::vector<std::string>{
                                 "unlink " + name + ".tmp", "open " + name + ".tmp", "write file", "fsync file",
                                 "close file", "rename " + name + ".tmp " + name, "open folder", "fsync folder",
                                 "close folder"}))
        << c.target;
    EXPECT_EQ(watched.folder_opened, c.folder);
    EXPECT_EQ(read_file(c.target), "new");
  }
}

// After the rename the new content stands. A folder that cannot be opened,
// or whose file system has no sync for it, leaves the write a success; a
// sync the disk fails is the write's error (the new bytes may not last).
TEST(WriteAtomic, AFolderThatCannotBeSyncedFailsTheWriteOnlyWhenTheDiskFailed) {
  struct Case {
    const char* name;
    std::optional<int> open_error;
    std::vector<int> sync_errors;
    std::optional<int> reported;
  };
  const Case cases[] = {
      {"a folder that cannot be read", EACCES, {}, std::nullopt},
      {"no descriptor left", EMFILE, {}, std::nullopt},
      {"a file system without a folder's sync", std::nullopt, {EINVAL}, std::nullopt},
      {"a sync interrupted once", std::nullopt, {EINTR}, std::nullopt},
      {"a disk that fails", std::nullopt, {EIO}, EIO},
      {"a full disk", std::nullopt, {ENOSPC}, ENOSPC},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir / "screen-share.json";
    write_file(target, "old");
    WatchedCalls watched;
    watched.folder_open_error = c.open_error;
    watched.folder_sync_errors = c.sync_errors;
    const auto r = write_atomic(watched, target, "new", 0600);
    if (c.reported) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Io) << c.name;
      ASSERT_NE(r.error().source(), nullptr) << c.name;
      EXPECT_EQ(r.error().source()->os_code, *c.reported) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().fmt();
    }
    EXPECT_EQ(read_file(target), "new") << c.name;
    EXPECT_FALSE(tmp_exists(target)) << c.name;
    if (c.open_error) {
      EXPECT_EQ(watched.calls.back(), "open folder") << c.name;
    } else {
      EXPECT_EQ(watched.calls.back(), "close folder") << c.name;  // never left open
    }
  }
}

}  // namespace
