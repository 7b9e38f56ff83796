/*
 * Drives the load and save of settings files against real folders and checks three things after a
 * step: the record, the exact notice text and what is left on disk. Most cases plant a main file
 * and perhaps a ".bak", load, and then often load again, because the state one start leaves behind
 * decides what the next start reports. The expected texts include the parser's own messages, so a
 * change of wording in the reader shows up here too. Cases that change HOME or need a full disk
 * set up their own surroundings first.
 */
#include "core/settings/settings_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/settings/app_settings.hpp"
#include "tests/support/not_a_file.hpp"
#include "tests/support/small_tmpfs.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The folder starts empty for each test and goes away with the fixture, so a test sees just the
// files it planted and those the code made.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  // Sorted because a directory iterator gives no fixed order. Comparing the full list also catches
  // files that should not be there, such as a ".damaged" or a leftover temporary file.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // 30 differs from the default 60, so a loaded `fps` tells whether the record came from the copy
  // or from the defaults.
  std::string good_copy() const {
    Settings s = Settings::defaults();
    s.fps = 30;
    return settings_to_pretty_json(s).value();
  }
  test::TempDir dir_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsSilentlyAndWritesNothing) {
  const auto loaded = load_settings(dir_.path());
  EXPECT_EQ(loaded.record, Settings::defaults());
  EXPECT_EQ(loaded.notice, std::nullopt);
  EXPECT_TRUE(names().empty());

  // A copy alone is not consulted.
  write_file(file("settings.json.bak"), good_copy());
  // The copy is good, yet the defaults come back: `load_json_with_recovery` returns on a missing
  // main file before it looks at the ".bak". Deleting "settings.json" therefore resets the
  // settings.
  const auto again = load_settings(dir_.path());
  EXPECT_EQ(again.record, Settings::defaults());
  EXPECT_EQ(again.notice, std::nullopt);
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json.bak"});
}

TEST_F(SettingsFile, EmptyFileIsSetAsideAndRestoredFromTheCopy) {
  // A file of zero bytes exists, so it takes the damaged path and not the silent path of a missing
  // file.
  write_file(file("settings.json"), "");
  write_file(file("settings.json.bak"), good_copy());
  const auto loaded = load_settings(dir_.path());
  EXPECT_EQ(loaded.record.fps, 30u);
  EXPECT_EQ(loaded.notice,
            "settings.json could not be read (EOF while parsing a value at line 1 column 0); restored the last saved copy. "
            "The damaged file was kept as settings.json.damaged.");
  // The restored file has the copy's bytes, while the empty original stays under the ".damaged"
  // name.
  EXPECT_EQ(read_file(file("settings.json")), good_copy());
  EXPECT_EQ(read_file(file("settings.json.damaged")), "");
  EXPECT_EQ(read_file(file("settings.json.bak")), good_copy());
  // The next start reads the restored file silently.
  const auto next = load_settings(dir_.path());
  EXPECT_EQ(next.record.fps, 30u);
  EXPECT_EQ(next.notice, std::nullopt);
}

TEST_F(SettingsFile, WithoutAGoodCopyDefaultsAreUsed) {
  struct Case {
    const char* what;
    std::optional<std::string> copy;
  };
  // The corrupt copy is well-formed JSON, but 60.0 is a floating point number where a u32 is
  // needed. The reader refuses it, `try_copy` returns false and the defaults are used.
  const Case cases[] = {{"no copy", std::nullopt}, {"corrupt copy", std::string("{\"fps\": 60.0}")}};
  for (const auto& c : cases) {
    // A folder for each case, because the first one leaves a ".damaged" file behind.
    test::TempDir dir;
    // The error stands at the closing quote of the value on the second line: two spaces, nine
    // characters of key, colon and space make 13, and the eight characters of "Medium" end at
    // column 21.
    write_file(dir.path() / "settings.json", "{\"fps\": 60,\n  \"quality\": \"Medium\"}");
    if (c.copy) write_file(dir.path() / "settings.json.bak", *c.copy);
    const auto loaded = load_settings(dir.path());
    EXPECT_EQ(loaded.record, Settings::defaults()) << c.what;
    EXPECT_EQ(loaded.notice,
              "settings.json could not be read (unknown variant `Medium`, expected one of `low`, `medium`, `high` at line 2 "
              "column 21); using defaults. The damaged file was kept as settings.json.damaged.")
        << c.what;
    // Defaults are not written to disk. The rename has removed the main file, which is why the
    // next load below is silent.
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json")) << c.what;
    // The copy is neither renamed nor repaired.
    if (c.copy) EXPECT_EQ(read_file(dir.path() / "settings.json.bak"), *c.copy) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bak.damaged")) << c.what;
    // The next start finds no file and is silent.
    EXPECT_EQ(load_settings(dir.path()).notice, std::nullopt) << c.what;
  }
}

TEST_F(SettingsFile, FailedRenameLeavesNoNote) {
  // A non-empty folder in the way of the rename.
  write_file(file("settings.json.damaged") / "keep", "x");
  write_file(file("settings.json"), "{");
  const std::string expected =
      "settings.json could not be read (EOF while parsing an object at line 1 column 1); using defaults.";
  // The rename fails, so the notice ends without the sentence about a kept file.
  EXPECT_EQ(load_settings(dir_.path()).notice, expected);
  // Without a copy nothing is written either, so the damaged bytes stay under their own name and
  // the second load meets the same error.
  EXPECT_EQ(read_file(file("settings.json")), "{");
  // Reported again at the next start.
  EXPECT_EQ(load_settings(dir_.path()).notice, expected);

  // With a good copy, the copy's bytes overwrite the file in place.
  write_file(file("settings.json.bak"), good_copy());
  const auto loaded = load_settings(dir_.path());
  EXPECT_EQ(loaded.notice,
            "settings.json could not be read (EOF while parsing an object at line 1 column 1); restored the last saved copy.");
  // Here the damaged bytes are lost: recovery does not stop when it could not set them aside.
  EXPECT_EQ(read_file(file("settings.json")), good_copy());
}

TEST_F(SettingsFile, RepeatedDamageReplacesTheKeptFile) {
  write_file(file("settings.json"), "first");
  (void)load_settings(dir_.path());
  // Creates the file anew, since the first load moved it away and had no copy to restore.
  write_file(file("settings.json"), "second");
  const auto second = load_settings(dir_.path());
  EXPECT_EQ(second.notice, "settings.json could not be read (expected value at line 1 column 1); using defaults. "
                           "The damaged file was kept as settings.json.damaged.");
  // The kept file holds the newer damage; "first" is gone, as a rename replaces its target.
  EXPECT_EQ(read_file(file("settings.json.damaged")), "second");
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsNeitherMovedNorOverwritten) {
  // A link to itself cannot be opened (ELOOP): an error of the system that
  // says nothing about the content, as an I/O error or a denied read would.
  fs::create_symlink("settings.json", file("settings.json"));
  // The system's text and number for ELOOP on Linux. The outcome is `io`, which sends the load to
  // `fall_back_unread` and not to `recover_damaged`.
  const std::string reason = "Too many levels of symbolic links (os error 40)";
  const auto defaults = load_settings(dir_.path());
  EXPECT_EQ(defaults.record, Settings::defaults());
  EXPECT_EQ(defaults.notice, "settings.json could not be read (" + reason + "); using defaults for this run.");

  write_file(file("settings.json.bak"), good_copy());
  // The same link serves again, because the first load changed nothing in the folder.
  const auto copy = load_settings(dir_.path());
  EXPECT_EQ(copy.record.fps, 30u);
  EXPECT_EQ(copy.notice, "settings.json could not be read (" + reason + "); using the last saved copy for this run.");
  // Reads the link itself: a write back of the copy would have put a regular file in its place.
  EXPECT_EQ(fs::read_symlink(file("settings.json")), "settings.json");
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
  EXPECT_EQ(read_file(file("settings.json.bak")), good_copy());
}

TEST_F(SettingsFile, WhatIsNotAFileIsSetAsideUnreadAsDamaged) {
  struct Loader {
    const char* name;
    // The two loaders return different record types, so the table keeps just the notice, which
    // both have.
    std::function<std::optional<std::string>(const fs::path&)> load;
    std::string good;
  };
  const Loader loaders[] = {
      {"settings.json", [](const fs::path& d) { return load_settings(d).notice; }, good_copy()},
      {"app-settings.json", [](const fs::path& d) { return load_app_settings(d).notice; },
       app_settings_to_pretty_json(AppSettings::defaults())},
  };
  for (const Loader& l : loaders) {
    for (const auto& k : test::not_a_file_kinds()) {
      const std::string what = std::string(l.name) + " as " + k.name;
      // Both reasons come from `read_regular_file` without any parsing, and both count as damage,
      // so the file is moved. An `io` outcome would leave it in place.
      const std::string reason = k.kind == test::NotAFile::huge ? std::string(l.name) + " is larger than 16 MiB"
                                                                : std::string(l.name) + " is not a regular file";
      for (const bool with_copy : {false, true}) {
        // A new folder for each combination: an object set aside by an earlier round could stand
        // in the way of the next rename.
        test::TempDir dir;
        test::make_not_a_file(dir / l.name, k.kind);
        if (with_copy) write_file(dir / (std::string(l.name) + ".bak"), l.good);
        const std::string done = with_copy ? "restored the last saved copy." : "using defaults.";
        EXPECT_EQ(l.load(dir.path()), std::string(l.name) + " could not be read (" + reason + "); " + done +
                                          " The damaged file was kept as " + l.name + ".damaged.")
            << what;
        // `symlink_status` looks at the entry itself without following a link or opening anything,
        // so the check holds whatever kind of object was moved.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / (std::string(l.name) + ".damaged")))) << what;
        if (with_copy)
          EXPECT_EQ(read_file(dir / l.name), l.good) << what;
        else
          EXPECT_FALSE(fs::exists(fs::symlink_status(dir / l.name))) << what;
      }
    }
    // A copy that is not a file is no copy, and is left alone.
    for (const auto& k : test::not_a_file_kinds()) {
      test::TempDir dir;
      // The main file is now an ordinary damaged one; the object under test is the copy. Its read
      // is not `ok()`, so `try_copy` is not called and the defaults are used.
      write_file(dir / l.name, "{");
      test::make_not_a_file(dir / (std::string(l.name) + ".bak"), k.kind);
      const auto notice = l.load(dir.path());
      ASSERT_TRUE(notice) << l.name << " " << k.name;
      EXPECT_NE(notice->find("; using defaults."), std::string::npos) << *notice;
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / (std::string(l.name) + ".bak")))) << k.name;
    }
  }
}

TEST_F(SettingsFile, LoadedValuesAreOnlyNormalised) {
  write_file(file("settings.json"),
             "\xEF\xBB\xBF{\"fps\": 5, \"displayIds\": [\"12\", \" x11:DP-1\"], \"autoCapture\": {\"apps\": [\"a \", \"A\"]}}");
  const auto loaded = load_settings(dir_.path());
  EXPECT_EQ(loaded.notice, std::nullopt);
  // The load does not call `validate_settings`, so a number is taken as it stands in the file.
  EXPECT_EQ(loaded.record.fps, 5u);
  // Normalising drops the bare number "12" but keeps the leading space of the other id, and
  // `display_id` then takes the id that is left.
  EXPECT_EQ(loaded.record.display_ids, std::vector<std::string>{" x11:DP-1"});
  EXPECT_EQ(loaded.record.display_id, " x11:DP-1");
  // "a " is trimmed to "a", and "A" counts as the same app, so the first spelling stays alone.
  EXPECT_EQ(loaded.record.auto_capture.apps, std::vector<std::string>{"a"});
}

TEST_F(SettingsFile, ALibraryFolderThatCannotServeIsNotUsedAndTheFileIsKept) {
  test::TempDir home;
  setenv("HOME", home.path().c_str(), 1);  // each test runs as a process of its own
  // Points at a folder that does not exist, so the default library folder does not depend on the
  // configuration of the machine running the test.
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  write_file(home / "a-file", "x");
  // Must follow the two `setenv` calls, as the default is worked out from the environment.
  const fs::path fallback = default_library_dir();
  struct Case {
    std::string dir;
    std::string problem;
  };
  // A leading space makes " /srv/clips" a relative path, and "~/Videos" is relative too because
  // "~" is not expanded. A slash at the end does not hide the home folder, and its parent is
  // refused as well.
  const std::vector<Case> cases = {
      {"/", "Choose a folder for the library, not the whole disk."},
      {"clips", "The library folder must be an absolute path."},
      {" /srv/clips", "The library folder must be an absolute path."},
      {"~/Videos", "The library folder must be an absolute path."},
      {home.path().string(), "Choose a folder of its own for the library, not your whole home folder."},
      {home.path().string() + "/", "Choose a folder of its own for the library, not your whole home folder."},
      {home.path().parent_path().string(), "Choose a folder of its own for the library, not your whole home folder."},
      {(home / "a-file").string(), "The library folder must be a folder."},
      {"", "Choose a library folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // `dump` quotes and escapes the path. The `fps` of 30 shows that a refused folder costs the
    // user just that one field.
    const std::string bytes = "{\"libraryDir\": " + nlohmann::json(c.dir).dump() + ", \"fps\": 30}";
    write_file(file("settings.json"), bytes);
    const auto loaded = load_settings(dir_.path());
    EXPECT_EQ(loaded.record.library_dir, fallback);
    EXPECT_EQ(loaded.record.fps, 30u);
    EXPECT_EQ(loaded.notice, "The library folder \"" + c.dir + "\" in settings.json is not used: " + c.problem +
                                 " Until you choose another one in Settings, Zavo uses " + fallback.string() + ".");
    // The fallback is in force for this run alone; the file keeps the user's bytes, so the next
    // start gives the same notice.
    EXPECT_EQ(read_file(file("settings.json")), bytes);
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
  }
  // A folder of its own below the home folder is used as it is.
  write_file(file("settings.json"), "{\"libraryDir\": " + nlohmann::json((home / "Clips").string()).dump() + "}");
  const auto good = load_settings(dir_.path());
  // "Clips" was never created: a folder that does not exist yet passes the check.
  EXPECT_EQ(good.record.library_dir, home / "Clips");
  EXPECT_EQ(good.notice, std::nullopt);
  // Restored from the copy and then refused: both in the one notice.
  write_file(file("settings.json"), "{");
  write_file(file("settings.json.bak"), "{\"libraryDir\": \"/\"}");
  const auto both = load_settings(dir_.path());
  EXPECT_EQ(both.record.library_dir, fallback);
  ASSERT_TRUE(both.notice.has_value());
  // The recovery's text comes first and the folder's text is appended after a space. The restored
  // copy goes through the same check as a file that was read normally.
  EXPECT_TRUE(both.notice->starts_with("settings.json could not be read (")) << *both.notice;
  EXPECT_TRUE(both.notice->ends_with(" The library folder \"/\" in settings.json is not used: Choose a folder for the "
                                     "library, not the whole disk. Until you choose another one in Settings, Zavo "
                                     "uses " + fallback.string() + "."))
      << *both.notice;
}

TEST_F(SettingsFile, SaveWritesTheFileThenTheSameBytesToTheCopy) {
  Settings s = Settings::defaults();
  s.display_ids = {"1", "x11:DP-1"};
  ASSERT_TRUE(save_settings(dir_.path(), s));
  // `save_settings` normalises a copy of its own and leaves `s` unchanged, so the expected record
  // has to be normalised here.
  Settings normalized = s;
  normalized.normalize();
  const std::string text = settings_to_pretty_json(normalized).value();
  EXPECT_EQ(read_file(file("settings.json")), text);
  EXPECT_EQ(read_file(file("settings.json.bak")), text);
  // The exact list also shows that the atomic writes left no temporary file.
  EXPECT_EQ(names(), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
  EXPECT_EQ(load_settings(dir_.path()).record, normalized);
}

TEST_F(SettingsFile, FailedMainWriteLeavesBothFiles) {
  // A full disk: the settings folder on a tmpfs with no page left.
  auto disk = test::SmallTmpfs::mount(file("disk"), 64 * 1024);
  // Mounting may not be possible where the test runs; the case is then skipped and does not fail.
  if (!disk) GTEST_SKIP() << disk.error();
  const fs::path folder = (*disk)->path();
  // Both files must exist before the disk is filled, as there would be no room for them later.
  write_file(folder / "settings.json", "old");
  write_file(folder / "settings.json.bak", "old copy");
  (*disk)->fill();
  const auto saved = save_settings(folder, Settings::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(saved.error().fmt().find(hint_text(Hint::DiskFull)), std::string::npos) << saved.error().fmt();
  // The failed write returns before the copy is attempted, so both old contents survive and the
  // next start can still read them.
  EXPECT_EQ(read_file(folder / "settings.json"), "old");
  EXPECT_EQ(read_file(folder / "settings.json.bak"), "old copy");
}

TEST_F(SettingsFile, FailedCopyWriteStillSucceeds) {
  write_file(file("settings.json.bak"), "old copy");
  // Root ignores permissions: the copy's write fails on a folder at its ".tmp" path.
  fs::create_directory(file("settings.json.bak.tmp"));
  // The blocked path belongs to the copy's temporary file alone. The main write goes through, and
  // the save reports success.
  ASSERT_TRUE(save_settings(dir_.path(), Settings::defaults()));
  EXPECT_EQ(read_file(file("settings.json")), settings_to_pretty_json(Settings::defaults()).value());
  // The copy is now older than the main file, which recovery would accept if it were needed.
  EXPECT_EQ(read_file(file("settings.json.bak")), "old copy");
  // The next save writes the copy again.
  fs::remove(file("settings.json.bak.tmp"));
  ASSERT_TRUE(save_settings(dir_.path(), Settings::defaults()));
  EXPECT_EQ(read_file(file("settings.json.bak")), read_file(file("settings.json")));
}

TEST_F(SettingsFile, RecoveryServesAnyRecord) {
  // The same procedure for another file and reader.
  const std::function<std::expected<int, std::string>(std::string_view)> reader =
      [](std::string_view bytes) -> std::expected<int, std::string> {
    // Accepts exactly one text, so 8 is refused by the reader although the file itself was read
    // without trouble.
    if (bytes == "7") return 7;
    return std::unexpected(std::string("not seven"));
  };
  write_file(file("window-state.json"), "8");
  write_file(file("window-state.json.bak"), "7");
  // The type is spelled out because it cannot be deduced from a lambda passed for a
  // `std::function`. The default 0 differs from both files' numbers, so 7 can have come from the
  // copy alone.
  const auto loaded = load_json_with_recovery<int>(dir_.path(), "window-state.json", reader, [] { return 0; });
  EXPECT_EQ(loaded.record, 7);
  EXPECT_EQ(loaded.notice, "window-state.json could not be read (not seven); restored the last saved copy. "
                           "The damaged file was kept as window-state.json.damaged.");
  EXPECT_EQ(read_file(file("window-state.json")), "7");
}

}  // namespace
}  // namespace zavo
