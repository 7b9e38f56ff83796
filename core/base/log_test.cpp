#include "core/base/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zavo::log {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

TEST(LogFile, BeginsAfreshOnceTheLimitIsReached) {
  TempDir dir;
  const auto path = dir / "logs" / "Zavo.log";  // the folder is made on first use
  {
    LogFile file(path, 20);
    file.append("0123456789");  // 11 bytes
    file.append("abcdefgh");    // 20 bytes: at the limit now
    EXPECT_EQ(read_file(path), "0123456789\nabcdefgh\n");
    file.append("next");  // the full file is dropped first
    EXPECT_EQ(read_file(path), "next\n");
  }
  // A file left at the limit by an earlier run is begun afresh at the first line.
  write_file(path, std::string(40000, 'x'));
  LogFile again(path);
  again.append("fresh");
  EXPECT_EQ(read_file(path), "fresh\n");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(LogFile, TheFolderAndTheFileAreThisUsersOnly) {
  const mode_t old_mask = ::umask(022);  // the usual mask: it alone would give 0755 and 0644
  TempDir dir;
  const auto path = dir / "logs" / "Zavo.log";
  {
    LogFile file(path, 20);
    file.append("first line, long enough");
    EXPECT_EQ(mode_of(dir / "logs"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    file.append("begun afresh");
    EXPECT_EQ(read_file(path), "begun afresh\n");
    EXPECT_EQ(mode_of(path), 0600u);
  }
  // What an older run left wider is narrowed at the first line.
  ASSERT_EQ(::chmod((dir / "logs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  LogFile again(path);
  again.append("again");
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  ::umask(old_mask);
}

TEST(LogFile, KeepsAFileBelowTheLimit) {
  TempDir dir;
  const auto path = dir / "Zavo.log";
  write_file(path, std::string(39990, 'x'));
  LogFile file(path);
  file.append("123456789");  // 39990 + 10 = 40000: kept, full after this line
  EXPECT_EQ(std::filesystem::file_size(path), 40000u);
  file.append("a");
  EXPECT_EQ(read_file(path), "a\n");
}

TEST(LogFacade, RecordsCarryTimeTargetLevelAndText) {
  TempDir dir;
  std::vector<Record> seen;
  ScopedSink sink([&](const Record& r) { seen.push_back(r); });
  configure({false, dir / "Zavo.log"});
  info("zavo_lib", "removed {} day-old export(s) from {}", 2, "/x");
  warn("zavo_lib::window", "{}", "w");
  error("zavo_lib::window", "could not create the window: {}", "e");
  configure({false, std::nullopt});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "removed 2 day-old export(s) from /x");
  EXPECT_EQ(seen[1].level, Level::Warn);
  EXPECT_EQ(seen[2].target, "zavo_lib::window");
  const std::string text = read_file(dir / "Zavo.log");
  EXPECT_NE(text.find("Z INFO zavo_lib: removed 2 day-old export(s) from /x\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN zavo_lib::window: w\n"), std::string::npos);
  EXPECT_NE(text.find(" ERROR zavo_lib::window: could not create the window: e\n"), std::string::npos);
}

}  // namespace
}  // namespace zavo::log
