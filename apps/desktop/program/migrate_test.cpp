/*
 * Runs migrate() in the test process against a temporary home and compares three things: the notes
 * it returns, the warnings it logs and the files it leaves. A table of starting situations feeds
 * two tests, one for the first start and one for a second start that must change nothing. Further
 * tests pass their own rename function to force the copying path, then interrupt, continue or
 * block it. In these a "<new folder>.partial" folder holds an unfinished copy, and a marker file
 * tells a migrated library from an unrelated folder. The last tests cover the path, copy and JSON
 * helpers alone.
 */
#include "apps/desktop/program/migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "tests/support/not_a_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_file;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A user's home with XDG folders, "user-dirs.dirs" naming ~/Videos, and the
// places of both identities.
struct Home {
  // Declared first because every path below is derived from it.
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path config = home / ".config";
  fs::path data = config / "io.zavo.app";
  fs::path old_data = config / "io.hushreels.desktop";
  fs::path videos = home / "Videos";
  fs::path old_lib = videos / "Hush Reels";
  fs::path new_lib = videos / "Zavo";
  std::vector<log::Record> records;
  // The sink's lambda holds `this` and appends to records. It is declared after records so that it
  // is destroyed before them, and a Home must stay where it was built, which is why the helpers
  // take it by reference.
  log::ScopedSink sink{[this](const log::Record& r) { records.push_back(r); }};

  Home() {
    fs::create_directories(config);
    // The environment belongs to the whole process and the last argument 1 overwrites, so each new
    // Home points the folder lookups at its own temporary folder. Two Homes in use at the same
    // time would disturb each other.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    write_file(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  }

  // The old library: an index with paths under the old folder (a thumbnail
  // among them), one elsewhere and one under the old folder in other letter
  // case, and the files it names.
  void old_library() {
    write_file(old_lib / "a.mp4", "video a");
    write_file(old_lib / "thumbs" / "a.jpg", "jpeg a");
    write_file(old_lib / "sub" / "b.mp4", "video b");
    ordered_json index = {{"version", 1}, {"items", ordered_json::array()}};
    // Three paths in this index are due for rewriting: the path and thumbnail of A and the path of
    // B. This is the 3 in the "rewrote 3 path(s)" notes. B's null thumbnail, C and D must stay as
    // they are.
    index["items"].push_back({{"id", "A"}, {"title", "First"}, {"path", (old_lib / "a.mp4").string()},
                              {"thumbnail", (old_lib / "thumbs" / "a.jpg").string()}, {"duration", 12.5}});
    index["items"].push_back({{"id", "B"}, {"path", (old_lib / "sub" / "b.mp4").string()}, {"thumbnail", nullptr}});
    index["items"].push_back({{"id", "C"}, {"path", "/elsewhere/c.mp4"}});
    index["items"].push_back({{"id", "D"}, {"path", (videos / "HUSH REELS" / "d.mp4").string()}});
    // A bare string among the objects: the rewriting must step over an item that has no members
    // and keep it.
    index["items"].push_back("not an item");
    write_file(old_lib / "library.json", index.dump(2));
  }
  // The text is joined by hand, with no JSON escaping, so library_dir must not contain quotes or
  // backslashes.
  void settings(const fs::path& folder, const std::string& library_dir) {
    write_file(folder / "settings.json", "{\n  \"fps\": 30,\n  \"libraryDir\": \"" + library_dir + "\"\n}");
  }
  ordered_json json_at(const fs::path& p) const { return ordered_json::parse(read_file(p)); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    // Filtering by target as well as level keeps warnings of other parts of the program out of the
    // exact comparisons in the tests.
    for (const auto& r : records)
      if (r.level == log::Level::Warn && r.target == "zavo_lib::migrate") out.push_back(r.text);
    return out;
  }
};

// Every file below `root` (links as links): its bytes and modification time.
struct Entry {
  std::string bytes;
  fs::file_time_type written;
  // Equality covers the modification time too, so a file rewritten with the same bytes still
  // counts as changed.
  bool operator==(const Entry&) const = default;
};
// Keys are paths relative to root, so the trees of two different folders can be compared by name.
// Folders get a trailing "/", as in "sub/", and a missing root gives an empty map.
std::map<std::string, Entry> tree(const fs::path& root) {
  std::map<std::string, Entry> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    // Links are tested first because is_regular_file() follows them: a link to a file would
    // otherwise be recorded as that file, and a broken one would fall through to the folder
    // branch.
    if (it->is_symlink()) {
      out[rel.string()] = {"-> " + fs::read_symlink(it->path()).string(), {}};
    } else if (it->is_regular_file()) {
      out[rel.string()] = {read_file(it->path()), fs::last_write_time(it->path())};
    } else {
      // A folder's time changes when an entry is added, renamed or removed in it, so even a
      // temporary file that is gone again shows up in a comparison.
      out[rel.string() + "/"] = {"", fs::last_write_time(it->path())};
    }
  }
  return out;
}

struct Case {
  const char* name;
  // Sets up the files before migrate() runs; check looks at the result after it. Both get the Home
  // of their own run, so the table itself holds no state between tests.
  std::function<void(Home&)> arrange;
  // The notes, with {old_data} {data} {old} {new} {index} filled in.
  std::vector<std::string> notes;
  std::function<void(Home&)> check;
};

// Turns a note template into the text for this Home, whose paths differ from run to run.
std::string fill(std::string text, const Home& h) {
  const std::pair<const char*, std::string> keys[] = {{"{old_data}", h.old_data.string()},
                                                       {"{data}", h.data.string()},
                                                       {"{old}", h.old_lib.string()},
                                                       {"{new}", h.new_lib.string()},
                                                       {"{index}", (h.new_lib / "library.json").string()}};
  // Repeats until the key no longer occurs, so a value must never contain its own key or the loop
  // would not end. The closing brace is part of the key: "{old}" does not match inside
  // "{old_data}".
  for (const auto& [key, value] : keys)
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::string(key).size(), value);
  return text;
}

// The index of the old library after the move: what lay under the old folder
// points into the new one, the rest is as it was.
void expect_rewritten_index(const Home& h, const std::string& first_title = "First") {
  const ordered_json index = h.json_at(h.new_lib / "library.json");
  const auto& items = index["items"];
  // A failed ASSERT here returns from this helper only, not from the calling test. It guards the
  // indexing below.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["path"], (h.new_lib / "a.mp4").string());
  EXPECT_EQ(items[0]["thumbnail"], (h.new_lib / "thumbs" / "a.jpg").string());
  EXPECT_EQ(items[0]["title"], first_title);
  EXPECT_EQ(items[0]["duration"], 12.5);
  EXPECT_EQ(items[1]["path"], (h.new_lib / "sub" / "b.mp4").string());
  EXPECT_TRUE(items[1]["thumbnail"].is_null());
  EXPECT_EQ(items[2]["path"], "/elsewhere/c.mp4");
  EXPECT_EQ(items[3]["path"], (h.videos / "HUSH REELS" / "d.mp4").string());  // another folder on Linux
  EXPECT_EQ(items[4], "not an item");
  // The ordered JSON type keeps members as they were written. A type that sorts its keys would put
  // "items" before "version".
  EXPECT_EQ(index.begin().key(), "version");  // the members keep their order
}

// Built on the first call and then shared by both tests that walk the table, so a new row is
// checked for its first start and for its second.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a user of the former identity: settings copied, library moved, index and setting rewritten",
       [](Home& h) {
         // The trailing slash checks that the setting is compared as a folder, not as plain text.
         // The value written afterwards has no slash.
         h.settings(h.old_data, h.old_lib.string() + "/");
         write_file(h.old_data / "app-settings.json", "{\"startInTray\": false}");
         h.old_library();
       },
       {"copied settings from {old_data} to {data}", "moved {old} to {new}", "rewrote 3 path(s) in {index}",
        "library folder setting now {new}"},
       [](Home& h) {
         EXPECT_FALSE(fs::exists(h.old_lib));  // one rename
         EXPECT_EQ(read_file(h.new_lib / ".migrated-from-hush-reels"), h.old_lib.string());
         expect_rewritten_index(h);
         EXPECT_EQ(read_file(h.new_lib / "a.mp4"), "video a");
         const ordered_json s = h.json_at(h.data / "settings.json");
         EXPECT_EQ(s["libraryDir"], h.new_lib.string());
         // Only libraryDir may change; the other settings must come through the rewrite.
         EXPECT_EQ(s["fps"], 30);
         EXPECT_FALSE(fs::exists(h.data / "settings.json.bak"));
         EXPECT_EQ(read_file(h.data / "app-settings.json"), "{\"startInTray\": false}");
         // The old settings stay.
         EXPECT_EQ(h.json_at(h.old_data / "settings.json")["libraryDir"], h.old_lib.string() + "/");
       }},
      {"no settings anywhere: the library is moved, no setting written",
       [](Home& h) { h.old_library(); },
       {"moved {old} to {new}", "rewrote 3 path(s) in {index}"},
       [](Home& h) {
         expect_rewritten_index(h);
         EXPECT_FALSE(fs::exists(h.data / "settings.json"));
       }},
      {"libraryDir naming another folder: the library is left alone",
       [](Home& h) {
         // The user chose a library folder of their own, so the old default folder is not what the
         // program uses and must stay where it is.
         h.settings(h.data, (h.home / "Clips").string());
         h.old_library();
       },
       {},
       [](Home& h) {
         EXPECT_TRUE(fs::exists(h.old_lib / "library.json"));
         EXPECT_FALSE(fs::exists(h.new_lib));
       }},
      {"libraryDir naming the new folder (the default): the library is moved",
       [](Home& h) {
         // The setting is already right apart from its slash, so no setting note is due and the
         // check finds the value kept with the slash.
         h.settings(h.data, h.new_lib.string() + "/");
         h.old_library();
       },
       {"moved {old} to {new}", "rewrote 3 path(s) in {index}"},
       [](Home& h) {
         expect_rewritten_index(h);
         EXPECT_EQ(h.json_at(h.data / "settings.json")["libraryDir"], h.new_lib.string() + "/");
       }},
      {"libraryDir naming the old folder in other letter case: another folder",
       [](Home& h) {
         // Linux file names are case-sensitive, so "hush reels" and "Hush Reels" are two folders
         // and this setting does not name the old library.
         h.settings(h.data, (h.videos / "hush reels").string());
         h.old_library();
       },
       {},
       [](Home& h) {
         EXPECT_FALSE(fs::exists(h.new_lib));
         EXPECT_EQ(h.json_at(h.data / "settings.json")["libraryDir"], (h.videos / "hush reels").string());
       }},
      {"the new folder already there without a marker: nothing moved or rewritten",
       [](Home& h) {
         h.settings(h.data, h.old_lib.string());
         h.old_library();
         fs::create_directories(h.new_lib);
         // The copied index still points into the old folder. Without a marker nothing shows that
         // the new folder came from a migration, so these paths must not be touched.
         fs::copy_file(h.old_lib / "library.json", h.new_lib / "library.json");
       },
       {},
       [](Home& h) {
         EXPECT_EQ(read_file(h.new_lib / "library.json"), read_file(h.old_lib / "library.json"));
         EXPECT_EQ(h.json_at(h.data / "settings.json")["libraryDir"], h.old_lib.string());
       }},
      {"the new folder already there with a marker: the index and setting are rewritten",
       [](Home& h) {
         h.settings(h.data, h.old_lib.string());
         h.old_library();
         // The state after a start that ended between the move and the rewriting: the files and
         // the marker are in the new folder, but index and setting still name the old one. No
         // "moved" note is due, only the two remaining steps.
         fs::rename(h.old_lib, h.new_lib);
         write_file(h.new_lib / ".migrated-from-hush-reels", h.old_lib.string());
       },
       {"rewrote 3 path(s) in {index}", "library folder setting now {new}"},
       [](Home& h) {
         expect_rewritten_index(h);
         EXPECT_EQ(h.json_at(h.data / "settings.json")["libraryDir"], h.new_lib.string());
       }},
  };
  return table;
}

TEST(Migrate, Scenarios) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh Home for each row, so files, settings and recorded warnings of one case cannot reach
    // the next.
    Home h;
    c.arrange(h);
    std::vector<std::string> expected;
    for (const auto& n : c.notes) expected.push_back(fill(n, h));
    // Matches the exact list, so a missing, additional or reordered note fails.
    EXPECT_THAT(migrate(h.data), ElementsAreArray(expected));
    EXPECT_THAT(h.warnings(), ElementsAre());
    c.check(h);
  }
}

TEST(Migrate, ASecondStartNotesNothingAndWritesNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Home h;
    c.arrange(h);
    (void)migrate(h.data);
    // Taken after the first start, so the comparison below sees only what the second one does.
    const auto before = tree(h.home);
    EXPECT_THAT(migrate(h.data), ElementsAre());
    EXPECT_EQ(tree(h.home), before);
  }
}

TEST(Migrate, UnderTheFormerIdentifierNothingHappens) {
  Home h;
  h.settings(h.old_data, h.old_lib.string());
  h.old_library();
  const auto before = tree(h.home);
  // The data folder handed in is itself the old one. Migrating would copy it onto itself and take
  // away a library still in use, although settings and library are otherwise ready to be moved.
  EXPECT_THAT(migrate(h.old_data), ElementsAre());
  EXPECT_THAT(migrate(fs::path(h.old_data.string() + "/")), ElementsAre());
  EXPECT_EQ(tree(h.home), before);
}

// Stands in for the rename and always fails with EBUSY, whose system text "Device or resource
// busy" is looked for in the warning. It touches no file.
std::error_code refuse(const fs::path&, const fs::path&) { return {EBUSY, std::system_category()}; }

// Every file of the old library, but the index, arrived as it was.
void expect_copied(const Home& h) {
  auto old_files = tree(h.old_lib);
  auto new_files = tree(h.new_lib);
  ASSERT_TRUE(new_files.contains(".migrated-from-hush-reels"));
  EXPECT_FALSE(old_files.contains(".migrated-from-hush-reels"));
  new_files.erase(".migrated-from-hush-reels");
  // With the marker taken out, equal sizes plus every old name being found in the new tree mean
  // that both hold the same names.
  ASSERT_EQ(old_files.size(), new_files.size());
  for (const auto& [name, entry] : old_files) {
    ASSERT_TRUE(new_files.contains(name)) << name;
    // The index is left out because its paths are rewritten in the copy; folders have no bytes to
    // compare.
    if (name != "library.json" && !name.ends_with("/")) {
      EXPECT_EQ(new_files[name].bytes, entry.bytes) << name;
    }
  }
}

TEST(Migrate, AFailingRenameCopiesAndKeepsTheOldFolderUnmarked) {
  Home h;
  h.settings(h.data, h.old_lib.string());
  h.old_library();
  const auto old_before = tree(h.old_lib);
  EXPECT_THAT(migrate(h.data, {refuse}),
              ElementsAre(fill("copied {old} to {new}", h), fill("rewrote 3 path(s) in {index}", h),
                          fill("library folder setting now {new}", h)));
  EXPECT_THAT(h.warnings(), ElementsAre(StartsWith("rename failed (Device or resource busy")));
  EXPECT_THAT(h.warnings()[0], HasSubstr("); copying the library instead"));
  EXPECT_EQ(tree(h.old_lib), old_before);  // kept, and no marker left in it
  // The copy grows under the ".partial" name, and nothing may be left there once it is complete.
  EXPECT_FALSE(fs::exists(fs::path(h.new_lib.string() + ".partial")));
  expect_copied(h);
  expect_rewritten_index(h);
  // The next start does not copy again.
  EXPECT_THAT(migrate(h.data, {refuse}), ElementsAre());
}

TEST(Migrate, ACopyCutShortIsContinuedByTheNextStart) {
  // With the setting naming the old folder the program goes on using it; with
  // no settings the rest of the start makes the (empty) library folder for the
  // page and saves the settings with the default library folder.
  for (const bool setting : {true, false}) {
    SCOPED_TRACE(setting ? "libraryDir naming the old folder" : "no settings");
    Home h;
    if (setting) h.settings(h.data, h.old_lib.string());
    h.old_library();
    // The link's target does not exist, so copying it as a file fails with "No such file or
    // directory" and cuts the copy short.
    fs::create_symlink(h.home / "gone.mp4", h.old_lib / "broken.mp4");  // a link is copied as its file
    const fs::path partial = h.new_lib.string() + ".partial";
    const std::string settings_before = setting ? read_file(h.data / "settings.json") : "";
    const auto old_before = tree(h.old_lib);

    EXPECT_THAT(migrate(h.data, {refuse}), ElementsAre());
    // The first warning is the refused rename, the second the failed copy.
    ASSERT_EQ(h.warnings().size(), 2u);
    EXPECT_THAT(h.warnings()[1], StartsWith("could not move the library to Zavo: No such file or directory"));
    EXPECT_TRUE(fs::is_directory(partial));
    // An unfinished copy must not appear under the final name, where it would pass for the whole
    // library.
    EXPECT_FALSE(fs::exists(h.new_lib));
    EXPECT_FALSE(fs::exists(partial / ".migrated-from-hush-reels"));
    // How many files were copied before the failure depends on the order of the folder walk, so
    // only those present are checked. at() throws for a name the old library lacks, so a leftover
    // temporary file fails the test too.
    for (const auto& [name, entry] : tree(partial)) {  // what stays is whole
      if (!name.ends_with("/")) {
        EXPECT_EQ(entry.bytes, old_before.at(name).bytes) << name;
      }
    }
    EXPECT_EQ(tree(h.old_lib), old_before);
    if (setting) {
      EXPECT_EQ(read_file(h.data / "settings.json"), settings_before);
    } else {
      EXPECT_FALSE(fs::exists(h.data / "settings.json"));
      // Plays the rest of that start: an empty library folder and settings that name it. The next
      // migrate() must still put the copy in the place of this empty folder.
      fs::create_directories(h.new_lib);
      h.settings(h.data, h.new_lib.string());
    }

    // Once the link is gone, the copy completes.
    fs::remove(h.old_lib / "broken.mp4");
    std::vector<std::string> notes = {fill("copied {old} to {new}", h), fill("rewrote 3 path(s) in {index}", h)};
    // Without earlier settings libraryDir already names the new folder by now, so there is nothing
    // to change and no note.
    if (setting) notes.push_back(fill("library folder setting now {new}", h));
    EXPECT_THAT(migrate(h.data, {refuse}), ElementsAreArray(notes));
    EXPECT_FALSE(fs::exists(partial));
    expect_copied(h);
    expect_rewritten_index(h);
    EXPECT_EQ(h.json_at(h.data / "settings.json")["libraryDir"], h.new_lib.string());
    EXPECT_THAT(migrate(h.data, {refuse}), ElementsAre());
  }
}

TEST(Migrate, AContinuedCopyTakesWhatChangedSinceTheEarlierStart) {
  Home h;
  h.settings(h.data, h.old_lib.string());
  h.old_library();
  // An earlier start copied these, then went on using the old library.
  const fs::path partial = h.new_lib.string() + ".partial";
  ASSERT_TRUE(copy_dir_all(h.old_lib, partial));
  // Makes the partial folder differ from the old library in both directions: one file is missing
  // from it, and the next line adds one the library no longer has. The size comparison in
  // expect_copied() catches the latter if it stays.
  fs::remove(partial / "sub" / "b.mp4");
  write_file(partial / "deleted since.mp4", "a clip the user deleted");
  ordered_json index = h.json_at(h.old_lib / "library.json");
  index["items"][0]["title"] = "Renamed since";
  // Set by hand because two writes in quick succession can get the same time. Five seconds later
  // makes the old library's index clearly newer than its copy.
  const auto later = fs::last_write_time(partial / "library.json") + std::chrono::seconds(5);
  write_file(h.old_lib / "library.json", index.dump(2));
  fs::last_write_time(h.old_lib / "library.json", later);
  // The time is set a minute before the index's, so a check for newer files alone would miss this
  // change; the different size gives it away.
  write_file(h.old_lib / "a.mp4", "video a, longer");  // another size, an older time
  fs::last_write_time(h.old_lib / "a.mp4", later - std::chrono::seconds(60));

  EXPECT_THAT(migrate(h.data, {refuse}),
              ElementsAre(fill("copied {old} to {new}", h), fill("rewrote 3 path(s) in {index}", h),
                          fill("library folder setting now {new}", h)));
  EXPECT_THAT(h.warnings(), ElementsAre());  // no rename was tried
  expect_copied(h);
  expect_rewritten_index(h, "Renamed since");
}

TEST(Migrate, AFilledNewFolderIsNotReplacedByAnUnfinishedCopy) {
  Home h;
  h.settings(h.data, h.old_lib.string());
  h.old_library();
  const fs::path partial = h.new_lib.string() + ".partial";
  write_file(partial / "a.mp4", "video a");
  // One file is enough to make the new folder count as filled, unlike the empty one that a
  // continued copy may replace.
  write_file(h.new_lib / "new clip.mp4", "saved since");
  EXPECT_THAT(migrate(h.data), ElementsAre());
  EXPECT_TRUE(fs::exists(partial / "a.mp4"));
  EXPECT_EQ(read_file(h.new_lib / "new clip.mp4"), "saved since");
  EXPECT_TRUE(fs::exists(h.old_lib / "library.json"));
}

TEST(Migrate, TheMovedLibraryCarriesItsMarkerEvenWhenNoFileCanBeWrittenAfterTheMove) {
  Home h;
  h.settings(h.data, h.old_lib.string());
  h.old_library();
  // The move succeeds, but afterwards no marker could be written in the new folder.
  auto rename_then_full = [](const fs::path& from, const fs::path& to) -> std::error_code {
    std::error_code ec;
    // The overload with an error code reports a failure instead of throwing, which suits a
    // function that returns its error.
    fs::rename(from, to, ec);
    // Root ignores permissions: the marker's write fails on a folder at its ".tmp" path.
    if (!ec) fs::create_directory(to / ".migrated-from-hush-reels.tmp");
    return ec;
  };
  EXPECT_THAT(migrate(h.data, {rename_then_full}),
              ElementsAre(fill("moved {old} to {new}", h), fill("rewrote 3 path(s) in {index}", h),
                          fill("library folder setting now {new}", h)));
  // The marker could not have been written after the rename, so finding it here means it was
  // already in the old folder and moved along with the library.
  EXPECT_EQ(read_file(h.new_lib / ".migrated-from-hush-reels"), h.old_lib.string());
  expect_rewritten_index(h);
}

TEST(Migrate, AMarkerThatCannotBeWrittenIntoTheOldFolderMeansACopy) {
  Home h;
  h.settings(h.data, h.old_lib.string());
  h.old_library();
  // Root ignores permissions: the marker's write fails on a folder at its ".tmp" path.
  fs::create_directory(h.old_lib / ".migrated-from-hush-reels.tmp");
  bool renamed = false;
  // Claims success without moving anything and only records the call. The flag staying false shows
  // that the rename is not even tried when the marker cannot be written first.
  auto watch = [&](const fs::path&, const fs::path&) {
    renamed = true;
    return std::error_code{};
  };
  EXPECT_THAT(migrate(h.data, {watch}),
              ElementsAre(fill("copied {old} to {new}", h), fill("rewrote 3 path(s) in {index}", h),
                          fill("library folder setting now {new}", h)));
  EXPECT_FALSE(renamed);
  EXPECT_THAT(h.warnings(), ElementsAre(HasSubstr("; copying the library instead")));
  EXPECT_FALSE(fs::exists(h.old_lib / ".migrated-from-hush-reels"));
  // The blocking folder is part of the old tree, so it is expected in the copy as well.
  expect_copied(h);
}

TEST(Migrate, SettingsThatCannotBeCopiedAreAWarning) {
  Home h;
  h.settings(h.old_data, h.old_lib.string());
  // A regular file at this path keeps the data folder from being created. The failure must come
  // out as a warning and not as an exception, since the program still has to start.
  write_file(h.data, "a file where the data folder goes");
  EXPECT_THAT(migrate(h.data), ElementsAre());
  ASSERT_EQ(h.warnings().size(), 1u);
  EXPECT_THAT(h.warnings()[0], StartsWith("could not copy settings from " + h.old_data.string() + ": "));
}

TEST(CopyDirAll, KeepsWhatExistsAndCopiesTheRest) {
  test::TempDir dir;
  write_file(dir / "from" / "same.txt", "new");
  write_file(dir / "from" / "deep" / "x.txt", "x");
  write_file(dir / "from" / "target.txt", "through the link");
  fs::create_symlink(dir / "from" / "target.txt", dir / "from" / "link.txt");
  // An existing target file wins, even with other contents. A continued migration therefore needs
  // more than this function to take over changed files.
  write_file(dir / "to" / "same.txt", "existing");
  ASSERT_TRUE(copy_dir_all(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to" / "same.txt"), "existing");
  EXPECT_EQ(read_file(dir / "to" / "deep" / "x.txt"), "x");
  EXPECT_FALSE(fs::is_symlink(dir / "to" / "link.txt"));
  // The link arrives as a regular file with the contents of its target, so the copy does not
  // depend on the source folder.
  EXPECT_EQ(read_file(dir / "to" / "link.txt"), "through the link");
  EXPECT_FALSE(copy_dir_all(dir / "missing", dir / "to2"));
}

TEST(PathKey, LinuxPathsCompareExactlyButForTrailingSlashes) {
  struct Row {
    const char* a;
    const char* b;
    const char* key_of_a;
    bool same;
  };
  // Only trailing "/" characters are dropped: "Hush Reels//" becomes "Hush Reels", and "/" becomes
  // empty and so equals "". Letter case stays, and a backslash is an ordinary character in a Linux
  // file name, so "a\b" and "a/b" differ.
  const Row rows[] = {
      {"/home/u/Videos/Hush Reels", "/home/u/Videos/Hush Reels/", "/home/u/Videos/Hush Reels", true},
      {"/home/u/Videos/Hush Reels//", "/home/u/Videos/Hush Reels", "/home/u/Videos/Hush Reels", true},
      {"/home/u/Videos/Hush Reels", "/home/u/Videos/hush reels", "/home/u/Videos/Hush Reels", false},
      {"C:\\Users\\U\\Videos\\Hush Reels\\", "c:/users/u/videos/hush reels", "C:\\Users\\U\\Videos\\Hush Reels\\",
       false},
      {"a\\b", "a/b", "a\\b", false},
      {"", "", "", true},
      {"/", "", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    EXPECT_EQ(path_key(r.a), r.key_of_a);
    EXPECT_EQ(same_path(r.a, r.b), r.same);
    // The comparison must give the same answer with its arguments swapped.
    EXPECT_EQ(same_path(r.b, r.a), r.same);
  }
}

TEST(ReadJsonFile, AbsentUnlessAValidJsonFileWithoutAByteOrderMark) {
  test::TempDir dir;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool readable;
  };
  // Each name also serves as the file name. The JSON library skips a byte-order mark by itself, so
  // refusing one takes a check before parsing. Opening a FIFO for reading normally waits for a
  // writer, so a reader that did not look at the file type first could hang here.
  const Row rows[] = {
      {"valid", [](const fs::path& p) { write_file(p, "{\"a\": [1, 2.0]}"); }, true},
      {"byte-order mark", [](const fs::path& p) { write_file(p, "\xEF\xBB\xBF{\"a\": [1, 2.0]}"); }, false},
      {"not JSON", [](const fs::path& p) { write_file(p, "{\"a\": "); }, false},
      {"missing", [](const fs::path&) {}, false},
      {"FIFO", [](const fs::path& p) { test::make_not_a_file(p, test::NotAFile::fifo); }, false},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path p = dir / r.name;
    r.make(p);
    const auto value = read_json_file(p);
    EXPECT_EQ(value.has_value(), r.readable);
    if (value) {
      // The compact dump shows that 2.0 is still a floating-point number and has not become 2.
      EXPECT_EQ(value->dump(), "{\"a\":[1,2.0]}");
    }
  }
}

}  // namespace
}  // namespace zavo::app
