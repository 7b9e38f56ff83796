/*
 * Checks the system queries in two ways: functions that take their input as arguments run through
 * tables of cases, while those that ask the machine are held to bounds that fit different
 * machines. Some tests change state of the whole process: the current folder, the soft limit of
 * open files and one environment variable. The folder is put back and the variable is unset
 * afterwards; the soft limit stays as raised.
 */
#include "core/platform/system.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zavo::platform;
using zavo::test::TempDir;
using zavo::test::write_file;

namespace {

TEST(System, NearestExistingAncestor) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  // The link's target is never made. The case "dangling/x" below expects the folder that holds the
  // link, so a link to nothing counts as missing.
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  struct Case {
    fs::path path;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {dir.path(), dir.path()},
      {dir / "sub", dir / "sub"},
      {dir.path() / "a" / "b" / "c", dir.path()},
      {dir.path() / "sub" / "new" / "clip.mp4", dir / "sub"},
      {dir.path() / "file" / "inner", dir / "file"},  // a file where a folder is expected
      {dir.path() / "dangling" / "x", dir.path()},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_existing_ancestor(c.path), c.expected) << c.path;

  // A relative path is taken from the current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "sub");
  // The current folder belongs to the whole process, so it is changed for this one call and put
  // back before the result is checked.
  const auto relative = nearest_existing_ancestor("not/there");
  fs::current_path(cwd);
  EXPECT_EQ(relative, dir / "sub");
}

TEST(System, DiskFreeSpaceOfMissingFolderUsesItsAncestor) {
  TempDir dir;
  const auto existing = disk_free_space(dir.path());
  const auto missing = disk_free_space(dir.path() / "not" / "yet" / "made");
  // ASSERT ends the test here when a value is missing; the dereference below needs both.
  ASSERT_TRUE(existing);
  ASSERT_TRUE(missing);
  EXPECT_GT(*existing, 0u);
  EXPECT_TRUE(disk_free_space("/"));
}

TEST(System, ParsesMeminfo) {
  struct Case {
    std::string text;
    std::optional<MemoryStatus> expected;
  };
  // Values are kB times 1024: "MemTotal: 4 kB" gives 4096 bytes. One unreadable or absent field
  // makes the whole result none, even when the other is good.
  const std::vector<Case> cases = {
      {"MemTotal:       16316412 kB\nMemFree:         1234567 kB\nMemAvailable:   8158206 kB\n",
       MemoryStatus{16316412ull * 1024, 8158206ull * 1024}},
      {"MemAvailable: 2 kB\nMemTotal: 4 kB", MemoryStatus{4096, 2048}},  // any order, no final newline
      {"MemTotal:\t100 kB\r\nMemAvailable:\t50 kB\r\n", MemoryStatus{102400, 51200}},
      {"MemTotal: 16316412 kB\nMemFree: 1 kB\n", std::nullopt},  // old kernels: no MemAvailable
      {"MemTotal: x kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"MemTotal: 1 MB\nMemAvailable: 1 kB\n", std::nullopt},  // an unknown unit is not guessed
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo(c.text), c.expected) << c.text;
}

TEST(System, ReadsThisMachine) {
  const auto mem = memory_status();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_GE(processor_count(), 1u);
}

TEST(System, RaisesSoftOpenFileLimitToHard) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Where the soft limit already equals the hard one there would be nothing to raise, so it is
  // first lowered to 64. The hard limit stays untouched, since an unprivileged process could not
  // raise it again.
  if (before.rlim_max > 64) {
    struct rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  const auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << raised.error().fmt();
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, *raised);
  // With an unlimited hard limit the exact soft value is left open; it must just have risen above
  // the 64 set before.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  } else {
    EXPECT_GT(after.rlim_cur, 64u);
  }
  // A second call finds nothing to raise.
  EXPECT_EQ(raise_open_file_limit(), raised);
}

TEST(System, EnvSwitchIsTrimmedAndReadAfresh) {
  const char* name = "ZAVO_TEST_SWITCH";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xE3\x80\x80\xC2\xA0", std::nullopt},  // U+3000 and U+00A0 are white space too
      {"libx264", "libx264"},
      {"  h264_vaapi \n", "h264_vaapi"},
      {" a b ", "a b"},
      {"\xff" "abc", std::nullopt},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    if (c.value) {
      // The last argument, 1, overwrites the value left by the previous case; without it the old
      // value would stay.
      setenv(name, c.value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    EXPECT_EQ(env_switch(name), c.expected) << (c.value ? *c.value : "(unset)");
  }
  unsetenv(name);
}

TEST(System, AWaylandSessionIsToldByItsTypeOrByAWaylandDisplay) {
  struct Case {
    const char* type;
    const char* display;
    bool wayland;
  };
  // A null pointer means an unset variable. An empty display name counts as none, and the type
  // must match as a whole: "waylandx" is refused.
  const std::vector<Case> cases = {
      {"wayland", nullptr, true}, {"Wayland", nullptr, true}, {nullptr, "wayland-0", true},
      {"x11", "wayland-1", true}, {"x11", nullptr, false},    {"tty", "", false},
      {"", nullptr, false},       {nullptr, nullptr, false},  {"waylandx", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_wayland_session(c.type, c.display), c.wayland)
        << (c.type ? c.type : "(unset)") << " / " << (c.display ? c.display : "(unset)");
  }
}

}  // namespace
