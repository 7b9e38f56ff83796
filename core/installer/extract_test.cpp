/*
 * Runs extract_ffmpeg on small ZIP archives built in memory and checks the result of the call and
 * what then lies in `bin`. The fixture gives every test its own temporary folder, where extract()
 * writes the archive and starts the real extraction. Since bin_files() lists part files as well,
 * an empty list after a failure shows that none were left. The cancel flag belongs to the fixture
 * too, so an observer can set it in mid-copy.
 */
#include "core/installer/extract.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_writer.hpp"

namespace zavo::installer {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() { fs::create_directories(bin); }

  Result<void> extract(const std::vector<ZipEntry>& entries, const CopyObserver& observer = {}) {
    test::write_file(archive, test::zip_archive(entries));
    return extract_ffmpeg(archive, bin, cancel, observer);
  }
  std::vector<std::string> bin_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay first: the two paths below are built from it.
  test::TempDir dir;
  fs::path archive = dir / "ffmpeg.zip";
  fs::path bin = dir / "bin";
  std::atomic<bool> cancel{false};
};

ZipEntry file(std::string name, std::string data = "x", std::uint16_t method = 0) {
  return ZipEntry{.name = std::move(name), .data = std::move(data), .method = method};
}

// One entry is deflated (8) and one stored (0), so a good pair takes both ways of reading.
std::vector<ZipEntry> good_pair() { return {file("pkg/bin/ffmpeg", "FFMPEG", 8), file("pkg/bin/ffprobe", "FFPROBE")}; }

TEST_F(ExtractTest, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
  // The length is given because a plain literal would end at the NUL: 6 characters, the NUL and 4
  // more make 11.
  const std::string nul_name("bin/ff\0mpeg", 11);
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"../evil.dll", "../evil.dll"},     {"..\\evil.dll", "..\\evil.dll"},     {"/bin/ffmpeg", "/bin/ffmpeg"},
      {"\\bin\\ffmpeg", "\\bin\\ffmpeg"}, {"C:\\bin\\ffmpeg", "C:\\bin\\ffmpeg"}, {"C:bin/ffmpeg", "C:bin/ffmpeg"},
      {nul_name, "bin/ff\\0mpeg"},        {"../x/", "../x/"},                   {"a/b/../../x", "a/b/../../x"},
  };
  for (const auto& c : cases) {
    auto entries = good_pair();
    // Placed last, after two good entries, so the walk must reach the end of the archive to find
    // the bad name.
    entries.push_back(file(c.name));
    auto result = extract(entries);
    ASSERT_FALSE(result) << c.shown;
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Invalid);
    EXPECT_EQ(result.error().fmt(), "Refusing FFmpeg archive: unsafe entry name " + c.shown + ".");
    EXPECT_TRUE(bin_files().empty()) << c.shown;
  }
}

TEST_F(ExtractTest, NamesAreSplitOnBothSeparatorsAndTheBinFolderMayStandAnywhere) {
  for (const auto& [ffmpeg, ffprobe] : std::vector<std::pair<std::string, std::string>>{
           {"dir/./bin//ffmpeg", "bin/ffprobe"},
           {"bin\\ffmpeg", "x\\BIN\\FFprobe"},
           {"a/b/BIN/FFmpeg", "ffmpeg-9.1/bin/ffprobe"},
       }) {
    // Emptied so that the files of the case before cannot satisfy the checks.
    fs::remove_all(bin);
    fs::create_directories(bin);
    auto result = extract({file(ffmpeg, "one", 8), file(ffprobe, "two")});
    ASSERT_TRUE(result) << ffmpeg << ": " << result.error().fmt();
    EXPECT_EQ(test::read_file(bin / "ffmpeg"), "one");
    EXPECT_EQ(test::read_file(bin / "ffprobe"), "two");
    EXPECT_EQ(bin_files(), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
    EXPECT_EQ(fs::status(bin / "ffmpeg").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(bin / "ffprobe").permissions() & fs::perms::all, fs::perms(0755));
  }
}

TEST_F(ExtractTest, ASecondEntryOfAWantedFileIsRefusedByItsOwnSpelling) {
  // Matching ignores case, so the third entry meets the slot filled by BIN/FFPROBE; the message
  // shows only its last component.
  auto result = extract({file("bin/ffmpeg"), file("BIN/FFPROBE"), file("x/bin/FFprobe")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fmt(), "Refusing FFmpeg archive: more than one FFprobe.");
  EXPECT_TRUE(bin_files().empty());
}

TEST_F(ExtractTest, FoldersLinksAndTopLevelFilesSupplyNothing) {
  ZipEntry link = file("bin/ffmpeg", "/usr/bin/ffmpeg");
  link.external = test::kZipSymlink;
  ZipEntry regular = file("bin/ffprobe");
  regular.external = test::kZipRegularFile;
  struct Case {
    std::vector<ZipEntry> entries;
    std::string text;
  } cases[] = {
      {{file("bin/ffmpeg/", ""), regular}, "The FFmpeg archive has no bin/ffmpeg."},
      {{link, regular}, "The FFmpeg archive has no bin/ffmpeg."},
      {{file("ffmpeg"), regular}, "The FFmpeg archive has no bin/ffmpeg."},
      {{file("readme.txt")}, "The FFmpeg archive has no bin/ffmpeg."},
  };
  // ffmpeg is looked for first, so even the archive with neither program is reported by that name.
  for (const auto& c : cases) {
    auto result = extract(c.entries);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().fmt(), c.text);
    EXPECT_TRUE(bin_files().empty());
  }
}

// ffmpeg is already copied to its part file when the missing ffprobe is found, yet the old program
// stays, because no rename comes before both copies.
TEST_F(ExtractTest, AMissingFfprobeLeavesNoPartAndTheOldFfmpeg) {
  test::write_file(bin / "ffmpeg", "old");
  auto result = extract({file("bin/ffmpeg", "new")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(result.error().fmt(), "The FFmpeg archive has no bin/ffprobe.");
  EXPECT_EQ(bin_files(), (std::vector<std::string>{"ffmpeg"}));
  EXPECT_EQ(test::read_file(bin / "ffmpeg"), "old");
}

TEST_F(ExtractTest, OversizeDamagedAndCorruptEntries) {
  ZipEntry huge = file("pkg/bin/ffmpeg", "tiny");
  // One byte over the limit. Only the declared size counts: the data is four bytes long, and the
  // first pass refuses the entry without copying it.
  huge.declared_size = (1u << 30) + 1;
  ZipEntry encrypted = file("bin/ffprobe", "secret");
  encrypted.encrypted = true;
  ZipEntry bzip2 = file("bin/ffprobe", "BZh9", 12);
  ZipEntry flipped = file("bin/ffprobe", std::string(4000, 'p'));
  // The length still fits, so the copy runs to its end and the checksum fails when the entry is
  // closed.
  flipped.flip_byte = true;
  ZipEntry flipped_deflate = file("bin/ffprobe", std::string(4000, 'q'), 8);
  // A damaged deflate stream may fail while inflating or only at the checksum, so the case below
  // leaves the text open.
  flipped_deflate.flip_byte = true;
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    CoreError::Kind kind;
    std::string text;  // the whole text, or a prefix ending in ": "
  } cases[] = {
      {"oversize", {huge, file("bin/ffprobe")}, CoreError::Kind::Invalid,
       "Refusing FFmpeg archive: pkg/bin/ffmpeg is too large."},
      {"encrypted", {file("bin/ffmpeg"), encrypted}, CoreError::Kind::Invalid,
       "The FFmpeg archive is damaged: Password required to decrypt file"},
      {"bzip2", {file("bin/ffmpeg"), bzip2}, CoreError::Kind::Invalid,
       "The FFmpeg archive is damaged: Compression method not supported"},
      {"flipped stored byte", {file("bin/ffmpeg"), flipped}, CoreError::Kind::Io, "Invalid checksum"},
      {"flipped deflate byte", {file("bin/ffmpeg"), flipped_deflate}, CoreError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    auto result = extract(c.entries);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().kind(), c.kind) << c.label << ": " << result.error().fmt();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().fmt(), c.text) << c.label;
    }
    EXPECT_TRUE(bin_files().empty()) << c.label;
  }

  std::string whole = test::zip_archive(good_pair());
  // Cuts into the directory at the archive's end, which the reader needs to find the entries.
  test::write_file(archive, whole.substr(0, whole.size() - 30));
  auto truncated = extract_ffmpeg(archive, bin, cancel);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().fmt().starts_with("The FFmpeg archive is damaged: ")) << truncated.error().fmt();

  // Fails in the plain open before the reader starts, hence Io and not Invalid.
  auto missing = extract_ffmpeg(dir / "absent.zip", bin, cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
}

TEST_F(ExtractTest, NoCopyWritesMoreThanItsEntryDeclares) {
  ZipEntry longer = file("bin/ffmpeg", std::string(5000, 'm'), 8);
  // 5000 bytes of data against 100 declared; the test fixes only the failure and the empty folder,
  // not which check trips.
  longer.declared_size = 100;
  auto result = extract({longer, file("bin/ffprobe")});
  ASSERT_FALSE(result);
  EXPECT_TRUE(bin_files().empty());
}

TEST_F(ExtractTest, ACancelDuringTheFfprobeCopyKeepsTheOldPrograms) {
  test::write_file(bin / "ffmpeg", "old ffmpeg");
  test::write_file(bin / "ffprobe", "old ffprobe");
  auto result = extract(good_pair(), [this](std::string_view wanted) {
    // The flag is read right after the observer returns, so no byte of ffprobe is copied, while
    // ffmpeg.part is complete.
    if (wanted == "ffprobe") {
      EXPECT_TRUE(fs::exists(bin / "ffmpeg.part"));
      cancel.store(true);
    }
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(bin_files(), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(test::read_file(bin / "ffmpeg"), "old ffmpeg");
  EXPECT_EQ(test::read_file(bin / "ffprobe"), "old ffprobe");
}

TEST_F(ExtractTest, ARenameOverAFolderFailsAndRemovesBothParts) {
  // A file cannot be renamed over a folder. ffmpeg is placed first, so ffprobe is never renamed
  // and both parts are left for the guard to delete.
  fs::create_directories(bin / "ffmpeg" / "inside");
  auto result = extract(good_pair());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(bin_files(), (std::vector<std::string>{"ffmpeg"}));
  EXPECT_TRUE(fs::is_directory(bin / "ffmpeg"));
}

}  // namespace
}  // namespace zavo::installer
