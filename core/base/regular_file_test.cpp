/*
 * Runs read_regular_file on real directory entries with a bound of 1 MiB and compares outcome,
 * reason and byte count with a table. A new case needs both its entry on disk and its row, except
 * absent.json, which must never be made. The system error and the exact content are checked after
 * the loop, since the table has no column for them.
 */
#include "core/base/regular_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/not_a_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using Outcome = RegularFileRead::Outcome;

TEST(ReadRegularFile, OnlyRegularFilesWithinTheBoundAreRead) {
  test::TempDir dir;
  test::write_file(dir / "good.json", "{}");
  // Exactly 1048576 bytes must be read and one byte more must be refused: the bound itself is
  // still allowed.
  test::write_file(dir / "full.json", std::string(kMiB, 'x'));
  test::write_file(dir / "over.json", std::string(kMiB + 1, 'x'));
  fs::create_symlink(dir / "good.json", dir / "link.json");
  fs::create_symlink(dir / "gone.json", dir / "dangling.json");
  // The link names itself, so open gives up with ELOOP. That is an io failure, unlike the dangling
  // link, whose ENOENT counts as missing.
  fs::create_symlink("loop.json", dir / "loop.json");
  test::make_not_a_file(dir / "fifo.json", test::NotAFile::fifo);
  test::make_not_a_file(dir / "zero.json", test::NotAFile::dev_zero);
  test::make_not_a_file(dir / "folder.json", test::NotAFile::folder);
  test::make_not_a_file(dir / "huge.json", test::NotAFile::huge);
  struct Case {
    const char* name;
    Outcome outcome;
    std::string reason;
    // The bytes expected in the result: 0 for each failure, so a refused file must leave no part
    // of its content behind.
    std::size_t size;
  };
  const Case cases[] = {
      {"good.json", Outcome::read, "", 2},
      {"full.json", Outcome::read, "", kMiB},
      {"link.json", Outcome::read, "", 2},
      {"absent.json", Outcome::missing, "", 0},
      {"dangling.json", Outcome::missing, "", 0},
      {"loop.json", Outcome::io, "Too many levels of symbolic links (os error 40)", 0},
      {"over.json", Outcome::too_large, "over.json is larger than 1 MiB", 0},
      {"huge.json", Outcome::too_large, "huge.json is larger than 1 MiB", 0},
      {"fifo.json", Outcome::not_regular, "fifo.json is not a regular file", 0},
      {"zero.json", Outcome::not_regular, "zero.json is not a regular file", 0},
      {"folder.json", Outcome::not_regular, "folder.json is not a regular file", 0},
  };
  for (const auto& c : cases) {
    const RegularFileRead r = read_regular_file(dir / c.name, kMiB);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.bytes.size(), c.size) << c.name;
  }
  EXPECT_EQ(read_regular_file(dir / "loop.json", kMiB).os_code, ELOOP);
  EXPECT_EQ(read_regular_file(dir / "good.json", kMiB).bytes, "{}");
}

}  // namespace
}  // namespace zavo
