/*
 * Runs Library against real files in a temporary folder with a fake clock, and checks that the
 * disk, the items in memory and the notices agree. The tests lay out videos and a library.json,
 * open the library or call an operation that opens it, and then look at the index, its .bak copy
 * and the .damaged file. Loaded items are kept until set_root names another folder, so the order
 * of writing files and opening matters, and a reload is forced by switching the root away and
 * back. Failures come from obstacles on disk, such as a folder at a .tmp path, and from a replaced
 * readdir. The LibraryText tests need no Library.
 */
#include "core/library/library.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/ulid.hpp"
#include "core/library/snapshot_id.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/not_a_file.hpp"
#include "tests/support/time_zone.hpp"
#include "tests/support/temp_dir.hpp"

using namespace zavo;
namespace fs = std::filesystem;

// An entry that cannot be read: while a name is set, reading the folder entry
// of that name fails with EIO (the entry is used up, as a failing read would).
// This stands in front of the C library's readdir for the whole test program.
namespace {
// Shared by the whole test program. The tests set it right before a load and reset it before their
// first ASSERT, so a failed check cannot leave it set for the tests that follow.
std::optional<std::string> g_unreadable_entry;

// One template serves dirent and dirent64, since both have d_name. A null entry passes through
// with errno untouched, so the end of a folder and a real error keep their meaning. Null together
// with a non-zero errno is how readdir reports a failure, which is why errno is set before
// returning.
template <class Entry>
Entry* filtered_entry(Entry* entry) {
  if (entry != nullptr && g_unreadable_entry && *g_unreadable_entry == entry->d_name) {
    errno = EIO;
    return nullptr;
  }
  return entry;
}
}  // namespace

// Defined outside the unnamed namespace and with C linkage; inside it the function would have
// internal linkage and could not take the place of the C library's symbol.
extern "C" struct dirent* readdir(DIR* dir) {
  // RTLD_NEXT looks for the definition that comes after this one in the search order. A plain call
  // to readdir would end up here again and recurse without end. The static keeps the address, so
  // the lookup runs once.
  static const auto real = reinterpret_cast<struct dirent* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir"));
  return filtered_entry(real(dir));
}

// Code built for 64-bit file offsets calls this name instead, so both have to be replaced for the
// filter to work whichever one the folder scan uses.
extern "C" struct dirent64* readdir64(DIR* dir) {
  static const auto real = reinterpret_cast<struct dirent64* (*)(DIR*)>(dlsym(RTLD_NEXT, "readdir64"));
  return filtered_entry(real(dir));
}

namespace {

using TimeZone = test::ScopedTimeZone;

// Takes Unix time: 1736240703 is 2025-01-07 09:05:03 UTC.
SystemTime at(std::int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// Both texts are 26 characters long, the length of a ULID. Cases that cut off or add one character
// rely on that.
constexpr std::string_view kUlidA = "01JNMC8Q2ZK7V9R4T6W8Y0A1B3";
constexpr std::string_view kUlidB = "01JNMD0000AAAABBBBCCCCDDDD";

// A library in a temporary folder with a fake clock, counting its changes and
// keeping its notices. The unit tier has no ffprobe: found videos get zeros.
class LibraryTest : public ::testing::Test {
 protected:
  // UTC is set so that default titles such as "Clip 2023-11-14 22:13:20" do not depend on the zone
  // of the machine. root and clock have initialisers of their own and are ready when the body
  // builds the library from them.
  LibraryTest() : tz_("UTC") {
    library = std::make_shared<Library>(root, clock);
    library->set_change_callback(std::make_shared<ChangeCallback>([this](const std::optional<LibraryChange>& change) { ++changes; last_change = change; }));
    library->set_notice_callback(std::make_shared<NoticeCallback>([this](const std::string& text) { notices.push_back(text); }));
  }

  fs::path index() const { return root / "library.json"; }
  fs::path bak() const { return root / "library.json.bak"; }
  // Where the load moves an index it cannot use. A test looks here to see whether that happened
  // and to compare the bytes kept.
  fs::path damaged() const { return root / "library.json.damaged"; }

  // A file standing in for a video (nothing probes it in this tier).
  fs::path video(const std::string& relative, const std::string& bytes = "video") {
    const fs::path path = root / relative;
    test::write_file(path, bytes);
    return path;
  }

  // Describes a video without creating or checking it, so the path may name a file that is
  // missing. The kind is Clip whatever folder the path names; a test with an import sets the kind
  // itself.
  LibraryItem item(std::string_view id, const fs::path& path, std::string created = "2025-03-05T14:07:09Z") {
    LibraryItem it;
    it.id = std::string(id);
    it.kind = ItemKind::Clip;
    it.title = "Title " + it.id;
    it.path = path;
    it.created_at = std::move(created);
    it.duration_seconds = 10.0;
    // The length of the default content "video", so the item agrees with a file made by video().
    it.size_bytes = 5;
    it.width = 1280;
    it.height = 720;
    it.has_audio = true;
    return it;
  }

  std::string index_text(const std::vector<LibraryItem>& items) { return serialize_index_file(items).value(); }

  // Opens the library, which loads it if it is not loaded yet, and copies the items, so the lock
  // is released on return. A failed open is recorded as a test failure and gives an empty list;
  // callers therefore assert the size before they index into it.
  std::vector<LibraryItem> items() {
    auto lock = library->open();
    EXPECT_TRUE(lock) << lock.error().fmt();
    return lock ? lock->items() : std::vector<LibraryItem>{};
  }

  // The order of the members matters: root is built from dir, and the library from root and clock.
  // Destruction runs the other way, so the fixture gives up its library before the temporary
  // folder.
  TimeZone tz_;
  test::TempDir dir;
  fs::path root = dir / "Zavo";
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
  std::shared_ptr<Library> library;
  // Counts published changes, not saves: a load that writes the index leaves it at 0, while a
  // successful operation on an item adds 1.
  int changes = 0;
  std::optional<LibraryChange> last_change;
  std::vector<std::string> notices;
};

// ---- small operations -----------------------------------------------------

TEST(LibraryText, DefaultTitlesUseTheLocalTime) {
  TimeZone tz("UTC");
  EXPECT_EQ(default_title(ItemKind::Recording, at(1736240703)), "Recording 2025-01-07 09:05:03");
  EXPECT_EQ(default_title(ItemKind::Clip, at(1736240703)), "Clip 2025-01-07 09:05:03");
  EXPECT_EQ(default_title(ItemKind::Import, at(1736240703)), "Import 2025-01-07 09:05:03");
  // Takes over from UTC while it lives. Berlin is one hour ahead in January, so the same second
  // reads 10:05:03.
  TimeZone berlin("Europe/Berlin");
  EXPECT_EQ(default_title(ItemKind::Recording, at(1736240703)), "Recording 2025-01-07 10:05:03");
}

TEST(LibraryText, ThumbnailSeeksToATenthWithThreeDecimals) {
  // The seek is a tenth of the duration in seconds: 95.5 / 10 = 9.55 gives "9.550". 0.0004 / 10 =
  // 0.00004 vanishes in three decimals. Negative and NaN durations give zero, so the text can
  // always be passed to FFmpeg as a time.
  const std::vector<std::pair<double, std::string>> cases = {
      {95.5, "9.550"}, {10.0, "1.000"}, {0.0, "0.000"}, {-3.0, "0.000"}, {std::nan(""), "0.000"}, {0.0004, "0.000"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(thumbnail_seek_text(duration), text) << duration;
  // The order of the arguments counts. -ss before -i makes FFmpeg seek in the input; after it, the
  // frames up to that time would be decoded and thrown away. In scale=480:-2 the height follows
  // from the width and is made even.
  EXPECT_EQ(thumbnail_args("1.000", "/lib/clips/a.mp4", "/lib/thumbs/A.jpg"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-ss", "1.000", "-i",
                                      "/lib/clips/a.mp4", "-frames:v", "1", "-vf", "scale=480:-2", "-q:v", "4",
                                      "-update", "1", "/lib/thumbs/A.jpg"}));
}

TEST(LibraryText, SnapshotIdsAreTwentySixAsciiLettersOrDigits) {
  // The rule is the length and the character set, not the ULID alphabet. The last three cases are
  // 25 good characters and one bad byte, so their length is right and just the character check can
  // refuse them. The id one character short and the one too long test the length alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kUlidA), true},
      {"abcdefghijklmnopqrstuvwxyz", true},  // any letters, not only base32
      {"0123456789ABCDEFGHIJKLMNOP", true},
      {"", false},
      {std::string(kUlidA).substr(1), false},
      {std::string(kUlidA) + "0", false},
      {"../../../../etc/passwd00000", false},
      {"01JNMC8Q2ZK7V9R4T6W8Y0A1B/", false},
      {"01JNMC8Q2ZK7V9R4T6W8Y0A1B.", false},
      {"01JNMC8Q2ZK7V9R4T6W8Y0A1B\xc3", false},
  };
  for (const auto& [id, ok] : cases) {
    const auto r = check_snapshot_id(id);
    EXPECT_EQ(r.has_value(), ok) << id;
    if (!r) {
      // One message serves both rules; it does not tell which of them the id broke.
      EXPECT_EQ(r.error(), CoreError::invalid("Unknown Vuvido snapshot."));
    }
  }
}

TEST(LibraryText, PathsAreComparedComponentByComponent) {
  struct Case {
    fs::path a, b;
    bool same;
  };
  // Doubled slashes, a trailing slash and a "." inside the path make no difference, but a leading
  // "." is a component of its own. The comparison works on text alone: if /a/b were a link,
  // "/a/b/.." could lead somewhere other than "/a", and that cannot be seen without the disk.
  const std::vector<Case> cases = {
      {"/home/me/Videos/Zavo", "/home/me/Videos/Zavo/", true},
      {"/home/me/Videos/Zavo", "/home/me//Videos/./Zavo", true},
      {"/home/me/Videos/Zavo", "/home/me/Videos/zavo", false},  // letter case counts
      {"/home/me/Videos/Zavo", "home/me/Videos/Zavo", false},
      {"/a/b/..", "/a", false},  // ".." is not resolved
      {"./a", "a", false},
      {"a/./b", "a/b", true},
      {"", "", true},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(LibraryText, ListingPutsTheNewestFirstThenTheGreaterId) {
  auto make = [](std::string id, std::string created, std::string title) {
    LibraryItem it;
    it.id = std::move(id);
    it.created_at = std::move(created);
    it.title = std::move(title);
    return it;
  };
  // Times are compared as text, which gives time order while the stamps share one format.
  // "2025-03-06T00:00:00" is the beginning of the same text with a Z and so counts as smaller,
  // which puts 01Z below the others of that second despite its greater id. Ids follow the same
  // rule: 01C0, then 01C, then 01B.
  std::vector<LibraryItem> items = {
      make("01A", "2025-03-05T14:07:09Z", "old"),
      make("01B", "2025-03-06T00:00:00Z", "same second, smaller id"),
      make("01C", "2025-03-06T00:00:00Z", "same second, greater id"),
      make("01C", "2025-03-06T00:00:00Z", "equal, later in the library"),
      make("01C0", "2025-03-06T00:00:00Z", "longer id counts as greater"),
      make("01Z", "2025-03-06T00:00:00", "shorter time text is smaller"),
  };
  // The two 01C items have equal times and ids and differ just in the title, so the expected order
  // holds only if the sort is stable.
  sort_library_items(items);
  std::vector<std::string> titles;
  for (const auto& it : items) titles.push_back(it.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"longer id counts as greater", "same second, greater id",
                                              "equal, later in the library", "same second, smaller id",
                                              "shorter time text is smaller", "old"}));
  std::vector<LibraryItem> empty;
  sort_library_items(empty);
  EXPECT_TRUE(empty.empty());
}

TEST_F(LibraryTest, NewItemPathMakesTheKindFolder) {
  const auto path = library->new_item_path(ItemKind::Import, kUlidA, "mkv");
  ASSERT_TRUE(path) << path.error().fmt();
  EXPECT_EQ(*path, root / "imports" / (std::string(kUlidA) + ".mkv"));
  EXPECT_TRUE(fs::is_directory(root / "imports"));
  // The call prepares the folder and names the file; writing the file is left to the caller.
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(*library->new_item_path(ItemKind::Clip, "x", "mp4"), root / "clips" / "x.mp4");
  EXPECT_EQ(*library->new_item_path(ItemKind::Recording, "y", "mp4"), root / "recordings" / "y.mp4");

  // A file where the folder should be.
  test::write_file(dir / "blocked", "x");
  // The new root lies below a plain file, so its folders cannot be created, not even by a user who
  // ignores permissions. The error shows when a path is asked for.
  library->set_root(dir / "blocked" / "Zavo");
  const auto blocked = library->new_item_path(ItemKind::Clip, "x", "mp4");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Io);
}

TEST_F(LibraryTest, ToolsAreReplacedWhole) {
  EXPECT_TRUE(library->tools().encoders.empty());
  EXPECT_FALSE(library->tools().ffmpeg);
  EXPECT_FALSE(library->tools().encoder_callback);
  EXPECT_EQ(library->tools().quality, Quality::Medium);

  LibraryTools tools;
  tools.encoders = {"libx264"};
  tools.ffmpeg = "/usr/bin/ffmpeg";
  tools.ffprobe = "/usr/bin/ffprobe";
  tools.encoder_callback = std::make_shared<EncoderCallback>([]() -> Result<std::string> { return "libx264"; });
  tools.quality = Quality::High;
  // The library keeps a copy of the struct, but the shared_ptr in it still points to the one
  // callback made here.
  library->set_tools(tools);
  {
    // The inner block ends this copy's life. If it lived on, it would hold a reference of its own
    // and the use count checked at the end would not be 1.
    const LibraryTools copy = library->tools();
    EXPECT_EQ(copy.encoders, tools.encoders);
    EXPECT_EQ(copy.ffprobe, tools.ffprobe);
    EXPECT_EQ(copy.encoder_callback, tools.encoder_callback);  // shared, not copied
    EXPECT_EQ((*copy.encoder_callback)().value(), "libx264");
  }

  // Replacing means that fields left empty here are cleared, not kept from the earlier tools.
  library->set_tools(LibraryTools{});
  EXPECT_FALSE(library->tools().ffprobe);
  EXPECT_FALSE(library->tools().encoder_callback);
  EXPECT_EQ(tools.encoder_callback.use_count(), 1);  // the library let its copy go
}

// ---- loading --------------------------------------------------------------

TEST_F(LibraryTest, FirstStartInAnEmptyFolderMakesTheFoldersAndWritesNothing) {
  EXPECT_TRUE(items().empty());
  for (const char* folder : {"clips", "recordings", "imports", "thumbs"}) EXPECT_TRUE(fs::is_directory(root / folder));
  // No video was found, so the list did not change and the load had nothing to save.
  EXPECT_FALSE(fs::exists(index()));
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(changes, 0);
}

TEST_F(LibraryTest, VideosWithoutIndexAreAdoptedAndTheIndexIsWritten) {
  const fs::path clip = video("clips/" + std::string(kUlidA) + ".mp4", "12345");
  // The upper-case extension still counts as a video, and the stem "My Match" becomes the title.
  const fs::path match = video("imports/My Match.MP4");
  video("recordings/session.mkv");
  video("clips/" + std::string(kUlidB) + ".mp4.tmp");  // an unfinished save
  video("clips/notes.txt");
  video("clips/noext");
  // For std::filesystem a name whose only dot comes first has no extension, so this is not taken
  // for an mp4.
  video("clips/.mp4");
  // Neither a folder named like a video nor, below, a file one level deeper is adopted: the scan
  // takes files that lie directly in a kind folder.
  fs::create_directories(root / "clips" / "folder.mp4");
  video("clips/nested/deep.mp4");
  video(std::string("clips/bad-\xff-name.mp4"));  // not UTF-8: it could never be saved
  // The stem equals the id the clip will get from its own name, and that is how the adopted clip
  // finds its thumbnail.
  test::write_file(root / "thumbs" / (std::string(kUlidA) + ".jpg"), "jpeg");
  // The last-write time becomes "createdAt".
  fs::last_write_time(clip, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1741183629))));

  const auto found = items();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(changes, 0);  // a load publishes nothing
  EXPECT_TRUE(notices.empty());

  // In kind order: clips, recordings, imports.
  const LibraryItem& a = found[0];
  EXPECT_EQ(a.id, kUlidA);
  EXPECT_EQ(a.kind, ItemKind::Clip);
  // The file is named by a ULID, which says nothing to a reader, so the item gets a default title.
  // Its time comes from the fake clock and not from the file, whose own time goes into created_at.
  EXPECT_EQ(a.title, "Clip 2023-11-14 22:13:20");
  EXPECT_EQ(a.path, clip);
  EXPECT_EQ(a.created_at, "2025-03-05T14:07:09Z");
  EXPECT_EQ(a.size_bytes, 5u);
  EXPECT_EQ(a.duration_seconds, 0.0);
  EXPECT_EQ(a.width, 0u);
  EXPECT_FALSE(a.has_audio);
  EXPECT_EQ(a.thumbnail, root / "thumbs" / (std::string(kUlidA) + ".jpg"));
  EXPECT_TRUE(a.uploads.empty());

  EXPECT_EQ(found[1].kind, ItemKind::Recording);
  // A stem that is no ULID becomes the title, and the item gets a newly made id.
  EXPECT_EQ(found[1].title, "session");
  EXPECT_TRUE(is_ulid(found[1].id));

  const LibraryItem& m = found[2];
  EXPECT_EQ(m.kind, ItemKind::Import);
  EXPECT_EQ(m.title, "My Match");
  EXPECT_EQ(m.path, match);
  EXPECT_TRUE(is_ulid(m.id));
  EXPECT_FALSE(m.thumbnail);

  // The index holds exactly these items, and so does its copy.
  const auto on_disk = parse_index_file(test::read_file(index()));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk->items, found);
  EXPECT_EQ(test::read_file(bak()), test::read_file(index()));

  // A fresh library over the same folder adopts nothing twice.
  Library again(root, clock);
  auto lock = again.open();
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->items(), found);
}

TEST_F(LibraryTest, VideoWhoseNameIsNotUtf8IsLeftOutSoThatTheIndexCanBeSaved) {
  video(std::string("clips/\xff\xfe.mp4"));
  const fs::path good = video("clips/good.mp4");
  const auto found = items();  // the load's save succeeds
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, good);
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items, found);
  // Later changes still save.
  EXPECT_TRUE(library->remove_upload(found[0].id, "x"));
  EXPECT_EQ(changes, 1);
}

TEST_F(LibraryTest, TwoFilesWithTheSameUlidStemGiveTwoItems) {
  video("clips/" + std::string(kUlidA) + ".mp4");
  video("recordings/" + std::string(kUlidA) + ".mkv");
  // A lower-case ULID stem is kept as it is.
  std::string lower(kUlidB);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  video("imports/" + lower + ".webm");

  const auto found = items();
  ASSERT_EQ(found.size(), 3u);
  // Clips are scanned before recordings, so the clip takes the id from its stem. For the recording
  // that id is already in use, and a new one is made to keep ids unique.
  EXPECT_EQ(found[0].id, kUlidA);
  EXPECT_NE(found[1].id, kUlidA);
  EXPECT_TRUE(is_ulid(found[1].id));
  EXPECT_EQ(found[1].title, "Recording 2023-11-14 22:13:20");  // still a default title
  EXPECT_EQ(found[2].id, lower);
  EXPECT_EQ(found[2].title, "Import 2023-11-14 22:13:20");
}

TEST_F(LibraryTest, GoneVideosAreDroppedAndGoneThumbnailsForgotten) {
  const fs::path kept = video("clips/kept.mp4");
  const fs::path thumb = root / "thumbs" / "gone.jpg";
  LibraryItem a = item(kUlidA, kept);
  a.thumbnail = thumb;  // never written
  LibraryItem b = item(kUlidB, root / "clips" / "deleted.mp4");
  LibraryItem c = item("C", root / "clips");  // a folder is not a video
  test::write_file(index(), index_text({b, a, c}));

  // Three indexed items go in and one comes out: b has no file, and c names a folder.
  const auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, kUlidA);
  EXPECT_FALSE(found[0].thumbnail);
  a.thumbnail.reset();
  // Dropping items and forgetting a thumbnail are changes, so the load writes the index again.
  // Apart from the thumbnail, item a is stored as it was.
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items, std::vector<LibraryItem>{a});
  EXPECT_NE(test::read_file(index()).find("\"thumbnail\": null"), std::string::npos);
}

TEST_F(LibraryTest, TheIndexsFilesAreJudgedAsTheDiskHasThem) {
  fs::create_directories(root / "clips");
  fs::create_directories(root / "thumbs");
  fs::create_directories(dir / "elsewhere");
  const fs::path outside = dir / "elsewhere" / "kept.mp4";
  test::write_file(outside, "video");
  test::write_file(dir / "elsewhere" / "thumb.jpg", "jpeg");
  fs::create_directories(root / "clips" / "folder.mp4");
  fs::create_directories(dir / "elsewhere" / "a folder");
  fs::create_symlink(outside, root / "clips" / "link.mp4");
  fs::create_symlink(dir / "elsewhere" / "gone.mp4", root / "clips" / "dangling.mp4");
  fs::create_symlink(dir / "elsewhere" / "a folder", root / "clips" / "folder-link.mp4");
  fs::create_symlink(dir / "elsewhere" / "thumb.jpg", root / "thumbs" / "link.jpg");
  fs::create_directories(root / "thumbs" / "folder.jpg");
  video("clips/plain.mp4");
  test::write_file(root / "thumbs" / "plain.jpg", "jpeg");

  struct Case {
    fs::path path;
    std::optional<fs::path> thumbnail;
    bool kept;
    bool thumbnail_kept;
  };
  // Paths are judged by what they lead to. link.mp4 ends at a file and stays; dangling.mp4 ends
  // nowhere and folder-link.mp4 at a folder, so both go. A file outside the root is kept too.
  // Thumbnails follow the same rule, but a bad one costs the item just its thumbnail: folder.jpg
  // is forgotten while plain.mp4 stays.
  const std::vector<Case> cases = {
      {root / "clips" / "plain.mp4", root / "thumbs" / "plain.jpg", true, true},
      {root / "clips" / "missing.mp4", std::nullopt, false, false},
      {root / "clips" / "folder.mp4", std::nullopt, false, false},
      {root / "clips" / "link.mp4", root / "thumbs" / "link.jpg", true, true},
      {root / "clips" / "dangling.mp4", std::nullopt, false, false},
      {root / "clips" / "folder-link.mp4", std::nullopt, false, false},
      {outside, dir / "elsewhere" / "thumb.jpg", true, true},
      {dir / "elsewhere" / "missing.mp4", std::nullopt, false, false},
      // one file, spelled another way: kept, and not found again by the scan
      {fs::path(root.string() + "//clips/./plain.mp4"), root / "thumbs" / "missing.jpg", true, false},
      {root / "clips" / "plain.mp4", root / "thumbs" / "folder.jpg", true, false},
  };
  std::vector<LibraryItem> indexed;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Three of the cases name the one file plain.mp4, so the items need ids of their own to be
    // told apart; sharing a file does not merge them.
    LibraryItem it = item(new_ulid(), cases[i].path);
    it.thumbnail = cases[i].thumbnail;
    indexed.push_back(std::move(it));
  }
  test::write_file(index(), index_text(indexed));

  const auto found = items();
  // Walks both lists at once. `next` moves on when the ids match, so dropped cases are passed over
  // and the kept ones must come in index order. Once the loop ends it equals the number of items
  // matched, and anything found beyond that would have been added by the scan.
  std::size_t next = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool there = next < found.size() && found[next].id == indexed[i].id;
    EXPECT_EQ(there, cases[i].kept) << cases[i].path;
    if (!there) continue;
    EXPECT_EQ(found[next].thumbnail.has_value(), cases[i].thumbnail_kept) << cases[i].path;
    ++next;
  }
  // The links and the folder are no videos of their own; only their items list them.
  EXPECT_EQ(found.size(), next) << "the scan adopted a file the index holds";
}

TEST_F(LibraryTest, AnIndexedFileWhoseFolderEntryCannotBeReadIsStillKept) {
  video("clips/a.mp4");
  test::write_file(index(), index_text({item(kUlidA, root / "clips" / "a.mp4")}));
  // With this set the listing of "clips" lacks a.mp4, although the file exists. A load that judged
  // the item by the listing alone would drop it.
  g_unreadable_entry = "a.mp4";
  const auto found = items();
  g_unreadable_entry.reset();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, kUlidA);
}

TEST_F(LibraryTest, IndexedItemsKeepTheirOrderTitlesAndUploadsWithoutASave) {
  LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  a.uploads = {{"s3", "https://x.test/a", "2025-03-05T14:10:00Z", std::nullopt}};
  LibraryItem b = item(kUlidB, video("imports/b.mov"));
  b.kind = ItemKind::Import;
  // The scan visits clips before imports and would give a, then b. The opposite order in the index
  // shows which of the two the load follows.
  const std::string text = index_text({b, a});
  test::write_file(index(), text);

  EXPECT_EQ(items(), (std::vector<LibraryItem>{b, a}));
  EXPECT_FALSE(fs::exists(bak()));  // nothing changed, nothing written
  EXPECT_EQ(test::read_file(index()), text);
}

TEST_F(LibraryTest, RootSpelledWithOtherLetterCaseKeepsTheItemsOnTheFilesHere) {
  const fs::path upper = dir / "Zavo";
  test::write_file(upper / "clips" / "a.mp4", "video");  // the item's size
  test::write_file(upper / "library.json", index_text({item(kUlidA, dir / "ZAVO" / "clips" / "a.mp4")}));
  // On a case-sensitive file system the stored path lies outside the root:
  // the file of its name here is the item's.
  const auto found = items();
  ASSERT_EQ(found.size(), 1u);
  // Just the path changes. The id is still the indexed one; a file adopted by the scan would have
  // a newly made id, since "a" is no ULID.
  EXPECT_EQ(found[0].path, upper / "clips" / "a.mp4");
  EXPECT_EQ(found[0].id, kUlidA);
}

TEST_F(LibraryTest, SecondOpenDoesNotTouchTheDisk) {
  video("clips/a.mp4");
  ASSERT_EQ(items().size(), 1u);
  // From here on the folder is changed behind the library's back. A second load would find b.mp4,
  // write the index and make "thumbs" again, so the checks below would notice it.
  fs::remove(index());
  fs::remove(bak());
  video("clips/b.mp4");
  fs::remove_all(root / "thumbs");
  EXPECT_EQ(items().size(), 1u);
  EXPECT_FALSE(fs::exists(index()));
  EXPECT_FALSE(fs::exists(root / "thumbs"));
}

TEST_F(LibraryTest, DamagedIndexWithAGoodCopyIsRestoredWithOneNotice) {
  const LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  const std::string good = index_text({a});
  test::write_file(bak(), good);
  // The text is 25 characters long and stops inside the list, which gives the column 25 in the
  // notice.
  test::write_file(index(), "{\"version\": 1, \"items\": [");

  EXPECT_EQ(items(), std::vector<LibraryItem>{a});
  // The copy's text is put back in place of the index, so the next start finds a good file and
  // gives no notice.
  EXPECT_EQ(test::read_file(index()), good);
  EXPECT_EQ(test::read_file(damaged()), "{\"version\": 1, \"items\": [");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Library: " + index().string() +
                            " could not be read (EOF while parsing a list at line 1 column 25); restored the last "
                            "saved copy. The damaged file was kept as " +
                            damaged().string() + ".");
  EXPECT_EQ(changes, 0);
  // Once per load.
  ASSERT_TRUE(library->open());
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(LibraryTest, BothIndexAndCopyBadMeansDefaultsAndTheFolderScan) {
  LibraryItem a = item(kUlidA, video("clips/" + std::string(kUlidA) + ".mp4"));
  a.uploads = {{"s3", "https://x.test/a", "2025-03-05T14:10:00Z", std::nullopt}};
  test::write_file(index(), R"({"version":1,"items":[{"id":"x","kind":"Clip"}]})");
  test::write_file(bak(), "not json");

  const auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, kUlidA);
  // The scan rebuilds the item from the file alone: the id from its stem and the title from the
  // kind and the clock. Uploads and earlier titles stand nowhere but in the index, so they cannot
  // come back this way.
  EXPECT_EQ(found[0].title, "Clip 2023-11-14 22:13:20");
  EXPECT_TRUE(found[0].uploads.empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Library: " + index().string() +
                            " could not be read (unknown variant `Clip`, expected one of `clip`, `recording`, `import` "
                            "at line 1 column 45); using defaults. The damaged file was kept as " +
                            damaged().string() + ".");
  EXPECT_EQ(test::read_file(damaged()), R"({"version":1,"items":[{"id":"x","kind":"Clip"}]})");
  // The scan's result was saved.
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items, found);
}

TEST_F(LibraryTest, DamagedIndexThatCannotBeMovedAsideGivesNoNote) {
  test::write_file(index(), "[");
  // This makes library.json.damaged a folder, and a rename cannot put a file in a folder's place.
  // The notice then leaves out the sentence about the kept file.
  test::write_file(damaged() / "keep", "a non-empty folder blocks the rename");
  EXPECT_TRUE(items().empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Library: " + index().string() +
                            " could not be read (EOF while parsing a list at line 1 column 1); using defaults.");
}

TEST_F(LibraryTest, MissingCopyMeansDefaults) {
  // An empty file is treated as damaged and not as missing: it is no JSON value, so it is set
  // aside and a notice is given, unlike a first start in an empty folder.
  test::write_file(index(), "");
  EXPECT_TRUE(items().empty());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Library: " + index().string() +
                            " could not be read (EOF while parsing a value at line 1 column 0); using defaults. The "
                            "damaged file was kept as " +
                            damaged().string() + ".");
  EXPECT_FALSE(fs::exists(index()));  // nothing changed, nothing written
}

TEST_F(LibraryTest, IndexThatCannotBeReadFailsTheLoadAndKeepsEverything) {
  // A link to itself at "library.json": opening it fails for a reason other
  // than its content, as a permission or I/O error would.
  const LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  const std::string good = index_text({a});
  test::write_file(bak(), good);
  fs::create_symlink("library.json", index());
  // A load that went on without the index would adopt this file and save a new list, losing what
  // the index holds. A file that cannot be opened may still be whole, so the load must fail and
  // change nothing, where one that was read and not understood is set aside.
  video("clips/new.mp4");

  // The second round shows that a failed load is not remembered as done: open tries again and
  // gives the same error instead of an empty library.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto lock = library->open();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), CoreError::Kind::Io);
    EXPECT_NE(lock.error().fmt().find("Too many levels of symbolic links"), std::string::npos) << lock.error().fmt();
  }
  EXPECT_TRUE(fs::is_symlink(index()));  // not renamed
  EXPECT_FALSE(fs::exists(damaged()));
  EXPECT_EQ(test::read_file(bak()), good);  // not saved over
  EXPECT_TRUE(notices.empty());
  // get has to load the library as well, so it passes on the load's error. Saying that the item no
  // longer exists would be wrong here.
  const auto get = library->get(kUlidA);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), CoreError::Kind::Io);

  // Once the index can be read again, the next operation loads it.
  fs::remove(index());
  test::write_file(index(), good);
  const auto found = items();
  ASSERT_EQ(found.size(), 2u);
  // The indexed item comes first and unchanged, and the file that was waiting in the folder is
  // added behind it.
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1].title, "new");
}

TEST_F(LibraryTest, IndexThatIsNotAFileIsSetAsideUnreadAndTheLoadGoesOn) {
  const LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  const std::string good = index_text({a});
  for (const auto& k : test::not_a_file_kinds()) {
    for (const bool with_copy : {false, true}) {
      const std::string what = std::string(k.name) + (with_copy ? " with a copy" : " alone");
      // Clears what the round before left. remove_all also takes a folder with content, where
      // fs::remove would fail.
      fs::remove_all(damaged());
      fs::remove(bak());
      fs::remove(index());
      if (with_copy) test::write_file(bak(), good);
      test::make_not_a_file(index(), k.kind);
      notices.clear();
      // Setting the same root again would keep the loaded items, so the reload goes by way of
      // another folder.
      library->set_root(dir / "elsewhere");
      library->set_root(root);  // loaded afresh by the next operation

      const auto found = items();
      ASSERT_EQ(found.size(), 1u) << what;  // from the copy, or found again by the folder scan
      // Without the copy the scan makes a new id and title, so there is nothing but the count to
      // compare.
      if (with_copy) {
        EXPECT_EQ(found[0], a) << what;
      }
      // The huge kind is refused for its size, the others because they are no regular file; the
      // reason in the notice has to tell the two apart.
      const std::string reason = k.kind == test::NotAFile::huge ? "library.json is larger than 256 MiB"
                                                                : "library.json is not a regular file";
      ASSERT_EQ(notices.size(), 1u) << what;
      EXPECT_EQ(notices[0], "Library: " + index().string() + " could not be read (" + reason + "); " +
                                (with_copy ? "restored the last saved copy." : "using defaults.") +
                                " The damaged file was kept as " + damaged().string() + ".")
          << what;
      // symlink_status looks at the entry itself. Without it a link that leads nowhere would count
      // as missing, although it was moved here as it should be.
      EXPECT_TRUE(fs::exists(fs::symlink_status(damaged()))) << what;
      // The index is a file again, and saves go on.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index()))) << what;
      EXPECT_TRUE(Library::save(root, found)) << what;
    }
  }
  // A copy that is not a file is no copy, and is left alone.
  for (const auto& k : test::not_a_file_kinds()) {
    fs::remove_all(damaged());
    fs::remove_all(bak());
    // The index has to be bad for the copy to be looked at. Since the copy is unusable too, the
    // notice must speak of defaults and not of a restored copy.
    test::write_file(index(), "[");
    test::make_not_a_file(bak(), k.kind);
    notices.clear();
    library->set_root(dir / "elsewhere");
    library->set_root(root);
    EXPECT_EQ(items().size(), 1u) << k.name;  // found by the folder scan
    ASSERT_EQ(notices.size(), 1u) << k.name;
    EXPECT_NE(notices[0].find("; using defaults."), std::string::npos) << notices[0];
    EXPECT_TRUE(fs::exists(fs::symlink_status(bak()))) << k.name;
  }
}

TEST_F(LibraryTest, FolderThatCannotBeMadeFailsTheLoadUntilItCan) {
  test::write_file(root / "recordings", "a file where a folder belongs");
  // As with an unreadable index, the failure is not remembered as a finished load, so once the
  // obstacle is gone the next open succeeds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto lock = library->open();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), CoreError::Kind::Io);
  }
  EXPECT_TRUE(fs::is_directory(root / "clips"));
  EXPECT_FALSE(fs::exists(root / "imports"));  // made in order, stopped at the first failure
  fs::remove(root / "recordings");
  EXPECT_TRUE(library->open());
  EXPECT_TRUE(fs::is_directory(root / "thumbs"));
}

TEST_F(LibraryTest, TheFolderScanSkipsAnEntryItCannotReadAndGoesOn) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back(fmt::format("clip-{}.mp4", i));
  for (const std::string& name : names) video("clips/" + name);
  // The folder's first entry, whichever it is, cannot be read.
  const auto listed = list_folder_names(root / "clips");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), names.size());
  g_unreadable_entry = listed->front();
  const auto found = items();
  g_unreadable_entry.reset();

  std::vector<std::string> titles;
  for (const LibraryItem& it : found) titles.push_back(it.title + ".mp4");
  std::vector<std::string> expected(listed->begin() + 1, listed->end());
  EXPECT_EQ(titles, expected);
}

TEST(LibraryText, UnfinishedSavesAreNamedByAUlidAndAnExtension) {
  const std::string ulid(kUlidA);
  // A name matches when it is a ULID in either letter case, a dot, an extension of 1 to 16 ASCII
  // letters or digits, and ".tmp" in lower case. What falls outside is left on disk by the load,
  // so a user's "My Match.mp4.tmp" is not deleted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {ulid + ".mp4.tmp", true},
      {ulid + ".MKV.tmp", true},
      {"01jnmc8q2zk7v9r4t6w8y0a1b3.webm.tmp", true},
      {ulid + ".mp4", false},
      {ulid + ".tmp", false},
      {ulid + "..tmp", false},
      {ulid + ".mp4.TMP", false},
      {ulid + ".m-4.tmp", false},
      {ulid + ".abcdefghijklmnopq.tmp", false},  // 17 characters
      {"library.json.tmp", false},
      {"My Match.mp4.tmp", false},
      {"x" + ulid + ".mp4.tmp", false},
  };
  for (const auto& [name, ours] : cases) EXPECT_EQ(is_unfinished_save_name(name), ours) << name;
}

// Whatever extension a save's file has, its temporary name is one the load
// removes; one the rule allows keeps it.
TEST(LibraryText, EveryUnfinishedSavePathIsOneTheLoadKnows) {
  const std::string ulid(kUlidA);
  const fs::path folder = "/videos/Zavo/imports";
  // An extension that the name rule refuses is replaced by "part": "mp4~" gives a name ending in
  // ".part.tmp". Kept as it was, it would give a leftover that no load recognises. The two bytes
  // \xC3\xA9 are one accented letter in UTF-8 and fail because just ASCII counts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mp4", ulid + ".mp4.tmp"},
      {"mkv", ulid + ".mkv.tmp"},
      {"abcdefghijklmnop", ulid + ".abcdefghijklmnop.tmp"},  // 16 characters
      {"mp4~", ulid + ".part.tmp"},
      {"mkv backup", ulid + ".part.tmp"},
      {"m-4", ulid + ".part.tmp"},
      {"abcdefghijklmnopq", ulid + ".part.tmp"},  // 17 characters
      {"\xC3\xA9", ulid + ".part.tmp"},
      {".", ulid + ".part.tmp"},
  };
  for (const auto& [extension, name] : cases) {
    const fs::path tmp = unfinished_save_path(folder / (ulid + "." + extension));
    EXPECT_EQ(tmp, folder / name) << extension;
    EXPECT_TRUE(is_unfinished_save_name(tmp.filename().string())) << extension;
  }
}

TEST_F(LibraryTest, UnfinishedSavesAreRemovedAtLoadUnlessASaveRuns) {
  const std::string ulid(kUlidA);
  // The flag tells whether a load removes the file while no save runs. "exports" is cleaned as
  // well, though it is not the folder of an item kind. Files at the root, in "thumbs" or one level
  // deeper stay, even when their names match.
  const std::vector<std::pair<std::string, bool>> files = {
      {"clips/" + ulid + ".mp4.tmp", true},
      {"recordings/" + ulid + ".mp4.tmp", true},
      {"imports/" + std::string(kUlidB) + ".mkv.tmp", true},
      {"exports/" + ulid + ".mp4.tmp", true},
      {"clips/notes.tmp", false},
      {"clips/" + ulid + ".mp4", false},
      {ulid + ".mp4.tmp", false},  // not in a kind folder
      {"thumbs/" + ulid + ".jpg.tmp", false},
      {"clips/nested/" + ulid + ".mp4.tmp", false},
  };
  const auto place = [&] {
    for (const auto& [name, gone] : files) test::write_file(root / name, "partial");
  };
  // Goes by way of another root to make the library load again. The lock that open returns is a
  // temporary and is released before the result is used.
  const auto reload = [&] {
    library->set_root(dir / "elsewhere");
    library->set_root(root);
    return library->open().has_value();
  };
  // A folder and a link of such a name are not files of ours.
  fs::create_directories(root / "clips" / (std::string(kUlidB) + ".mp4.tmp"));
  test::write_file(dir / "target", "not ours");
  fs::create_directories(root / "recordings");
  fs::create_symlink(dir / "target", root / "recordings" / (std::string(kUlidB) + ".mp4.tmp"));

  // While a save runs, its file may be any of them: all stay.
  auto save = library->begin_save();
  ASSERT_TRUE(save) << save.error().fmt();
  EXPECT_EQ(save->root, root);
  place();
  ASSERT_TRUE(reload());
  for (const auto& [name, gone] : files) EXPECT_TRUE(fs::exists(root / name)) << name;

  // Letting go of the hold ends the save. The files placed earlier are still there, so the next
  // load is the one that has to remove them.
  save->hold.reset();
  ASSERT_TRUE(reload());
  for (const auto& [name, gone] : files) EXPECT_EQ(fs::exists(root / name), !gone) << name;
  EXPECT_TRUE(fs::is_directory(root / "clips" / (std::string(kUlidB) + ".mp4.tmp")));
  EXPECT_TRUE(fs::is_symlink(root / "recordings" / (std::string(kUlidB) + ".mp4.tmp")));
  // The link was not followed: neither it nor the file it points to was deleted.
  EXPECT_TRUE(fs::exists(dir / "target"));
  EXPECT_EQ(changes, 0);
}

// A thumbnail is written under a name of its run's own beside its place,
// one the load knows for a leftover and never takes for a thumbnail.
TEST(LibraryText, UnfinishedThumbnailsHaveNamesOfTheirOwnThatTheLoadKnows) {
  const std::string a(kUlidA);
  const std::string b(kUlidB);
  const fs::path thumb = fs::path("/videos/Zavo/thumbs") / (a + ".jpg");
  // Asked twice for the same place, the function gives two names, so two runs for one item do not
  // write into each other's file.
  const fs::path first = unfinished_thumbnail_path(thumb);
  const fs::path second = unfinished_thumbnail_path(thumb);
  EXPECT_NE(first, second);
  for (const fs::path& work : {first, second}) {
    EXPECT_EQ(work.parent_path(), thumb.parent_path());
    EXPECT_TRUE(work.filename().string().starts_with(a + ".")) << work;
    EXPECT_EQ(work.extension(), ".jpg") << work;  // FFmpeg takes the format from it
    EXPECT_TRUE(is_unfinished_thumbnail_name(work.filename().string())) << work;
  }
  // The form is the item's ULID, a dot, a second ULID and ".tmp.jpg" in lower case. A finished
  // thumbnail such as the first ULID with ".jpg" must not match, or the load would delete it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {a + "." + b + ".tmp.jpg", true},
      {"01jnmc8q2zk7v9r4t6w8y0a1b3." + b + ".tmp.jpg", true},
      {a + ".jpg", false},
      {a + ".jpg.tmp", false},
      {a + ".tmp.jpg", false},
      {a + "." + b + ".jpg", false},
      {a + "." + b + ".tmp.JPG", false},
      {a + "-" + b + ".tmp.jpg", false},
      {"notes." + b + ".tmp.jpg", false},
      {"x" + a + "." + b + ".tmp.jpg", false},
  };
  for (const auto& [name, ours] : cases) EXPECT_EQ(is_unfinished_thumbnail_name(name), ours) << name;
}

// What a program killed while it made a thumbnail left (a JPEG cut short
// under the run's own name) is removed by the next load, and the item stays
// without a thumbnail; other files in "thumbs" stay.
TEST_F(LibraryTest, ThumbnailsAKilledProgramLeftAreRemovedAtLoadAndNotTaken) {
  const std::string a(kUlidA);
  const std::string b(kUlidB);
  LibraryItem clip = item(kUlidA, video("clips/a.mp4"));
  test::write_file(root / "library.json", index_text({clip}));
  // The length is passed because the bytes contain zeros; built from the pointer alone, the string
  // would end before the fifth of its 20 bytes.
  const std::string half_jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  // The name alone decides: the second file starts with the id of no indexed item and is removed
  // as well. The last one has a matching name but lies in "clips", where this rule does not apply.
  const std::vector<std::pair<std::string, bool>> files = {
      {"thumbs/" + a + "." + b + ".tmp.jpg", true},
      {"thumbs/" + b + "." + a + ".tmp.jpg", true},
      {"thumbs/" + b + ".jpg", false},
      {"thumbs/notes.tmp.jpg", false},
      {"clips/" + a + "." + b + ".tmp.jpg", false},
  };
  for (const auto& [name, gone] : files) test::write_file(root / name, half_jpeg);

  const std::vector<LibraryItem> loaded = items();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].thumbnail);
  for (const auto& [name, gone] : files) EXPECT_EQ(fs::exists(root / name), !gone) << name;
  EXPECT_EQ(changes, 0);
}

TEST_F(LibraryTest, AnIndexedItemWhoseIdIsNotAUlidIsLeftOutWithALogRecord) {
  std::vector<log::Record> records;
  // Collects log records while it lives, so it has to exist before the load that writes them.
  log::ScopedSink sink([&](const log::Record& r) { records.push_back(r); });
  const LibraryItem good = item(kUlidA, video("clips/a.mp4"));
  // As part of a file name this id would lead out of the folder the name is meant for.
  const LibraryItem crafted = item("../../x", video("clips/b.mp4"));
  const LibraryItem empty = item("", video("clips/c.mp4"));
  // The good item stands between the two bad ones, so dropping must take the first and the last
  // and leave it untouched.
  test::write_file(index(), index_text({crafted, good, empty}));

  const auto found = items();
  // The files of the dropped items are videos the folder scan adopts anew.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], good);
  for (std::size_t i = 1; i < found.size(); ++i) EXPECT_TRUE(is_ulid(found[i].id)) << found[i].id;
  std::vector<std::string> warned;
  for (const log::Record& r : records) {
    if (r.level == log::Level::Warn) warned.push_back(r.text);
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        fmt::format("left out an item of {} whose id is not a ULID: \"../../x\"", index().string()),
                        fmt::format("left out an item of {} whose id is not a ULID: \"\"", index().string())}));
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items, found);

  // Nothing makes a path of such an id.
  const auto thumb = library->make_thumbnail(crafted);
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error(), CoreError::invalid("A library item's id must be a ULID, not \"../../x\"."));
  const auto added = library->add(ItemKind::Clip, "../../x", crafted.path);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), thumb.error());
}

TEST_F(LibraryTest, FailedFinalSaveKeepsTheItemsLoaded) {
  video("clips/a.mp4");
  // Root ignores permissions: the index write fails on a folder at its ".tmp" path.
  fs::create_directories(root / "library.json.tmp");
  // A failed save at the end of a load is handled unlike an index that cannot be read: the error
  // is returned once, but the items count as loaded.
  const auto first = library->open();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(index()));
  // Loaded all the same: the next open only takes the lock.
  const auto second = library->open();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->items().size(), 1u);
}

// ---- save -------------------------------------------------------------------

TEST_F(LibraryTest, SaveWritesTheIndexAndItsCopy) {
  // save is static and works from the root and list it is given; it needs no loaded library and
  // does not ask whether a.mp4 exists.
  const std::vector<LibraryItem> list = {item(kUlidA, root / "clips" / "a.mp4")};
  ASSERT_TRUE(Library::save(root, list));
  EXPECT_EQ(test::read_file(index()), index_text(list));
  EXPECT_EQ(test::read_file(bak()), index_text(list));
  EXPECT_FALSE(fs::exists(root / "library.json.tmp"));
}

TEST_F(LibraryTest, FailedCopyIsIgnoredAndFailedIndexLeavesTheCopyAlone) {
  const std::vector<LibraryItem> one = {item(kUlidA, root / "clips" / "a.mp4")};
  const std::vector<LibraryItem> two = {item(kUlidA, root / "clips" / "a.mp4"), item(kUlidB, root / "clips" / "b.mp4")};
  ASSERT_TRUE(Library::save(root, one));

  // Root ignores permissions: a write fails on a folder at its ".tmp" path.
  fs::create_directory(root / "library.json.bak.tmp");
  // The index decides the result and the copy is extra. Here the index moves on to two items while
  // the copy stays at one, and the call still succeeds.
  ASSERT_TRUE(Library::save(root, two));
  EXPECT_EQ(test::read_file(index()), index_text(two));
  EXPECT_EQ(test::read_file(bak()), index_text(one));
  fs::remove(root / "library.json.bak.tmp");

  fs::create_directory(root / "library.json.tmp");
  const auto failed = Library::save(root, one);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(test::read_file(index()), index_text(two));
  EXPECT_EQ(test::read_file(bak()), index_text(one));

  // A path that is not UTF-8: nothing written at all.
  fs::remove(root / "library.json.tmp");
  std::vector<LibraryItem> bad = one;
  bad[0].path = root / std::string("\xff.mp4");
  const auto invalid = Library::save(root, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().fmt(), "Invalid JSON: path contains invalid UTF-8 characters");
  EXPECT_EQ(test::read_file(index()), index_text(two));
}

// ---- root -----------------------------------------------------------------

TEST_F(LibraryTest, RootReplacedBySameFolderKeepsTheItems) {
  video("clips/a.mp4");
  ASSERT_EQ(items().size(), 1u);
  video("clips/b.mp4");
  // Both spellings have the same components as the root, so set_root treats them as no change and
  // keeps what is loaded.
  library->set_root(root.string() + "/");
  library->set_root(root.string() + "//./");
  EXPECT_EQ(items().size(), 1u);  // still loaded: b is not found until the next load
}

TEST_F(LibraryTest, RootReplacedByAnotherFolderEmptiesAndLoadsThatFolder) {
  const LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  test::write_file(index(), index_text({a}));
  // This call loads the first folder, so the switch below has an item to forget.
  ASSERT_EQ(library->get(kUlidA).value(), a);

  const fs::path other = dir / "Other";
  test::write_file(other / "imports" / "x.mkv", "v");
  library->set_root(other);
  EXPECT_EQ(library->root(), other);
  // get loads the new folder first and then looks for the id there, so the item counts as missing
  // although its file still lies in the old folder.
  const auto missing = library->get(kUlidA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::invalid("That library item no longer exists."));
  const auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].title, "x");
  EXPECT_TRUE(fs::is_directory(other / "thumbs"));
}

// ---- item operations --------------------------------------------------------

TEST_F(LibraryTest, GetGivesACopyOrTheMissingItemText) {
  const LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  test::write_file(index(), index_text({a}));
  EXPECT_EQ(library->get(kUlidA).value(), a);
  // Differs from the stored id in the last character alone.
  const auto missing = library->get("01JNMC8Q2ZK7V9R4T6W8Y0A1B4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::invalid("That library item no longer exists."));
  // The first 25 of the 26 characters are not enough: ids are compared whole.
  EXPECT_FALSE(library->get(std::string(kUlidA).substr(0, 25)));
}

TEST_F(LibraryTest, RemoveUploadDropsEveryRecordWithTheLinkAndPublishes) {
  LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  a.uploads = {
      {"s3", "https://x.test/a", "2025-03-05T14:10:00Z", std::nullopt},
      {"zavo", "https://z.test/c/1", "2025-03-05T14:11:00Z", "1"},
      {"s3", "https://x.test/a", "2025-03-06T10:00:00Z", std::nullopt},
  };
  test::write_file(index(), index_text({a}));

  // Two of the three records have this link, with different times, and both go; the record of the
  // other service is the one left.
  const auto changed = library->remove_upload(kUlidA, "https://x.test/a");
  ASSERT_TRUE(changed) << changed.error().fmt();
  ASSERT_EQ(changed->uploads.size(), 1u);
  EXPECT_EQ(changed->uploads[0].url, "https://z.test/c/1");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items[0], *changed);

  // A link that no record has still saves and publishes, and changes nothing.
  fs::remove(bak());
  const auto same = library->remove_upload(kUlidA, "https://nowhere.test/");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *changed);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(fs::exists(bak()));

  const auto missing = library->remove_upload("nope", "https://z.test/c/1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::invalid("That library item no longer exists."));
  // An unknown item ends the call before anything is published.
  EXPECT_EQ(changes, 2);
}

TEST_F(LibraryTest, FailedSaveKeepsTheChangeInMemoryAndPublishesNothing) {
  LibraryItem a = item(kUlidA, video("clips/a.mp4"));
  a.uploads = {{"s3", "https://x.test/a", "2025-03-05T14:10:00Z", std::nullopt}};
  const std::string text = index_text({a});
  test::write_file(index(), text);
  ASSERT_TRUE(library->open());
  // Put in place after the load, so the load succeeds and the save of the next operation is the
  // one that fails.
  fs::create_directory(root / "library.json.tmp");

  const auto failed = library->remove_upload(kUlidA, "https://x.test/a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  // Publishing comes after a successful save, so listeners are not told of a change that is not on
  // disk.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(test::read_file(index()), text);
  // Memory is now ahead of the file: the upload is gone here and still stands in the index.
  EXPECT_TRUE(library->get(kUlidA)->uploads.empty());  // the next save writes it
}

TEST_F(LibraryTest, AddUploadAppendsAStampedRecordAndAFailedSaveKeepsItForTheNext) {
  test::write_file(index(), index_text({item(kUlidA, video("clips/a.mp4"))}));
  // The time is passed empty and filled in by the library from its clock, as the record below
  // shows.
  const auto added = library->add_upload(kUlidA, {"s3", "https://x.test/a", "", "a.mp4"});
  ASSERT_TRUE(added) << added.error().fmt();
  ASSERT_EQ(added->uploads.size(), 1u);
  EXPECT_EQ(added->uploads[0], (UploadRecord{"s3", "https://x.test/a", "2023-11-14T22:13:20Z", "a.mp4"}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items[0], *added);

  const std::string text = test::read_file(index());
  fs::create_directory(root / "library.json.tmp");
  // The record is added in memory before the save is tried, so it outlives this error.
  EXPECT_EQ(library->add_upload(kUlidA, {"z", "https://z.test/1", "", "1"}).error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(test::read_file(index()), text);
  fs::remove(root / "library.json.tmp");
  // No record has this link, so the call serves to trigger a save. It writes the record left over
  // from the failed one: 1 on disk + 1 waiting = 2.
  ASSERT_TRUE(library->remove_upload(kUlidA, "nothing"));
  EXPECT_EQ(parse_index_file(test::read_file(index()))->items[0].uploads.size(), 2u);  // written with the next save

  EXPECT_EQ(library->add_upload("01JNMC8Q2ZK7V9R4T6W8Y0A1B4", {"s3", "u", "", std::nullopt}).error(),
            CoreError::invalid("That library item no longer exists."));
}

TEST_F(LibraryTest, ChangeWithoutCallbackStillSucceeds) {
  test::write_file(index(), index_text({item(kUlidA, video("clips/a.mp4"))}));
  // A null callback switches publishing off; the change is still made and saved.
  library->set_change_callback(nullptr);
  EXPECT_TRUE(library->remove_upload(kUlidA, "x"));
  EXPECT_EQ(changes, 0);
}

TEST_F(LibraryTest, AddWithoutFfprobeFailsAndLeavesTheFile) {
  const fs::path file = video("clips/" + std::string(kUlidA) + ".mp4");
  // add needs ffprobe to describe the video and fails before it stores anything, so there is no
  // index and no published change. The file belongs to the caller and is not deleted on failure.
  const auto added = library->add(ItemKind::Clip, std::string(kUlidA), file);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), CoreError::Kind::FfmpegMissing);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(LibraryTest, ThumbnailWithoutFfmpegIsFfmpegMissing) {
  // The id is a ULID, so the call gets past the id check and reports the missing tool. The video
  // does not exist either, but that is not what the error is about.
  const auto thumb = library->make_thumbnail(item(kUlidA, root / "clips" / "a.mp4"));
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().kind(), CoreError::Kind::FfmpegMissing);
}

}  // namespace
