#include "apps/desktop/host/login/launch_at_login.hpp"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <cstdlib>

#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = "/opt/Zavo/bin/zavo";

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path autostart = dir / "autostart";
  LaunchAtLogin login{autostart, Result<fs::path>(kProgram)};
};

TEST(RunningExecutable, AReplacedProgramIsNamedWhereItNowIs) {
  struct Case {
    std::string_view link;
    fs::path program;
  };
  const Case cases[] = {
      {"/opt/Zavo/bin/zavo", "/opt/Zavo/bin/zavo"},
      // Upgraded (or removed) while it runs.
      {"/opt/Zavo/bin/zavo (deleted)", "/opt/Zavo/bin/zavo"},
      {"/opt/Zavo (deleted)/bin/zavo (deleted)", "/opt/Zavo (deleted)/bin/zavo"},
      // Only the kernel's one mark at the very end.
      {"/opt/Zavo (deleted)/bin/zavo", "/opt/Zavo (deleted)/bin/zavo"},
      {"/opt/zavo (deleted) (deleted)", "/opt/zavo (deleted)"},
      {"/opt/zavo (deleted) ", "/opt/zavo (deleted) "},
      {"/opt/zavo(deleted)", "/opt/zavo(deleted)"},
      {" (deleted)", " (deleted)"},
  };
  for (const Case& c : cases) EXPECT_EQ(executable_from_link(c.link), c.program) << c.link;
  // The entry written for such a program runs the program that is there now.
  EXPECT_EQ(autostart_exec(executable_from_link("/opt/Zavo/bin/zavo (deleted)")), "\"/opt/Zavo/bin/zavo\" --autostart");
}

// Whether an entry as found on disk reads as on.
TEST_F(LaunchAtLoginTest, WhatCountsAsOn) {
  struct Case {
    const char* entry;  // nullptr: no file
    bool on;
  };
  const Case cases[] = {
      {nullptr, false},
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n", true},
      {"[Desktop Entry]\nExec=anything at all\n", true},  // the content is not examined
      {"[Desktop Entry]\nExec=\"/opt/Zavo/bin/zavo\" --autostart\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\nExec=x\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action Other]\nHidden=true\n", true},  // another group
      {"", true},
      // GNOME's startup-applications switch.
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = 0\r\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Other]\nX-GNOME-Autostart-enabled=false\n", true},
      // Booleans as the desktop's key-file reader takes them.
      {"[Desktop Entry]\nExec=x\nHidden=1\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=true  \n", false},
      {"[Desktop Entry]\nExec=x\nHidden=yes\n", true},  // not a boolean: no switch
      {"# kept by hand\n\n[Desktop Entry]\n# off for now\nHidden=true\n", false},
      // Not a key file: the desktop does not run it, so it is not on.
      {"[Desktop Entry]\nExec=x\nnot a key\n", false},
      {"Exec=x\n[Desktop Entry]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry : "(none)");
    fs::remove_all(autostart);
    if (c.entry) test::write_file(login.entry_path(), c.entry);
    EXPECT_EQ(login.enabled(), c.on);
  }
  fs::remove_all(autostart);
  fs::create_directories(login.entry_path());  // a folder where the entry should be
  EXPECT_FALSE(login.enabled());
}

TEST_F(LaunchAtLoginTest, SwitchingOnWritesAnEntryThatRunsTheProgramWithAutostart) {
  ASSERT_TRUE(login.set(true));
  EXPECT_EQ(login.entry_path(), autostart / "io.zavo.app.desktop");
  const std::string text = test::read_file(login.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Zavo\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n"), std::string::npos) << text;
  EXPECT_TRUE(login.enabled());
}

TEST_F(LaunchAtLoginTest, SwitchingOnRemovesTheUsersOffMark) {
  test::write_file(login.entry_path(), "[Desktop Entry]\nExec=\"/opt/Zavo/bin/zavo\" --autostart\nHidden=true\n");
  ASSERT_FALSE(login.enabled());
  ASSERT_TRUE(login.set(true));
  EXPECT_TRUE(login.enabled());
  EXPECT_EQ(test::read_file(login.entry_path()).find("Hidden"), std::string::npos);
}

TEST_F(LaunchAtLoginTest, SwitchingOnClearsGnomesOffSwitch) {
  test::write_file(login.entry_path(),
                   "[Desktop Entry]\n# switched off in the settings\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n"
                   "X-GNOME-Autostart-enabled=false\n");
  ASSERT_FALSE(login.enabled());
  EXPECT_EQ(login.refresh(), std::nullopt);  // pointing it at the program keeps it off
  ASSERT_FALSE(login.enabled());
  ASSERT_TRUE(login.set(true));
  EXPECT_TRUE(login.enabled());
  EXPECT_EQ(test::read_file(login.entry_path()).find("X-GNOME-Autostart-enabled"), std::string::npos);
}

// Switching on an entry the user has edited points it at the program and
// takes its off switches away; the rest of it stays as the user left it.
TEST_F(LaunchAtLoginTest, SwitchingOnKeepsWhatTheUserPutInTheEntry) {
  test::write_file(login.entry_path(),
                   "# my own start-up entry\n[Desktop Entry]\nType=Application\nName=My Zavo\nName[de]=Mein Zavo\n"
                   "# switched off for now\nExec=\"/old/zavo\" --autostart --minimized\nHidden=true\n"
                   "X-GNOME-Autostart-Delay=10\nX-GNOME-Autostart-enabled=false\n");
  ASSERT_TRUE(login.set(true));
  EXPECT_TRUE(login.enabled());
  // (GLib writes the comment above the first group with a blank line after it.)
  EXPECT_EQ(test::read_file(login.entry_path()),
            "# my own start-up entry\n\n[Desktop Entry]\nType=Application\nName=My Zavo\nName[de]=Mein Zavo\n"
            "# switched off for now\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n"
            "X-GNOME-Autostart-Delay=10\n"
            "Comment=Start Zavo in the tray when you log in\nIcon=io.zavo.app\nTerminal=false\nStartupNotify=false\n");
}

// An entry the desktop would not run as ours is replaced by a new one.
TEST_F(LaunchAtLoginTest, SwitchingOnReplacesWhatIsNoEntry) {
  const std::string fresh = autostart_entry(kProgram);
  for (const char* before : {"", "[Desktop Entry]\nExec=x\nnot a key\nHidden=true\n", "Exec=x\n[Desktop Entry]\n",
                             "[Other]\nA=b\n[Desktop Entry]\nHidden=true\n"}) {
    SCOPED_TRACE(before);
    test::write_file(login.entry_path(), before);
    ASSERT_TRUE(login.set(true));
    EXPECT_EQ(test::read_file(login.entry_path()), fresh);
    EXPECT_TRUE(login.enabled());
  }
  EXPECT_EQ(fresh,
            "[Desktop Entry]\nType=Application\nName=Zavo\nComment=Start Zavo in the tray when you log in\n"
            "Exec=\"/opt/Zavo/bin/zavo\" --autostart\nIcon=io.zavo.app\nTerminal=false\nStartupNotify=false\n");
}

TEST_F(LaunchAtLoginTest, SwitchingOffDeletesTheEntryAndIsFineWithoutOne) {
  ASSERT_TRUE(login.set(true));
  ASSERT_TRUE(login.set(false));
  EXPECT_FALSE(fs::exists(login.entry_path()));
  EXPECT_FALSE(login.enabled());
  EXPECT_TRUE(login.set(false));  // nothing to delete
  // A disabled entry is deleted too.
  test::write_file(login.entry_path(), "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(login.set(false));
  EXPECT_FALSE(fs::exists(login.entry_path()));
}

TEST_F(LaunchAtLoginTest, FailuresSayWhatCouldNotBeChanged) {
  // A file where the autostart folder should be: the entry cannot be written.
  test::write_file(autostart, "not a folder");
  auto on = login.set(true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind(), CoreError::Kind::Invalid);
  EXPECT_TRUE(on.error().fmt().starts_with("Could not change the autostart entry (")) << on.error().fmt();
  EXPECT_TRUE(on.error().fmt().ends_with(").")) << on.error().fmt();
  fs::remove(autostart);
  // A non-empty folder where the entry is: it cannot be deleted.
  fs::create_directories(login.entry_path() / "inside");
  auto off = login.set(false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().fmt().starts_with("Could not change the autostart entry (")) << off.error().fmt();
  // The running program cannot be found: nothing is written.
  fs::remove_all(autostart);
  LaunchAtLogin lost(autostart, Result<fs::path>(fail(CoreError::invalid("no program"))));
  auto r = lost.set(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "no program");
  EXPECT_FALSE(fs::exists(lost.entry_path()));
  EXPECT_EQ(lost.refresh(), std::nullopt);
}

// At start an existing entry is pointed at the running program; nothing else changes.
TEST_F(LaunchAtLoginTest, RefreshPointsAnExistingEntryAtTheRunningProgram) {
  struct Case {
    const char* before;  // nullptr: no entry
    const char* after;   // nullptr: unchanged (or still absent)
    const char* log;     // nullptr: nothing logged
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr},
      {"[Desktop Entry]\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n", nullptr, nullptr},
      {"[Desktop Entry]\nName=Zavo\nExec=\"/home/me/old/zavo\" --autostart\nHidden=true\n",
       "[Desktop Entry]\nName=Zavo\nExec=\"/opt/Zavo/bin/zavo\" --autostart\nHidden=true\n",
       "startup entry pointed at \"/home/me/old/zavo\" --autostart; now \"/opt/Zavo/bin/zavo\" --autostart"},
      // Paths are compared exactly: a change of case is another program.
      {"[Desktop Entry]\nExec=\"/opt/zavo/bin/zavo\" --autostart\n",
       "[Desktop Entry]\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n",
       "startup entry pointed at \"/opt/zavo/bin/zavo\" --autostart; now \"/opt/Zavo/bin/zavo\" --autostart"},
      {"[Desktop Entry]\nType=Application\n", "[Desktop Entry]\nType=Application\nExec=\"/opt/Zavo/bin/zavo\" --autostart\n",
       "startup entry pointed at ; now \"/opt/Zavo/bin/zavo\" --autostart"},
      // A user's entry keeps its comments, blank lines, translations and
      // other groups; CRLF lines come back as LF.
      {"# mine\n\n[Desktop Entry]\r\n# where it was\r\nExec=\"/old/zavo\" --autostart\r\nName[de]=Zavo (de)\r\n"
       "X-Mine=1\r\n\r\n[Desktop Action Other]\r\nExec=other\r\n",
       "# mine\n\n[Desktop Entry]\n# where it was\nExec=\"/opt/Zavo/bin/zavo\" --autostart\nName[de]=Zavo (de)\n"
       "X-Mine=1\n\n[Desktop Action Other]\nExec=other\n",
       "startup entry pointed at \"/old/zavo\" --autostart; now \"/opt/Zavo/bin/zavo\" --autostart"},
      // Nothing the desktop would read as an entry is changed.
      {"", nullptr, nullptr},
      {"[Other]\nExec=\"/old/zavo\" --autostart\n", nullptr, nullptr},
      {"[Desktop Entry]\nExec=\"/old/zavo\" --autostart\nnot a key\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    fs::remove_all(autostart);
    if (c.before) test::write_file(login.entry_path(), c.before);
    const auto log = login.refresh();
    EXPECT_EQ(log, c.log ? std::optional<std::string>(c.log) : std::nullopt);
    if (!c.before) {
      EXPECT_FALSE(fs::exists(login.entry_path()));  // never created here
    } else {
      EXPECT_EQ(test::read_file(login.entry_path()), c.after ? c.after : c.before);
    }
  }
}

TEST(AutostartExec, QuotesAndEscapesThePath) {
  EXPECT_EQ(autostart_exec("/usr/bin/zavo"), "\"/usr/bin/zavo\" --autostart");
  EXPECT_EQ(autostart_exec("/home/a b/zavo"), "\"/home/a b/zavo\" --autostart");
  EXPECT_EQ(autostart_exec("/x/$HOME`id`\"q\"/zavo"), "\"/x/\\\\$HOME\\\\`id\\\\`\\\\\"q\\\\\"/zavo\" --autostart");
  EXPECT_EQ(autostart_exec("/x/back\\slash/100%/zavo"), "\"/x/back\\\\\\\\slash/100%%/zavo\" --autostart");
  EXPECT_EQ(autostart_exec("/x/new\nline"), "\"/x/new\\nline\" --autostart");
}

// The desktop's own reader of start-up entries (GIO) starts the program the
// entry was written for, with "--autostart" as its one argument: each program
// here is a script that writes the arguments it was started with.
TEST_F(LaunchAtLoginTest, TheDesktopStartsTheProgramTheEntryNames) {
  const fs::path started = dir / "started";
  for (const char* folder : {"bin", "a b", "$HOME`id`\"q\"", "back\\slash", "new\nline", "tab\there", "Zavö"}) {
    const fs::path program = dir / "programs" / folder / "zavo";
    SCOPED_TRACE(program.string());
    test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" >'" + started.string() + ".tmp' && mv '" +
                                  started.string() + ".tmp' '" + started.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::remove_all(autostart);
    fs::remove(started);
    LaunchAtLogin entry(autostart, Result<fs::path>(program));
    ASSERT_TRUE(entry.set(true));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.entry_path().c_str());
    ASSERT_NE(info, nullptr) << test::read_file(entry.entry_path());
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << error->message;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)));
    EXPECT_EQ(test::read_file(started), program.string() + '\0' + "--autostart" + '\0');
  }
}

TEST(LaunchedAtLogin, OnlyTheWholeCaseSensitiveFlagCounts) {
  EXPECT_FALSE(launched_at_login({}));
  EXPECT_TRUE(launched_at_login({"--autostart"}));
  EXPECT_TRUE(launched_at_login({"--other", "--autostart"}));
  EXPECT_TRUE(launched_at_login({"--autostart", "--other"}));
  EXPECT_FALSE(launched_at_login({"--AUTOSTART"}));
  EXPECT_FALSE(launched_at_login({"--autostart=1"}));
}

TEST(AutostartDir, FollowsXdgConfigHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(autostart_dir_from_environment(), fs::path("/tmp/cfg/autostart"));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(autostart_dir_from_environment(), fs::path(std::getenv("HOME")) / ".config/autostart");
  if (old_xdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  auto exe = running_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "login_unit_tests");
}

}  // namespace
}  // namespace zavo::desktop
