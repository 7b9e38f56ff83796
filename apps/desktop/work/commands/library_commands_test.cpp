// The library commands over a real library and the real trash, headless:
// the rules as tables, listing, renaming with its server renames, deleting,
// and the clipboard's checks and retries over the fake shell.
#include "apps/desktop/work/commands/library_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "apps/desktop/work/commands/library_fixture_test.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "apps/desktop/host/shell/clipboard.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using shell::Reply;
using test::read_file;
using test::write_file;

// Repeats bytes, not characters: 200 copies of a three-byte UTF-8 character give 200 characters in
// 600 bytes, and n = 0 gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The reply a refused command answers with. Two ordered_json objects are equal only when their
// keys stand in the same order too, so "code" has to come before "message" here, as it does in the
// reply.
nlohmann::ordered_json invalid(std::string_view message) {
  return nlohmann::ordered_json{{"code", "invalid"}, {"message", message}};
}

TEST(LibraryRules, TitlesAreTrimmedAndCountedInCharacters) {
  const std::string cjk200 = repeat("\xE5\xBD\xB1", 200);  // 200 characters, 600 bytes
  // The 200 limit is counted after trimming: the last row is 204 characters long as typed and
  // passes, while one more CJK character than 200 is refused. Text made only of white space trims
  // to nothing and fails like the empty title.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Boss fight \t", "Boss fight"},
      {"\xE3\x80\x80" "Round 2" "\xC2\xA0", "Round 2"},  // ideographic space, no-break space
      {cjk200, cjk200},
      {cjk200 + "\xE5\xBD\xB1", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"  " + repeat("a", 200) + "  ", repeat("a", 200)},
  };
  for (const auto& [title, want] : cases) {
    auto got = checked_title(title);
    // The ASSERT in each branch leaves the test before the value or the error is read from a
    // result that holds the other one.
    if (want) {
      ASSERT_TRUE(got) << title;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << title;
      EXPECT_EQ(got.error().fmt(), "Titles must be 1 to 200 characters.");
    }
  }
}

TEST(LibraryRules, WebLinksHaveOneSafeShape) {
  const std::string longest = "https://example.com/" + repeat("a", 2048 - 20);
  ASSERT_EQ(longest.size(), 2048u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.com/watch?v=1&t=2#x", "https://example.com/watch?v=1&t=2#x"},
      {"  http://example.com/a%20b \n", "http://example.com/a%20b"},
      {longest, longest},
      {longest + "a", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"http:/example.com", std::nullopt},
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/a\tb", std::nullopt},
      {"https://example.com/a\nb", std::nullopt},
      {"https://example.com/\"x\"", std::nullopt},
      {"https://example.com/a|b", std::nullopt},
      {"https://example.com/<a>", std::nullopt},
      {"https://example.com/a^b", std::nullopt},
      {"https://example.com/a`b", std::nullopt},
      {"https://example.com/a\xC2\x85" "b", std::nullopt},  // U+0085, a control and white space
      {"https://example.com/a\xE2\x80\xA8" "b", std::nullopt},  // U+2028 line separator
      {"https://example.com/\xC3\xA9", "https://example.com/\xC3\xA9"},
  };
  for (const auto& [url, want] : cases) {
    auto got = checked_web_link(url);
    if (want) {
      ASSERT_TRUE(got) << url;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error().fmt(), "That is not a web link.");
    }
  }
}

// Both rules split the name at its last dot, as std::filesystem does: "run.tar.GZ" gives "gz" and
// "run.tar". A name that only starts with a dot has no extension, so ".mp4" keeps its whole name
// as title and gets the default "mp4".
TEST(LibraryRules, AnImportKeepsItsNameAsTitleAndALowerCaseExtension) {
  struct Case {
    std::string name;
    std::string extension;
    // None when the name without its extension is blank, as for "  .mp4"; otherwise the title
    // keeps its outer spaces, unlike a title given to a rename.
    std::optional<std::string> title;
  };
  // Bytes that are not UTF-8 are treated differently in the two parts: in the title they become
  // U+FFFD, while an extension holding them is dropped for "mp4". A trailing dot leaves an empty
  // extension, which also becomes "mp4".
  const std::vector<Case> cases = {
      {"Final Boss.MKV", "mkv", "Final Boss"},
      {"run.tar.GZ", "gz", "run.tar"},
      {"noext", "mp4", "noext"},
      {".mp4", "mp4", ".mp4"},
      {"  .mp4", "mp4", std::nullopt},
      {" lead and trail .webm", "webm", " lead and trail "},
      {"clip.\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", "clip"},  // only A-Z are lowered
      {"bad\xFF.mov", "mov", "bad\xEF\xBF\xBD"},
      {"name.\xFF", "mp4", "name"},
      {"trailing.", "mp4", "trailing"},
  };
  // Nothing exists under "/videos": both rules read only the name, so they need no file on the
  // disk.
  for (const auto& c : cases) {
    EXPECT_EQ(import_extension(fs::path("/videos") / c.name), c.extension) << c.name;
    EXPECT_EQ(import_title(fs::path("/videos") / c.name), c.title) << c.name;
  }
}

TEST(LibraryRules, AFileLiesInAFolderByWholeComponents) {
  // "/home/u/ClipsOld" starts with the text "/home/u/Clips" but its component differs, so a plain
  // prefix comparison would give the wrong answer here. A trailing slash on the folder changes
  // nothing, and letter case counts.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/home/u/Clips/a.mp4", "/home/u/Clips", true},
      {"/home/u/Clips/sub/a.mp4", "/home/u/Clips/", true},
      {"/home/u/ClipsOld/a.mp4", "/home/u/Clips", false},
      {"/home/u/clips/a.mp4", "/home/u/Clips", false},
      {"/home/u/a.mp4", "/home/u/Clips", false},
      {"/a.mp4", "/", true},
  };
  for (const auto& [file, folder, inside] : cases) EXPECT_EQ(lies_within(file, folder), inside) << file << " " << folder;
}

// Runs the commands against a fake shell. A command that needs the main loop has to be awaited
// through pumped(), since the test's own thread plays that loop; the others can go through the
// fixture's call().
class LibraryCommandsTest : public ::testing::Test, public test_support::LibraryCommandsFixture<shell::FakeShell> {
 protected:
  // Bases are built before members, so the fixture is handed `fake` before its constructor has run
  // and must not use it yet.
  LibraryCommandsTest() : LibraryCommandsFixture(fake) {}
  // Runs the shell's main-loop jobs until the answer is there.
  Reply pumped(std::future<Reply> answer) {
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) fake.run_posted();
    // The answer is ready here, so this does not block. Calling get() any earlier would stop the
    // thread that runs the posted jobs, and an answer waiting for such a job would never come.
    return answer.get();
  }
  // Serves as main loop and clipboard at once. It keeps each offer it accepted, so tests read the
  // growth of clipboard() as the number of successful copies.
  shell::FakeShell fake;
};

TEST_F(LibraryCommandsTest, ListIsNewestFirstAndTheGreaterIdFirstOnATie) {
  start();
  // A library with no items answers with an empty array, not null, so the page can loop over it
  // without a special case.
  Reply empty = call("library_list");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value, nlohmann::ordered_json::array());

  // Nothing is assumed about the order of two ids made one after the other, so they are sorted by
  // value before being named low and high.
  std::string low = new_ulid(), high = new_ulid();
  if (high < low) std::swap(low, high);
  const LibraryItem older = make_item("older", "2026-01-01T00:00:00+00:00");
  const LibraryItem tie_low = make_item("tie low", "2026-02-01T00:00:00+00:00", {}, low);
  const LibraryItem tie_high = make_item("tie high", "2026-02-01T00:00:00+00:00", {}, high);
  // Filed in an order that is neither the expected one nor its reverse, so the result can only
  // come from sorting.
  file_items({tie_low, older, tie_high});
  Reply r = call("library_list");
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0]["id"], high);
  EXPECT_EQ(r.value[1]["id"], low);
  EXPECT_EQ(r.value[2]["id"], older.id);
  // One entry is compared whole, which pins every field the listing writes to what
  // page::library_item_json gives.
  EXPECT_EQ(r.value[0], *page::library_item_json(tie_high));
}

TEST_F(LibraryCommandsTest, ItemsGivesTheNamedItemsInListOrderAndLeavesOutGoneOnes) {
  start();
  const LibraryItem older = make_item("older", "2026-01-01T00:00:00+00:00");
  const LibraryItem newer = make_item("newer", "2026-02-01T00:00:00+00:00");
  const LibraryItem other = make_item("other", "2026-03-01T00:00:00+00:00");
  file_items({older, other, newer});
  // Asked for as older, unknown, newer and answered as newer, older: the reply follows the listing
  // order, not the order of the request, and the unknown id shortens it instead of failing it.
  Reply r = call("library_items", {{"ids", {older.id, "01JNMC8Q2ZK7V9R4T6W8Y0A1B3", newer.id}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0], *page::library_item_json(newer));
  EXPECT_EQ(r.value[1], *page::library_item_json(older));
  // json::array() is spelled out because an empty pair of braces would make null. An empty list is
  // a valid question with an empty answer; a string or a missing "ids" is refused.
  EXPECT_EQ(call("library_items", {{"ids", nlohmann::json::array()}}).value, nlohmann::ordered_json::array());
  EXPECT_FALSE(call("library_items", {{"ids", "x"}}).ok);
  EXPECT_FALSE(call("library_items").ok);
}

// The page reads again only what a change names: a rename names its item,
// a delete the item that went.
TEST_F(LibraryCommandsTest, RenameAndDeleteNameTheItemTheyTouched) {
  // Records the calls in place of the desktop's trash, so the test needs no trash folder.
  auto trash = std::make_shared<test_support::RecordingTrash>();
  LibraryFacilities facilities;
  facilities.trash = trash;
  start(std::move(facilities));
  const LibraryItem a = make_item("a");
  file_items({a});
  // Drops what setting up has published, so the two events counted below belong to the two
  // commands.
  sink->clear();
  ASSERT_TRUE(call("library_rename", {{"id", a.id}, {"title", "b"}}).ok);
  ASSERT_TRUE(call("library_delete", {{"id", a.id}}).ok);
  const std::vector<EngineEvent> events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  // The first list of a LibraryChange holds the changed ids and the second the removed ones, so a
  // rename fills the first and a delete the second.
  EXPECT_EQ(events[0], EngineEvent(LibraryChangedEvent{LibraryChange{{a.id}, {}}}));
  EXPECT_EQ(events[1], EngineEvent(LibraryChangedEvent{LibraryChange{{}, {a.id}}}));
}

TEST_F(LibraryCommandsTest, RenameStoresTheTrimmedTitleAndRenamesEachServerCopy) {
  struct Started {
    std::string server, target, remote, title;
    bool operator==(const Started&) const = default;
  };
  // The hooks run on the blocking pool, so they lock this before touching `started` and `servers`.
  // The test reads and changes both without it, but only between calls, when the last answer is in
  // and no body is running.
  std::mutex mutex;
  std::vector<Started> started;
  std::set<std::string> servers = {"srv"};
  LibraryFacilities facilities;
  // Only ids in `servers` are found. "s3" is never among them, so it gets an error, the answer an
  // S3 target has to get as well.
  facilities.find_server_target = [&](Engine&, std::string_view id) -> Result<TargetConfig::Zavo> {
    std::lock_guard lock(mutex);
    if (!servers.contains(std::string(id))) return fail(CoreError::invalid("That Zavo server is no longer set up."));
    return TargetConfig::Zavo{std::string(id), "Server", "https://clips.example"};
  };
  facilities.rename_server_copy = [&](TargetConfig::Zavo target, std::string id, std::string remote, std::string title) {
    std::lock_guard lock(mutex);
    started.push_back({target.base_url, id, remote, title});
  };
  start(std::move(facilities));
  // Of the four uploads only r1 and r2 may be renamed: the first has no clip server behind its
  // target, and the last has no remote id to name the copy by.
  const LibraryItem item = make_item("old", "2026-01-01T00:00:00+00:00",
                                     {{"s3", "https://b/1", "2026-01-01T00:00:00+00:00", "s3-remote"},
                                      {"srv", "https://c/1", "2026-01-01T00:00:00+00:00", "r1"},
                                      {"srv", "https://c/2", "2026-01-01T00:00:00+00:00", "r2"},
                                      {"srv", "https://c/3", "2026-01-01T00:00:00+00:00", std::nullopt}});
  file_items({item});

  Reply r = call("library_rename", {{"id", item.id}, {"title", "  New name\t"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["title"], "New name");
  EXPECT_EQ(listed().at(0).title, "New name");
  // The index on the disk already holds the new title once the answer is there, because a rename
  // is saved before it answers.
  EXPECT_NE(read_file(root / "library.json").find("\"New name\""), std::string::npos);
  // One change for the item, however many server copies are renamed with it.
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(started, (std::vector<Started>{{"https://clips.example", "srv", "r1", "New name"},
                                           {"https://clips.example", "srv", "r2", "New name"}}));

  // The clip server was removed from the settings: the rename still works.
  servers.clear();
  r = call("library_rename", {{"id", item.id}, {"title", "Third"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(started.size(), 2u);

  const std::string cjk200 = repeat("\xE5\xBD\xB1", 200);
  r = call("library_rename", {{"id", item.id}, {"title", cjk200}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Tried after a title of exactly 200 characters was stored, so the check after the loop shows
  // that neither refusal touched it.
  for (const std::string& refused : {cjk200 + "\xE5\xBD\xB1", std::string("   ")}) {
    r = call("library_rename", {{"id", item.id}, {"title", refused}});
    EXPECT_EQ(r.value, invalid("Titles must be 1 to 200 characters."));
  }
  EXPECT_EQ(listed().at(0).title, cjk200);
  EXPECT_EQ(call("library_rename", {{"id", new_ulid()}, {"title", "x"}}).value,
            invalid("That library item no longer exists."));
  EXPECT_FALSE(call("library_rename", {{"id", item.id}}).ok);  // a missing title is the frame's refusal

  // A failed save: the change stays in memory, and nothing is published or started.
  servers = {"srv"};
  const std::size_t before = changes();
  // Root ignores permissions: the index write fails on a folder at its ".tmp" path.
  fs::create_directory(root / "library.json.tmp");
  r = call("library_rename", {{"id", item.id}, {"title", "Unsaved"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "io");
  EXPECT_EQ(changes(), before);
  // "srv" can be found again at this point, so a rename that went on after the failed save would
  // have started two more and made this 4.
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(LibraryCommandsTest, DeleteSendsTheFileToTheTrashAndDropsThumbnailAndEntry) {
  // Started without facilities, so the file goes through the desktop's own trash and ends up under
  // trash_dir().
  start();
  const LibraryItem item = make_item("to trash");
  const LibraryItem other = make_item("stays");
  file_items({item, other});
  Reply r = call("library_delete", {{"id", item.id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  // The freedesktop.org layout: the file itself lies in "files", and a record of the same name
  // plus ".trashinfo" lies in "info".
  const fs::path trashed = test_support::trash_dir() / "files" / item.path.filename();
  EXPECT_EQ(read_file(trashed), "video");
  const std::string info = read_file(test_support::trash_dir() / "info" / (item.path.filename().string() + ".trashinfo"));
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  // The record percent-encodes the path, so this search works only while the file name holds
  // nothing that would be encoded.
  EXPECT_NE(info.find(item.path.filename().string()), std::string::npos);
  EXPECT_FALSE(fs::exists(item.path));
  EXPECT_FALSE(fs::exists(*item.thumbnail));
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].id, other.id);
  EXPECT_EQ(changes(), 1u);
  EXPECT_TRUE(fs::exists(*other.thumbnail));
}

TEST_F(LibraryCommandsTest, DeleteSkipsTheTrashOnlyForAFileThatIsNotThere) {
  auto trash = std::make_shared<test_support::RecordingTrash>();
  start({.trash = trash});
  // Four states of one delete: the file is missing, its parent is no folder, its path cannot be
  // resolved, and the file is there but has no thumbnail. Only the first two may skip the trash.
  LibraryItem gone = make_item("gone by hand");
  LibraryItem under_a_file = make_item("parent is a file");
  LibraryItem unreadable = make_item("behind a link loop");
  LibraryItem no_thumb = make_item("no thumbnail");
  fs::remove(*no_thumb.thumbnail);
  no_thumb.thumbnail.reset();
  file_items({gone, under_a_file, unreadable, no_thumb});
  // Changed on disk after the library has loaded (a load drops items whose video is gone).
  ASSERT_EQ(listed().size(), 4u);
  fs::remove(gone.path);
  write_file(root / "clips" / "plain-file", "not a folder");  // ENOTDIR
  fs::create_symlink("loop", root / "clips" / "loop");        // ELOOP: cannot be looked at
  under_a_file.path = root / "clips" / "plain-file" / "x.mp4";
  unreadable.path = root / "clips" / "loop" / "x.mp4";
  {
    // The paths are swapped in memory, items 1 and 2 being in the order they were filed. The lock
    // has to go at the end of this block, because the delete commands below take it themselves.
    auto lock = library->open();
    ASSERT_TRUE(lock);
    lock->items()[1].path = under_a_file.path;
    lock->items()[2].path = unreadable.path;
  }

  // ENOENT and ENOTDIR both prove that there is no file, so the entry and its thumbnail go without
  // the trash being asked.
  for (const LibraryItem* item : {&gone, &under_a_file}) {
    Reply r = call("library_delete", {{"id", item->id}});
    ASSERT_TRUE(r.ok) << item->title << r.value.dump();
    EXPECT_FALSE(fs::exists(*item->thumbnail)) << item->title;
  }
  EXPECT_TRUE(trash->calls().empty());
  EXPECT_EQ(changes(), 2u);

  // A link loop does not prove that the file is gone, so the delete fails and keeps the item and
  // its thumbnail rather than forgetting a video that may still exist.
  Reply r = call("library_delete", {{"id", unreadable.id}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "io");
  // 40 is ELOOP on Linux, so the expected text holds on that platform.
  EXPECT_EQ(r.value["message"], "Could not move the file to the trash: Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::exists(*unreadable.thumbnail));
  EXPECT_EQ(changes(), 2u);

  r = call("library_delete", {{"id", no_thumb.id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The whole list of calls is compared, so this also shows that the path behind the link loop was
  // never handed to the trash.
  EXPECT_EQ(trash->calls(), std::vector<fs::path>{no_thumb.path});
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].id, unreadable.id);

  // An id that is not there touches no file.
  r = call("library_delete", {{"id", new_ulid()}});
  EXPECT_EQ(r.value, invalid("That library item no longer exists."));
  EXPECT_EQ(trash->calls().size(), 1u);
  EXPECT_TRUE(fs::exists(*unreadable.thumbnail));
}

TEST_F(LibraryCommandsTest, DeleteRemovesOnlyAThumbnailInTheLibrarysThumbsFolder) {
  auto trash = std::make_shared<test_support::RecordingTrash>();
  start({.trash = trash});
  std::vector<LibraryItem> items;
  // The second path begins with the components of "thumbs" and would pass lies_within as written,
  // yet its ".." leads to a file beside that folder. The third is the folder itself, which is not
  // a thumbnail in it.
  std::vector<fs::path> outside = {dir / "precious.jpg", root / "thumbs" / ".." / "precious.jpg", root / "thumbs"};
  for (const fs::path& target : outside) {
    LibraryItem item = make_item("crafted");
    // "thumbs" is a folder and cannot be written as a file; the other two get content whose
    // survival is checked at the end.
    if (target != root / "thumbs") write_file(target, "keep me");
    item.thumbnail = target;
    items.push_back(item);
  }
  LibraryItem through_link = make_item("thumbs link");
  fs::create_directories(dir / "elsewhere-thumbs");
  write_file(dir / "elsewhere-thumbs" / "x.jpg", "keep me");
  // A path through this link stays inside "thumbs" even with its dots removed; only resolving the
  // link shows that the picture lies elsewhere.
  fs::create_directory_symlink(dir / "elsewhere-thumbs", root / "thumbs" / "sub");
  through_link.thumbnail = root / "thumbs" / "sub" / "x.jpg";
  items.push_back(through_link);
  file_items(items);
  for (const LibraryItem& item : items) {
    Reply r = call("library_delete", {{"id", item.id}});
    // A thumbnail that must not be removed does not fail the delete: the entry goes and the
    // picture stays.
    ASSERT_TRUE(r.ok) << r.value.dump();
  }
  EXPECT_EQ(read_file(dir / "precious.jpg"), "keep me");
  EXPECT_EQ(read_file(root / "precious.jpg"), "keep me");
  EXPECT_TRUE(fs::is_directory(root / "thumbs"));
  EXPECT_EQ(read_file(dir / "elsewhere-thumbs" / "x.jpg"), "keep me");
  EXPECT_TRUE(listed().empty());
}

TEST_F(LibraryCommandsTest, ARefusedTrashKeepsTheItemAndItsThumbnail) {
  start();
  const fs::path trash = test_support::trash_dir();
  const fs::path kept = trash.parent_path() / "Trash.kept";
  // The real trash is moved aside and a plain file takes its name, so no folder can be made there
  // and the move has to fail.
  if (fs::exists(trash)) fs::rename(trash, kept);
  write_file(trash, "a file where the trash folder goes");
  const LibraryItem item = make_item("stays");
  file_items({item});
  Reply r = call("library_delete", {{"id", item.id}});
  // Put back before the first ASSERT, since a failing one returns at once and would leave the
  // tests that follow with a broken trash.
  fs::remove(trash);
  if (fs::exists(kept)) fs::rename(kept, trash);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "io");
  EXPECT_EQ(r.value["message"].get<std::string>().rfind("Could not move the file to the trash: ", 0), 0u)
      << r.value.dump();
  // The reason after the prefix comes from the system and may vary, so the test only asks that
  // there is one.
  EXPECT_GT(r.value["message"].get<std::string>().size(), std::string("Could not move the file to the trash: ").size());
  EXPECT_EQ(read_file(item.path), "video");
  EXPECT_TRUE(fs::exists(*item.thumbnail));
  ASSERT_EQ(listed().size(), 1u);
  Reply list = call("library_list");
  EXPECT_EQ(list.value.size(), 1u);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(LibraryCommandsTest, OnlyFilesOfTheLibraryOrTheExportsReachTheClipboard) {
  start();
  const LibraryItem clip = make_item("clip");
  file_items({clip});
  fs::create_directories(state->exports_dir);
  write_file(state->exports_dir / "Boss (8 MB).mp4", "export");
  write_file(dir / "Desktop.mp4", "elsewhere");
  fs::create_directories(dir / "libraryOld");
  write_file(dir / "libraryOld" / "x.mp4", "sibling");
  // The link lies in the library but its target does not, so judging the path without resolving
  // links would accept it.
  fs::create_symlink(dir / "Desktop.mp4", root / "clips" / "link-out.mp4");

  const std::string not_ours = "Only files in the library or exported by the app can be copied to the clipboard.";
  struct Case {
    std::string path;
    nlohmann::ordered_json refusal;  // null: accepted
    fs::path on_clipboard;
  };
  // The third row shows that the clipboard gets the resolved path, without "..", and not the text
  // that was sent. A folder is refused like a missing file, even when it belongs to the library.
  const std::vector<Case> cases = {
      {clip.path.string(), nullptr, clip.path},
      {(state->exports_dir / "Boss (8 MB).mp4").string(), nullptr, state->exports_dir / "Boss (8 MB).mp4"},
      {(root / "clips" / ".." / "clips" / clip.path.filename()).string(), nullptr, clip.path},
      {(dir / "Desktop.mp4").string(), invalid(not_ours), {}},
      {(dir / "libraryOld" / "x.mp4").string(), invalid(not_ours), {}},
      {(root / "clips" / "link-out.mp4").string(), invalid(not_ours), {}},
      {(root / "clips").string(), invalid("That file no longer exists."), {}},
      {(root / "clips" / "missing.mp4").string(), invalid("That file no longer exists."), {}},
  };
  for (const Case& c : cases) {
    // Taken anew for each row: an accepted path must add exactly one offer and a refused one none.
    const std::size_t before = fake.clipboard().size();
    Reply r = pumped(dispatch("clipboard_copy_file", {{"path", c.path}}));
    if (c.refusal.is_null()) {
      ASSERT_TRUE(r.ok) << c.path << " " << r.value.dump();
      EXPECT_EQ(r.value, nullptr);
      ASSERT_EQ(fake.clipboard().size(), before + 1) << c.path;
      EXPECT_EQ(fake.clipboard().back(), shell::ClipboardOffer::of_file(c.on_clipboard));
    } else {
      EXPECT_EQ(r.value, c.refusal) << c.path;
      EXPECT_EQ(fake.clipboard().size(), before) << c.path;
    }
  }
  // An empty path fails with "io", not with one of the two refusals in the table.
  Reply empty = pumped(dispatch("clipboard_copy_file", {{"path", ""}}));
  EXPECT_EQ(empty.value["code"], "io");

  // A relative path is taken from the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so the body on the pool sees it as well. It
  // is set back only after the answer is in, and before the ASSERT that could end the test.
  fs::current_path(root / "clips");
  Reply relative = pumped(dispatch("clipboard_copy_file", {{"path", clip.path.filename().string()}}));
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok) << relative.value.dump();
  EXPECT_EQ(fake.clipboard().back(), shell::ClipboardOffer::of_file(clip.path));
}

TEST_F(LibraryCommandsTest, ABusyClipboardIsTriedAgainAndAFailureNamesItsReason) {
  start();
  const LibraryItem clip = make_item("clip");
  file_items({clip});
  // Two busy answers are outlasted by the retries and still leave a single offer. The 1000 set
  // further down is more than the command waits for, which shows that the tries are limited.
  fake.clipboard_busy = 2;
  Reply r = pumped(dispatch("clipboard_copy_file", {{"path", clip.path.string()}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(fake.clipboard().size(), 1u);

  fake.clipboard_busy = 1000;
  r = pumped(dispatch("clipboard_copy_file", {{"path", clip.path.string()}}));
  EXPECT_EQ(r.value, invalid("Could not put the file on the clipboard: another program is holding the clipboard"));
  fake.clipboard_busy = 0;
  // An error other than a busy clipboard is passed on in its own words, after the same opening
  // text.
  fake.clipboard_error = "the display went away";
  r = pumped(dispatch("clipboard_copy_file", {{"path", clip.path.string()}}));
  EXPECT_EQ(r.value, invalid("Could not put the file on the clipboard: the display went away"));
  EXPECT_EQ(fake.clipboard().size(), 1u);

  // A key copied as text waits for the same lock.
  fake.clipboard_error.reset();
  // Held by the test in the place of another copy in progress. The command must neither finish nor
  // fail while it waits for this lock.
  std::unique_lock held(shell::clipboard_lock());
  auto waiting = dispatch("clipboard_copy_file", {{"path", clip.path.string()}});
  // Runs what has been posted so far, so the timeout below cannot be blamed only on a main loop
  // that stood still.
  fake.run_posted();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Has to come before pumped(), which would otherwise loop without end on an answer that waits
  // for this lock.
  held.unlock();
  EXPECT_TRUE(pumped(std::move(waiting)).ok);
  // Runs on a thread of its own because put_on_clipboard needs main-loop jobs to run, and this
  // thread has to stay free to run them.
  auto text = std::async(std::launch::async, [&] {
    return shell::put_on_clipboard(fake, fake, shell::ClipboardOffer::of_text("zk_key"));
  });
  while (text.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) fake.run_posted();
  EXPECT_TRUE(text.get());
  EXPECT_EQ(fake.clipboard().back(), shell::ClipboardOffer::of_text("zk_key"));
}

TEST_F(LibraryCommandsTest, RevealAndThumbnailsOfAnUnknownIdAreRefused) {
  start();
  // The id is looked up first, so both commands give the same refusal as a rename or a delete of
  // an unknown item.
  for (const char* name : {"library_reveal", "library_thumbnail"})
    EXPECT_EQ(call(name, {{"id", new_ulid()}}).value, invalid("That library item no longer exists.")) << name;
  // The link is checked before it is handed on, so a refused one answers with the text of
  // checked_web_link.
  EXPECT_EQ(call("open_link", {{"url", "ftp://example.com"}}).value, invalid("That is not a web link."));
}

}  // namespace
}  // namespace zavo::commands
