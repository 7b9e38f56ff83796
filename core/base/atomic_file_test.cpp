#include "core/base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "tests/support/small_tmpfs.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using zavo::CoreError;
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

}  // namespace
