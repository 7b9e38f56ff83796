// The /proc reader on a made-up process folder: the exe link first, then the
// fallback each caller asks for; a process whose files cannot be read is
// left out.
#include "core/platform/process_table.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zavo::platform {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadProcessTable, TakesTheExeLinkThenTheAskedFallbackInIdOrder) {
  test::TempDir dir;
  const auto proc = dir.path();
  std::filesystem::create_directories(proc / "20");
  write(proc / "20" / "stat", "20 (game) S 1 20 20");
  std::filesystem::create_symlink("/opt/games/Game.x86_64 (deleted)", proc / "20" / "exe");
  std::filesystem::create_directories(proc / "3");
  write(proc / "3" / "stat", "3 (my tool) x) S 2 0 0");
  write(proc / "3" / "cmdline", std::string("/usr/bin/xlogo\0-geometry\0", 25));
  std::filesystem::create_directories(proc / "4");
  write(proc / "4" / "stat", "4 no parentheses S 2");
  std::filesystem::create_directories(proc / "net");
  std::filesystem::create_directories(proc / "5");  // no stat: gone
  // A stat whose read fails, as a process's does when it ends during the
  // read (ESRCH): skipped, not a failure of the whole table.
  std::filesystem::create_directories(proc / "6" / "stat");

  EXPECT_EQ(read_process_table(ExeFallback::cmdline, proc),
            (std::vector<ProcessEntry>{{3, 2, "xlogo"}, {20, 1, "Game.x86_64"}}));
  EXPECT_EQ(read_process_table(ExeFallback::stat_name, proc),
            (std::vector<ProcessEntry>{{3, 2, "my tool) x"}, {20, 1, "Game.x86_64"}}));
}

TEST(ProcessExePath, NamesTheLinkWithItsFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "7");
  std::filesystem::create_symlink("/usr/bin/xlogo", dir.path() / "7" / "exe");
  EXPECT_EQ(process_exe_path(7, dir.path()), std::filesystem::path("/usr/bin/xlogo"));
  EXPECT_EQ(process_exe_path(8, dir.path()), std::nullopt);
  EXPECT_EQ(process_exe_path(0, dir.path()), std::nullopt);
}

TEST(ProcessIoBytes, KeepsWhatWasReadApartFromWhatWasWritten) {
  struct Case {
    std::string text;
    std::optional<ProcessIo> bytes;
  };
  const std::vector<Case> cases = {
      {"rchar: 6976\nwchar: 24\nsyscr: 10\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 0\n", ProcessIo{6976, 24}},
      {"wchar: 5\nrchar: 0\n", ProcessIo{0, 5}},
      {"rchar: 12\n", std::nullopt},
      {"rchar: x\nwchar: 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_process_io(c.text), c.bytes) << c.text;

  test::TempDir dir;
  std::filesystem::create_directories(dir / "7");
  write(dir / "7" / "io", "rchar: 100\nwchar: 50\n");
  EXPECT_EQ(process_io(7, dir.path()), (ProcessIo{100, 50}));
  EXPECT_EQ(process_io(8, dir.path()), std::nullopt);
}

}  // namespace
}  // namespace zavo::platform
