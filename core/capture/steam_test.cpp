/*
 * Checks Steam detection against small file trees built in a temporary folder, so no real Steam
 * install is needed. The line parser is tested on bare strings. The tests on SteamTree write
 * registry, library and manifest files into an install folder and read them back through the link
 * below the temporary home. That makes the difference between a path through the link and its
 * target visible in the expected values.
 */
#include "core/capture/steam.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using Pair = std::optional<std::pair<std::string, std::string>>;

TEST(SteamPath, FolderOrLinkToFolderCountsAndAnythingElseDoesNot) {
  test::TempDir dir;
  const fs::path home = dir.path();
  EXPECT_EQ(steam_path_in(home), std::nullopt);  // no ~/.steam
  EXPECT_EQ(steam_path_in(""), std::nullopt);

  fs::create_directories(home / ".steam");
  test::write_file(home / ".steam" / "steam", "not a folder");
  EXPECT_EQ(steam_path_in(home), std::nullopt);

  // The plain file has to go first, because a link cannot be created under a name that is taken.
  fs::remove(home / ".steam" / "steam");
  fs::create_directories(home / "Steam-install");
  fs::create_directory_symlink(home / "Steam-install", home / ".steam" / "steam");
  // The answer is the link's own path, not the folder it points to.
  EXPECT_EQ(steam_path_in(home), home / ".steam" / "steam");

  fs::remove_all(home / "Steam-install");  // a dangling link: Steam was removed
  EXPECT_EQ(steam_path_in(home), std::nullopt);
}

TEST(VdfLinePair, YieldsAPairOnlyForExactlyTwoQuotedStrings) {
  // Two layers of escaping apply: four backslashes in the source are two in the line and one in
  // the parsed value.
  const std::pair<std::string_view, Pair> cases[] = {
      {"\t\"path\"\t\t\"/mnt/games/SteamLibrary\"", Pair{{"path", "/mnt/games/SteamLibrary"}}},
      {"\"path\" \"D:\\\\SteamLibrary\"", Pair{{"path", "D:\\SteamLibrary"}}},  // a doubled backslash is one
      {"\"name\" \"Say \\\"hi\\\"\"", Pair{{"name", "Say \"hi\""}}},           // an escaped quote does not end it
      {"\"name\"\t\"Game\"\r", Pair{{"name", "Game"}}},                       // "\r" outside quotes is skipped
      {"junk\"a\"junk\"b\"junk", Pair{{"a", "b"}}},
      {"\"key\" \"runs to the end", Pair{{"key", "runs to the end"}}},
      {"\"key\" \"ends in a backslash\\", Pair{{"key", "ends in a backslash"}}},
      {"\"\" \"\"", Pair{{"", ""}}},
      {"\"0\"", std::nullopt},  // a section name
      {"{", std::nullopt},
      {"", std::nullopt},
      {"\"name\" \"One\" \"Two\"", std::nullopt},  // three strings
  };
  for (const auto& [line, pair] : cases) EXPECT_EQ(vdf_line_pair(line), pair) << line;
}

// A Steam tree below a temporary home: ~/.steam/steam links to the install
// folder, as Steam for Linux makes it.
class SteamTree : public ::testing::Test {
 protected:
  // The members below are already initialised when this body runs, so home and install can be used
  // here.
  SteamTree() {
    fs::create_directories(home / ".steam");
    fs::create_directories(install / "steamapps");
    fs::create_directory_symlink(install, home / ".steam" / "steam");
  }
  // Deliberately the path through the link; results built from it keep that spelling and differ as
  // text from those built on install.
  fs::path steam() const { return home / ".steam" / "steam"; }
  // The body is inserted as it stands, so each of its lines must bring its own newline or the
  // closing brace would land on the last one.
  void manifest(const fs::path& library, std::uint32_t id, const std::string& body) {
    test::write_file(library / "steamapps" / ("appmanifest_" + std::to_string(id) + ".acf"),
                     "\"AppState\"\n{\n" + body + "}\n");
  }

  test::TempDir dir;
  // dir must stay declared before this and the next two members, since they are initialised from
  // it in order of declaration.
  const fs::path home = dir.path() / "home";
  const fs::path install = dir.path() / "Steam-install";
  const fs::path second = dir.path() / "Second Library";
};

TEST_F(SteamTree, RunningAppIdIsADecimalUnsigned32BitNumberAndZeroIsNone) {
  EXPECT_EQ(running_steam_app_in(home), std::nullopt);  // no registry.vdf
  // 4294967295 is the largest value that fits 32 bits, and one more gives none. Signs and trailing
  // spaces are refused rather than skipped. In the last case the key line itself is good, but the
  // stray byte after it discards the file.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"\t\t\t\t\t\"RunningAppID\"\t\t\"570\"\n", 570u},
      {"\"runningappid\" \"4294967295\"\n", 4294967295u},  // keys ignore ASCII case
      {"\"RunningAppID\"\t\t\"0\"\n", std::nullopt},
      {"\"RunningAppID\" \"4294967296\"\n", std::nullopt},
      {"\"RunningAppID\" \"-1\"\n", std::nullopt},
      {"\"RunningAppID\" \"+5\"\n", std::nullopt},
      {"\"RunningAppID\" \"5 \"\n", std::nullopt},
      {"\"RunningAppID\" \"\"\n", std::nullopt},
      {"\"SourceModInstallPath\" \"/x\"\n", std::nullopt},
      {"\"RunningAppID\" \"440\"\n\"RunningAppID\" \"570\"\n", 440u},  // the first line decides
      {std::string("\"RunningAppID\" \"570\"\n\xff\n"), std::nullopt},  // not UTF-8: missing
  };
  for (const auto& [text, id] : cases) {
    // Each case replaces the file, and its text sits two sections deep, so a match also shows that
    // nesting does not matter.
    test::write_file(home / ".steam" / "registry.vdf",
                     "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n" + text + "\t}\n}\n");
    EXPECT_EQ(running_steam_app_in(home), id) << text;
  }
}

TEST_F(SteamTree, LibrariesComeFromTheSteamFolderAndEveryPathLine) {
  EXPECT_EQ(steam_library_folders(steam()), std::vector<fs::path>{steam()});  // no libraryfolders.vdf
  // The file has a "path" line in each of two sections, one of them in capitals, and a third
  // outside both; the "label" line must add nothing.
  test::write_file(install / "steamapps" / "libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + install.string() +
                       "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"PATH\"\t\t\"" + second.string() +
                       "\"\n\t\t\"label\"\t\t\"\"\n\t}\n\t\"path\" \" untrimmed \"\n}\n");
  // steam() and install are one folder on disk, yet both are listed, because entries are not
  // compared or merged.
  EXPECT_EQ(steam_library_folders(steam()), (std::vector<fs::path>{steam(), install, second, " untrimmed "}));
}

TEST_F(SteamTree, ManifestsNamesAndInstallFolders) {
  fs::create_directories(second / "steamapps");
  // Only the second library is listed, so the manifests in install are found because the Steam
  // folder itself is always searched first.
  test::write_file(install / "steamapps" / "libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + second.string() + "\"\n\t}\n}\n");
  manifest(install, 10, "\t\"appid\"\t\t\"10\"\n\t\"name\"\t\t\"  First Game \"\n\t\"installdir\"\t\t\"First\"\n");
  manifest(second, 20, "\t\"name\"\t\t\"Second Game\"\n\t\"installdir\"\t\t\"Second\"\n");  // only in the second
  manifest(install, 30, "\t\"name\"\t\t\"\"\n\t\"installdir\"\t\t\"..\"\n");
  manifest(install, 40, "\t\"name\" \"Three\" \"Strings\"\n\t\"installdir\"\t\t\"a/b\"\n");
  manifest(install, 50, "\t\"installdir\"\t\t\" . \"\n");
  // The file holds two backslashes here, which parse to one; that single backslash is what gets
  // the folder name refused.
  manifest(install, 60, "\t\"NAME\" \"Late\"\n\t\"name\" \"Later\"\n\t\"installdir\" \"back\\\\slash\"\n");

  struct Case {
    std::uint32_t id;
    std::optional<std::string> name;
    std::optional<fs::path> dir;
  };
  // Expected folders start with the library as it was searched: through the link for apps in the
  // Steam folder, directly for app 20 in the second library.
  const Case cases[] = {
      {10, "First Game", steam() / "steamapps" / "common" / "First"},
      {20, "Second Game", second / "steamapps" / "common" / "Second"},
      {30, std::nullopt, std::nullopt},  // an empty name; ".." would leave "common"
      {40, std::nullopt, std::nullopt},  // three strings are no name line; a path is no folder name
      {50, std::nullopt, std::nullopt},  // "." would be "common" itself
      {60, "Late", std::nullopt},        // the first name line decides; a backslash is refused too
      {70, std::nullopt, std::nullopt},  // no manifest anywhere
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steam_app_name(steam(), c.id), c.name) << c.id;
    EXPECT_EQ(steam_install_dir(steam(), c.id), c.dir) << c.id;
  }
  std::optional<AppManifest> found = find_app_manifest(steam(), 20);
  // Must stop the test on failure, since the next line reads through the optional.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->library, second);
}

TEST_F(SteamTree, AProgramLiesInsideAFolderByExactPrefixThroughTheSteamLink) {
  // Programs' paths come resolved (/proc/<pid>/exe); the folder through the link.
  const fs::path game = steam() / "steamapps" / "common" / "Foo";
  // The same folder without the link. The cases hold only if the temporary folder's own path has
  // no links in it, because the folder side is resolved before comparing.
  const fs::path real = install / "steamapps" / "common" / "Foo";
  // Only the folders are made. The program files in the cases need not exist, as the path side is
  // compared as text.
  fs::create_directories(real / "bin");
  struct Case {
    fs::path path;
    fs::path folder;
    bool inside;
  };
  // FooBar and foo guard against a bare prefix match and against ignoring letter case. "/" loses
  // its only slash, becomes empty and so holds nothing, just like the empty folder.
  const Case cases[] = {
      {real / "bin" / "foo", game, true},
      {real / "foo", fs::path(game.string() + "/"), true},  // a trailing slash changes nothing
      {real / "foo", fs::path(game.string() + "//"), true},
      {real / "foo", real, true},
      {install / "steamapps" / "common" / "FooBar" / "foo", game, false},
      {install / "steamapps" / "common" / "foo" / "foo", game, false},  // letter case counts
      {real, game, false},                                              // the folder itself
      {real / "foo", "", false},
      {"/usr/bin/foo", "/", false},
      {"C:\\Games\\Foo\\foo.exe", "C:\\Games\\Foo", false},  // "\" is no separator here
  };
  for (const Case& c : cases) EXPECT_EQ(path_is_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace zavo
