/*
 * Runs the real start-up against temporary folders and a recording shell, then checks what it
 * leaves behind: files on disk, notifications, log records and the application state. A test first
 * seeds the folders, because setup reads the settings, moves old data and clears leftovers within
 * its one call; only afterwards are the results looked at. Tests that loop over cases build a new
 * application fixture for each pass, so no state carries over from the pass before. The argument
 * check, the export clean-up and the page's folder scope are also called directly, without setup.
 */
#include "apps/desktop/program/setup.hpp"
#include "apps/desktop/state/page_folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/desktop/app_fixture.hpp"
#include "apps/desktop/state/window_state.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/fake_credential_store.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The bases are constructed before the members, so `dir` from AppFixture already exists when
// `folders` is initialised from it.
struct Setup : ::testing::Test, test_support::AppFixture {
  // Each folder has a parent of its own because setup looks beside them: the former identity's
  // cache is sought in the parent of `local`, and its settings lie next to `data`.
  Folders folders{dir / "config" / "io.zavo.app", dir / "data" / "io.zavo.app"};
  WorkParts work;  // the program's parts setup builds
  // The default library folder lies below the test's own home.
  Setup() {
    // The environment belongs to the whole process and is not put back afterwards. The last
    // argument replaces a value that is already set.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  fs::path data(const std::string& name) const { return folders.data / name; }
  // Keeps the library folder inside the test's folder.
  void library_settings(const fs::path& file, const std::string& extra = "") {
    // `extra` is pasted in just before the closing brace, so it has to begin with a comma: `,
    // "fps": 30` gives {"libraryDir": "...", "fps": 30}. The path goes in unescaped and must hold
    // no quote or backslash.
    write_file(file, "{\"libraryDir\": \"" + (dir / "lib").string() + "\"" + extra + "}");
  }
};

TEST_F(Setup, FirstStartMakesTheFoldersUsesDefaultsAndShowsTheWindow) {
  // A nested folder with a file in it, so that the check below passes only if the whole tree is
  // removed.
  fs::create_directories(folders.local / "review" / "old");
  write_file(folders.local / "review" / "old" / "x.mp4", "x");
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_TRUE(fs::is_directory(folders.data));
  EXPECT_TRUE(fs::is_directory(folders.local / "sessions"));
  EXPECT_FALSE(fs::exists(folders.local / "review"));
  // Settings files that do not exist are a normal first start and give no notice, unlike damaged
  // ones.
  EXPECT_TRUE(shell.notifications().empty());
  // ASSERT rather than EXPECT, since the lines below dereference the state.
  ASSERT_TRUE(app.state);
  EXPECT_EQ(app.state->app_settings, AppSettings::defaults());
  EXPECT_EQ(app.state->geometry, std::nullopt);
  EXPECT_EQ(app.state->geometry_path, data("window-state.json"));
  EXPECT_EQ(app.state->settings_path, data("app-settings.json"));
  EXPECT_EQ(app.state->exports_dir, folders.local / "exports");
  EXPECT_TRUE(shell.exists);
  EXPECT_TRUE(shell.state.visible);
  EXPECT_TRUE(fs::exists(data("settings.json")) == false);  // defaults are not written at start
}

TEST_F(Setup, BothDataFoldersAndTheReviewFolderAreForThisUserOnly) {
  // With this mask a folder created the plain way gets 0755 (0777 without 022). A stricter mask
  // from the caller's shell could give 0700 by itself and hide a missing mode change.
  const mode_t old_mask = ::umask(022);
  // An older run left the local folder with the usual mode.
  fs::create_directories(folders.local);
  // The folder exists already and is open to others, so setup has to tighten it and not merely
  // create it with the right mode.
  ASSERT_EQ(::chmod(folders.local.c_str(), 0755), 0);
  ASSERT_TRUE(setup(app, work, folders));
  // Setup removes "review" and does not make it again, so the folder whose mode is read below
  // comes from this call.
  allow_asset_dir(app, folders.local / "review");
  auto mode = [](const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, which never equals 0700, so a missing folder fails the check. The
    // mask 07777 keeps the set-id and sticky bits, so one of those would fail it too.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  };
  EXPECT_EQ(mode(folders.data), 0700u);
  EXPECT_EQ(mode(folders.local), 0700u);
  EXPECT_EQ(mode(folders.local / "review"), 0700u);
  ::umask(old_mask);
}

TEST_F(Setup, MovesTheDeviceKeyFileOutOfTheConfigurationFolder) {
  // The key is moved before setup creates its work folders, and this test has not made the local
  // folder, so the move has to work without it.
  write_file(data("device.key"), "the key");
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_FALSE(fs::exists(data("device.key")));
  EXPECT_EQ(read_file(folders.local / "device.key"), "the key");
}

TEST_F(Setup, DamagedSettingsWithAGoodCopyAreRestoredWithOneNotice) {
  fs::create_directories(folders.data);
  // JSON cut off after the colon, as a half-finished write would leave it. Its exact bytes are
  // expected again in the ".damaged" file.
  write_file(data("settings.json"), "{\"fps\": ");
  library_settings(data("settings.json.bak"), ", \"fps\": 30");
  // Read before setup runs, so the restored file is compared with the copy as it was beforehand.
  const std::string copy = read_file(data("settings.json.bak"));
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_EQ(read_file(data("settings.json")), copy);
  EXPECT_EQ(read_file(data("settings.json.damaged")), "{\"fps\": ");
  const auto n = shell.notifications();
  // Exactly one: the restored copy names a usable library folder, so no second notice about that
  // folder joins the first.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].first, "Zavo settings");
  EXPECT_THAT(n[0].second, StartsWith("settings.json could not be read ("));
  EXPECT_THAT(n[0].second, HasSubstr("line 1 column"));
  EXPECT_THAT(n[0].second, HasSubstr("); restored the last saved copy. The damaged file was kept as "
                                     "settings.json.damaged."));
  EXPECT_TRUE(logged(n[0].second));  // and the warn record
}

TEST_F(Setup, BothFilesDamagedGiveTwoNoticesDesktopSettingsFirst) {
  fs::create_directories(folders.data);
  write_file(data("settings.json"), "[");
  write_file(data("app-settings.json"), "nope");
  // Valid JSON, but without the placement's fields, which counts as unreadable just as a syntax
  // error does.
  write_file(data("window-state.json"), "{}");
  ASSERT_TRUE(setup(app, work, folders));
  const auto n = shell.notifications();
  // Three files are damaged but two notices are shown. The desktop settings' notice is held back
  // until the engine's pending ones are collected, and is then put in front of them.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_THAT(n[0].second, StartsWith("app-settings.json could not be read ("));
  EXPECT_THAT(n[0].second, HasSubstr("; using defaults. The damaged file was kept as app-settings.json.damaged."));
  EXPECT_THAT(n[1].second, StartsWith("settings.json could not be read ("));
  // The placement file's notice goes to the log only.
  bool window_warn = false;
  for (const auto& r : records)
    window_warn |= r.target == "zavo_lib::window" && r.level == log::Level::Warn &&
                   r.text.starts_with("window-state.json could not be read (");
  EXPECT_TRUE(window_warn);
}

TEST_F(Setup, LoadsTheDesktopSettingsAndThePlacement) {
  fs::create_directories(folders.data);
  write_file(data("app-settings.json"), R"({"closeToTray": false})");
  write_file(data("window-state.json"), geometry_to_json({30, 40, 1000, 700, false}));
  // One 1920 by 1080 screen that holds the whole saved window: it ends at 30 + 1000 = 1030 across
  // and 40 + 700 = 740 down, so the saved position can be used unchanged.
  shell.monitor_list = {{{0, 0}, {1920, 1080}, 1.0}};
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_FALSE(app.state->app_settings.close_to_tray);
  EXPECT_EQ(app.state->geometry, (Geometry{30, 40, 1000, 700, false}));
  // Holds only because the placement is put into the state before the window is shown.
  EXPECT_EQ(shell.position, (shell::Point{30, 40}));
}

TEST_F(Setup, StartedAtLoginStaysInTheTrayWhenAsked) {
  for (const bool in_tray : {true, false}) {
    test_support::AppFixture f;
    WorkParts parts;  // the program's parts setup builds
    Folders fo{f.dir / "c", f.dir / "d"};
    fs::create_directories(fo.data);
    // The empty object relies on `startInTray` being true by default; the other pass turns it off
    // explicitly.
    write_file(fo.data / "app-settings.json", in_tray ? "{}" : R"({"startInTray": false})");
    f.app.args = {"--autostart"};
    ASSERT_TRUE(setup(f.app, parts, fo));
    // In the tray case the window is not created at all, rather than created and hidden.
    EXPECT_EQ(f.shell.exists, !in_tray);
    EXPECT_EQ(f.logged("started at login: staying in the tray"), in_tray);
  }
}

TEST_F(Setup, AFileWhereTheDataFolderGoesEndsStartUp) {
  fs::create_directories(folders.data.parent_path());
  write_file(folders.data, "not a folder");
  EXPECT_FALSE(setup(app, work, folders));
  // The folder error returns from setup before the state is registered, so the handle stays empty.
  EXPECT_FALSE(app.state);
}

TEST_F(Setup, OnlyTheCurrentLibraryFolderAndTheProgramsOwnStayInThePagesScope) {
  const fs::path first = dir / "first", second = dir / "second", review = dir / "review";
  allow_library_dir(app, first);
  allow_asset_dir(app, review);
  write_file(first / "a.mp4", "a");
  write_file(review / "r.jpg", "r");
  // fs::canonical throws for a path that does not exist, which is why each file is written before
  // its lookup.
  EXPECT_EQ(shell.scope->lookup(fs::canonical(first / "a.mp4")).verdict, platform::AssetScope::Verdict::Allowed);

  // Another library folder is chosen: the former one leaves the scope.
  allow_library_dir(app, second);
  write_file(second / "b.mp4", "b");
  // The file is still on disk, so the verdict comes from the scope alone.
  EXPECT_EQ(shell.scope->lookup(fs::canonical(first / "a.mp4")).verdict, platform::AssetScope::Verdict::Forbidden);
  EXPECT_EQ(shell.scope->lookup(fs::canonical(second / "b.mp4")).verdict, platform::AssetScope::Verdict::Allowed);
  // Choosing another library replaces only the former library's entry; a folder allowed through
  // `allow_asset_dir` stays.
  EXPECT_EQ(shell.scope->lookup(fs::canonical(review / "r.jpg")).verdict, platform::AssetScope::Verdict::Allowed);
}

// Through the real start-up path: a library folder in "settings.json" that
// would put the whole disk or the whole home folder (or, relative, nobody
// knows what) in the page's file scope is not used; the default library is,
// the notice says so, the file keeps its bytes and the page cannot read
// outside the folders of its own.
TEST(SetupLibraryFolder, AFolderThatCannotServeIsNotUsedAndStaysOutOfThePagesScope) {
  struct Case {
    std::string name;
    // A function, because the home folder is known only once the pass has made its temporary
    // folder.
    std::function<std::string(const fs::path& home)> dir;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"the whole disk", [](const fs::path&) { return std::string("/"); },
       "Choose a folder for the library, not the whole disk."},
      {"relative", [](const fs::path&) { return std::string("clips"); }, "The library folder must be an absolute path."},
      {"the home folder", [](const fs::path& home) { return home.string(); },
       "Choose a folder of its own for the library, not your whole home folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::AppFixture f;
    WorkParts parts;  // the program's parts setup builds
    setenv("HOME", f.dir.path().c_str(), 1);  // each test runs as a process of its own
    setenv("XDG_CONFIG_HOME", (f.dir / "config").c_str(), 1);
    const Folders folders{f.dir / "config" / "io.zavo.app", f.dir / "data" / "io.zavo.app"};
    const std::string dir = c.dir(f.dir.path());
    const std::string bytes = "{\"libraryDir\": " + nlohmann::json(dir).dump() + "}";
    write_file(folders.data / "settings.json", bytes);
    // Lies directly in the home folder, so it would become readable if the home folder were
    // accepted as the library.
    write_file(f.dir / "notes.txt", "private");
    ASSERT_TRUE(setup(f.app, parts, folders));
    // Worked out after HOME is set for this pass; earlier it would name a folder outside the test.
    const fs::path fallback = default_library_dir();
    EXPECT_EQ(f.app.state->engine->settings().library_dir, fallback);
    const auto n = f.shell.notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, "Zavo settings");
    EXPECT_EQ(n[0].second, "The library folder \"" + dir + "\" in settings.json is not used: " + c.problem +
                               " Until you choose another one in Settings, Zavo uses " + fallback.string() + ".");
    EXPECT_EQ(read_file(folders.data / "settings.json"), bytes);
    EXPECT_EQ(f.shell.scope->lookup("/etc/passwd").verdict, platform::AssetScope::Verdict::Forbidden);
    EXPECT_EQ(f.shell.scope->lookup(fs::canonical(f.dir / "notes.txt")).verdict,
              platform::AssetScope::Verdict::Forbidden);
    // The counterpart to the two refusals above: a scope that refused everything would pass those
    // but fail here.
    write_file(fallback / "clip.mp4", "clip");
    EXPECT_EQ(f.shell.scope->lookup(fs::canonical(fallback / "clip.mp4")).verdict,
              platform::AssetScope::Verdict::Allowed);
  }
}

TEST(LaunchedAtLogin, OnlyTheWholeCaseSensitiveArgument) {
  EXPECT_TRUE(launched_at_login({"--autostart"}));
  EXPECT_TRUE(launched_at_login({"x", "--autostart"}));
  EXPECT_FALSE(launched_at_login({"--Autostart"}));
  // Arguments are compared for equality, so a longer one that merely begins with the flag does not
  // count.
  EXPECT_FALSE(launched_at_login({"--autostart=1"}));
  EXPECT_FALSE(launched_at_login({}));
}

TEST(CleanExports, RemovesOnlyRegularFilesOlderThanADay) {
  test::TempDir dir;
  const auto folder = dir / "exports";
  fs::create_directories(folder / "sub");
  const auto now = std::chrono::system_clock::now();
  // The date is set after the write, which would otherwise reset it. Ages count from the same
  // `now` that is passed to `clean_exports`, so the time the test takes cannot shift a file over
  // the limit.
  auto dated = [&](const std::string& name, std::chrono::seconds age) {
    write_file(folder / name, "x");
    fs::last_write_time(folder / name, std::chrono::file_clock::from_sys(now - age));
  };
  // One second either side of the limit of 86400 s: 86401 is more and goes, 86399 is not and
  // stays.
  dated("old.mp4", std::chrono::seconds(86401));
  dated("young.mp4", std::chrono::seconds(86399));
  // A negative age puts the date three days ahead. `now - when` is then -259200 s, which is below
  // the limit, so the file stays.
  dated("future.mp4", -std::chrono::seconds(86400 * 3));
  // The link's own type is read, not its target's, so it is skipped before any age is looked at.
  fs::create_symlink(folder / "young.mp4", folder / "link.mp4");
  // At 72 hours the folder is well past the limit, so only its type keeps it.
  fs::last_write_time(folder / "sub", std::chrono::file_clock::from_sys(now - std::chrono::hours(72)));
  EXPECT_EQ(clean_exports(folder, now), 1u);
  EXPECT_FALSE(fs::exists(folder / "old.mp4"));
  EXPECT_TRUE(fs::exists(folder / "young.mp4"));
  EXPECT_TRUE(fs::exists(folder / "future.mp4"));
  EXPECT_TRUE(fs::is_symlink(folder / "link.mp4"));
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
  EXPECT_EQ(clean_exports(dir / "missing", now), 0u);
}

TEST_F(Setup, CountsTheRemovedExports) {
  fs::create_directories(folders.local / "exports");
  write_file(folders.local / "exports" / "a.mp4", "x");
  // Dated from the fixture's clock, which setup also uses, and not from the system's. 25 hours are
  // 90000 s, more than the 86400 s limit.
  fs::last_write_time(folders.local / "exports" / "a.mp4",
                      std::chrono::file_clock::from_sys(clock.now_system() - std::chrono::hours(25)));
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_TRUE(logged(fmt::format("removed 1 day-old export(s) from {}", (folders.local / "exports").string())));
}

TEST_F(Setup, RemovesTheBuffersAKilledRunLeftButKeepsRecordings) {
  const fs::path sessions = folders.local / "sessions";
  write_file(sessions / "session-01JAAAAAAAAAAAAAAAAAAAAAAA" / "seg_00000001.ts", "ts");
  // The file "recording.json" is what sets this folder apart: a session holding one is kept, while
  // the one above with only a segment is removed and makes the count 1.
  write_file(sessions / "session-01JBBBBBBBBBBBBBBBBBBBBBBB" / "recording.json", "{}");
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_FALSE(fs::exists(sessions / "session-01JAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_TRUE(fs::exists(sessions / "session-01JBBBBBBBBBBBBBBBBBBBBBBB" / "recording.json"));
  EXPECT_TRUE(logged(fmt::format("removed 1 leftover capture folder(s) from {}", sessions.string())));
}

TEST_F(Setup, BringsTheFormerIdentitysDataOverBeforeReadingTheSettings) {
  const fs::path old_data = dir / "config" / "io.hushreels.desktop";
  write_file(old_data / "app-settings.json", R"({"closeToTray": false})");
  library_settings(old_data / "settings.json");
  // Setup only reports this folder and does not delete it. The record names the identity's folder,
  // not the "cache" folder inside it.
  fs::create_directories(dir / "data" / "io.hushreels.desktop" / "cache");
  ASSERT_TRUE(setup(app, work, folders));
  const std::string note =
      fmt::format("migration: copied settings from {} to {}", old_data.string(), folders.data.string());
  const auto at = std::find_if(records.begin(), records.end(), [&](const log::Record& r) { return r.text == note; });
  // Ends the test if the record is missing, since the next lines dereference the iterator.
  ASSERT_NE(at, records.end());
  EXPECT_EQ(at->level, log::Level::Info);
  EXPECT_EQ(at->target, "zavo_lib");
  EXPECT_FALSE(app.state->app_settings.close_to_tray);  // read after the copy
  EXPECT_TRUE(logged(fmt::format("the old cache folder {} is no longer used and can be deleted",
                                 (dir / "data" / "io.hushreels.desktop").string())));
}

TEST_F(Setup, CopiesTheFormerIdentitysUploadSecrets) {
  auto store = std::make_shared<zavo::test::FakeCredentialStore>();
  // The blanks around the key show that the copy is trimmed while the old entry keeps its exact
  // text.
  store->put_raw("io.hushreels.desktop", "target:t1", " old-key ");
  // Has to be set before setup, which skips the copying of secrets when there is no credential
  // store.
  app.credentials = store;
  fs::create_directories(folders.data);
  // Secrets are looked up by the ids of the targets in the loaded settings, so "t1" must be listed
  // here for its key to be copied.
  library_settings(data("settings.json"),
                   R"(, "targets": [{"kind": "hushReels", "id": "t1", "label": "L", "baseUrl": "https://h"}])");
  ASSERT_TRUE(setup(app, work, folders));
  EXPECT_EQ(store->raw("io.zavo.app", "target:t1"), "old-key");
  EXPECT_EQ(store->raw("io.hushreels.desktop", "target:t1"), " old-key ");
  EXPECT_TRUE(logged("migration: copied 1 upload secret(s) from the old keychain entries"));
}

}  // namespace
}  // namespace zavo::app
