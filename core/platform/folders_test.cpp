/*
 * Checks the folder functions against chosen environment values, sample user-dirs.dirs text, files
 * in a temporary folder and the running test binary. Tests that depend on the environment put a
 * ScopedEnv in the narrowest scope, so its destructor restores the old values before the next
 * case. Where HOME is missing, the expected paths are built from password_home, a separate lookup
 * of the same entry that the code under test falls back to. The variables belong to the whole
 * process, so these tests cannot run side by side on threads of one process.
 */
#include "core/platform/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zavo::platform;
using zavo::test::TempDir;
using zavo::test::write_file;

namespace {

// Sets (or, with nullopt, unsets) environment variables for one test and puts
// the previous values back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before `set` changes it, since the pointer from getenv may not
      // outlive the change. nullopt records "was not set", which the destructor must tell apart
      // from an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The home folder of this user's password database entry, as the system's
// own lookup gives it.
std::string password_home() {
  // getpwuid returns storage that a later call may overwrite; returning a std::string copies the
  // folder out at once. A missing entry gives "", which is not absolute.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(Folders, DataFoldersFollowXdgVariables) {
  const std::string entry = password_home();
  // Stops here when there is no usable entry, because the rows below put `entry` in front of their
  // expected paths and would then compare against meaningless ones.
  ASSERT_TRUE(fs::path(entry).is_absolute()) << "this user's password entry names no home folder: " << entry;
  struct Case {
    std::optional<std::string> home, config, data;
    std::string roaming, local;
  };
  // The columns are HOME, XDG_CONFIG_HOME and XDG_DATA_HOME, then the expected roaming and local
  // folders. The mixed rows show that each XDG variable replaces only its own folder: with just
  // "/cfg" set, the local folder still comes from the home folder.
  const std::vector<Case> cases = {
      {"/home/ann", std::nullopt, std::nullopt, "/home/ann/.config/io.zavo.app",
       "/home/ann/.local/share/io.zavo.app"},
      {"/home/ann", "/cfg", "/data", "/cfg/io.zavo.app", "/data/io.zavo.app"},
      // Empty or relative values count as unset.
      {"/home/ann", "", "relative/data", "/home/ann/.config/io.zavo.app",
       "/home/ann/.local/share/io.zavo.app"},
      // HOME unset or empty: the home folder of the password entry.
      {std::nullopt, std::nullopt, std::nullopt, entry + "/.config/io.zavo.app", entry + "/.local/share/io.zavo.app"},
      {"", std::nullopt, std::nullopt, entry + "/.config/io.zavo.app", entry + "/.local/share/io.zavo.app"},
      {std::nullopt, "/cfg", std::nullopt, "/cfg/io.zavo.app", entry + "/.local/share/io.zavo.app"},
      {"", std::nullopt, "/data", entry + "/.config/io.zavo.app", "/data/io.zavo.app"},
  };
  for (const auto& c : cases) {
    // Made anew in each pass, so every row starts from the restored environment and not from the
    // row before.
    ScopedEnv env({{"HOME", c.home}, {"XDG_CONFIG_HOME", c.config}, {"XDG_DATA_HOME", c.data}});
    EXPECT_EQ(roaming_dir(), fs::path(c.roaming)) << c.roaming;
    EXPECT_EQ(local_dir(), fs::path(c.local)) << c.local;
  }
}

// parse_user_dir takes the text and the home folder as arguments, so this test needs neither files
// nor environment changes.
TEST(Folders, ParsesUserDirsFile) {
  const fs::path home = "/home/ann";
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The rejected rows each fail at a different check. `XDG_VIDEOS_DIRS` does begin with the key,
  // but an "S" follows where "=" must come, and `$HOMEVideos` has no slash after the variable
  // name.
  const std::vector<Case> cases = {
      {"XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/home/ann/Videos"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Vidéos\"", "/home/ann/Vidéos"},
      {"XDG_VIDEOS_DIR=\"/media/films/\"\n", "/media/films"},
      {"  XDG_VIDEOS_DIR = \"$HOME/My Videos\"  \r\n", "/home/ann/My Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/ann"},  // disabled folder: the home folder
      {"XDG_VIDEOS_DIR=\"$HOME\"\n", "/home/ann"},
      {"XDG_VIDEOS_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", "/home/ann/a \"b\" $c"},  // shell escapes
      {"XDG_VIDEOS_DIR=\"$HOME/one\"\nXDG_VIDEOS_DIR=\"$HOME/two\"\n", "/home/ann/two"},  // last wins
      {"XDG_VIDEOS_DIR=\"Videos\"\n", std::nullopt},  // relative: not allowed
      {"XDG_VIDEOS_DIR=\"$HOMEVideos\"\n", std::nullopt},
      {"XDG_VIDEOS_DIR=$HOME/Videos\n", std::nullopt},  // unquoted
      {"# XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", std::nullopt},
      {"XDG_VIDEOS_DIRS=\"$HOME/Videos\"\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_user_dir(c.text, "VIDEOS", home);
    EXPECT_EQ(got, c.expected ? std::optional<fs::path>(*c.expected) : std::nullopt) << c.text;
  }
}

TEST(Folders, VideosFolderFromUserDirsElseHome) {
  TempDir dir;
  const std::string home = dir.path().string();
  const fs::path config = dir / "config";
  // The folder exists but is still empty, so the first block below reaches the fallback to the
  // home folder.
  fs::create_directory(config);
  {
    // No user-dirs.dirs: the home folder.
    ScopedEnv env({{"HOME", home}, {"XDG_CONFIG_HOME", config.string()}});
    EXPECT_EQ(videos_dir(), dir.path());
  }
  write_file(config / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  {
    ScopedEnv env({{"HOME", home}, {"XDG_CONFIG_HOME", config.string()}});
    // "Filme" is never created: videos_dir returns the configured path without checking that it
    // exists.
    EXPECT_EQ(videos_dir(), dir.path() / "Filme");
  }
  {
    // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
    fs::create_directory(dir / ".config");
    // This file names another folder than the one in `config`, so the result shows which of the
    // two was read.
    write_file(dir / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos\"\n");
    ScopedEnv env({{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}});
    EXPECT_EQ(videos_dir(), fs::path("/srv/videos"));
  }
  const fs::path entry = password_home();
  {
    // HOME unset: "$HOME/..." is resolved in the password entry's home folder.
    ScopedEnv env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", config.string()}});
    // The file is still found through XDG_CONFIG_HOME, so the password entry decides only what
    // `$HOME` inside it stands for.
    EXPECT_EQ(videos_dir(), entry / "Filme");
  }
  {
    // HOME empty and no user-dirs.dirs: the password entry's home folder.
    const fs::path empty_config = dir / "empty-config";
    fs::create_directory(empty_config);
    // XDG_CONFIG_HOME must point at an empty folder here. Left unset, it would lead to .config in
    // the user's real home folder, and a user-dirs.dirs there could change the result.
    ScopedEnv env({{"HOME", ""}, {"XDG_CONFIG_HOME", empty_config.string()}});
    EXPECT_EQ(videos_dir(), entry);
    EXPECT_EQ(home_dir(), entry);
  }
}

TEST(Folders, ExecutableDirHoldsThisTestProgram) {
  const auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_absolute());
  // The name must match the file name of the built test program; renaming the program means
  // changing it here too.
  EXPECT_TRUE(fs::exists(*dir / "core_platform_unit_tests"));
}

}  // namespace
