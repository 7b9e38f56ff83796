/*
 * Exercises AssetScope and path_is_within on a real temporary directory tree with files,
 * neighbouring folders and symbolic links. The fixture builds the tree and allows one folder
 * before each of its tests, which then look paths up and compare verdicts, or allow further
 * folders and check how the list changes. The last test needs no files, as it compares plain path
 * strings.
 */
#include "core/platform/asset_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zavo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using V = AssetScope::Verdict;

// Members are initialised in the order they are declared, so tmp has to come before dir, which
// reads its path.
class AssetScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "videos" / "clips");
    fs::create_directories(dir / "videos-old");
    fs::create_directories(dir / "private");
    write_file(dir / "videos" / "clips" / "a.mp4", "clip");
    write_file(dir / "videos-old" / "b.mp4", "old");
    write_file(dir / "private" / "secret.txt", "secret");
    // Three links, one for each way a link can lead: to a single file outside the allowed folder,
    // to a whole folder outside it, and to a file inside it.
    fs::create_symlink(dir / "private" / "secret.txt", dir / "videos" / "leak.txt");
    fs::create_symlink(dir / "private", dir / "videos" / "private-link");
    fs::create_symlink(dir / "videos" / "clips" / "a.mp4", dir / "videos" / "inside.mp4");
    ASSERT_TRUE(scope.allow(dir / "videos"));
  }
  TempDir tmp;
  // Made canonical here because lookup and folders report canonical paths; if the temporary
  // directory were itself reached through a link, the equality checks below would fail.
  fs::path dir = fs::canonical(tmp.path());
  AssetScope scope;
};

// Each row pairs a request with its verdict, and the path is printed on failure to tell the rows
// apart.
TEST_F(AssetScopeTest, ServesOnlyRegularFilesWhoseRealPathIsInsideAnAllowedFolder) {
  struct Case {
    std::string path;
    V verdict;
  };
  const std::string d = dir.string();
  const Case cases[] = {
      {d + "/videos/clips/a.mp4", V::Allowed},
      {d + "/videos/inside.mp4", V::Allowed},               // a link that stays inside
      {d + "/videos/clips/../clips/a.mp4", V::Forbidden},   // ".." is never accepted
      {d + "/videos/../private/secret.txt", V::Forbidden},
      {d + "/videos/./clips/a.mp4", V::Forbidden},
      {d + "/videos/leak.txt", V::Forbidden},               // a link out of the folder
      {d + "/videos/private-link/secret.txt", V::Forbidden},
      {d + "/videos-old/b.mp4", V::Forbidden},              // a name that only starts alike
      {d + "/private/secret.txt", V::Forbidden},
      {d + "/videos/clips/missing.mp4", V::Missing},
      {d + "/videos/clips", V::Missing},                     // a folder is not a file
      {d + "/elsewhere/missing.mp4", V::Forbidden},         // nothing outside can be probed
      {"videos/clips/a.mp4", V::Forbidden},                 // relative
  };
  for (const auto& c : cases) {
    auto found = scope.lookup(c.path);
    EXPECT_EQ(found.verdict, c.verdict) << c.path;
    // Both allowed rows expect the same file: "inside.mp4" is a link to "clips/a.mp4", and the
    // lookup reports the link's target, not the requested name.
    if (c.verdict == V::Allowed) {
      EXPECT_EQ(found.file, dir / "videos/clips/a.mp4") << c.path;
    }
  }
}

TEST_F(AssetScopeTest, AllowingTwiceIsHarmlessAndOnlyFoldersCanBeAllowed) {
  ASSERT_TRUE(scope.allow(dir / "videos"));
  // The trailing slash is another spelling of a folder already allowed, so the count below has to
  // stay at 1.
  ASSERT_TRUE(scope.allow(dir / "videos/"));
  EXPECT_EQ(scope.folders().size(), 1u);
  EXPECT_FALSE(scope.allow(dir / "videos/clips/a.mp4"));   // a file
  EXPECT_FALSE(scope.allow(dir / "does-not-exist"));
  EXPECT_FALSE(scope.allow("relative/folder"));
  // Counted again after the three refusals, since a refused folder must not leave an entry behind.
  EXPECT_EQ(scope.folders().size(), 1u);
  EXPECT_EQ(scope.lookup(dir / "private/secret.txt").verdict, V::Forbidden);
}

TEST_F(AssetScopeTest, AFolderOfASlotTakesThePlaceOfTheSlotsFormerOne) {
  fs::create_directories(dir / "library-a");
  fs::create_directories(dir / "library-b");
  write_file(dir / "library-a" / "a.mp4", "a");
  write_file(dir / "library-b" / "b.mp4", "b");
  ASSERT_TRUE(scope.allow(dir / "library-a", "library"));
  EXPECT_EQ(scope.lookup(dir / "library-a" / "a.mp4").verdict, V::Allowed);

  ASSERT_TRUE(scope.allow(dir / "library-b", "library"));
  EXPECT_EQ(scope.lookup(dir / "library-a" / "a.mp4").verdict, V::Forbidden);
  EXPECT_EQ(scope.lookup(dir / "library-b" / "b.mp4").verdict, V::Allowed);
  // Folders allowed without a slot stay.
  EXPECT_EQ(scope.lookup(dir / "videos" / "clips" / "a.mp4").verdict, V::Allowed);

  // A refused folder leaves the slot's folder in place.
  EXPECT_FALSE(scope.allow(dir / "missing", "library"));
  EXPECT_EQ(scope.lookup(dir / "library-b" / "b.mp4").verdict, V::Allowed);

  // The slot's folder that is also a program folder stays allowed as one.
  ASSERT_TRUE(scope.allow(dir / "videos", "library"));
  // Moves the slot off "videos" again. The fixture allowed that folder without a slot, and this
  // claim must outlive the one the slot gives up.
  ASSERT_TRUE(scope.allow(dir / "library-b", "library"));
  EXPECT_EQ(scope.lookup(dir / "videos" / "clips" / "a.mp4").verdict, V::Allowed);
  // Compares the whole list, so a leftover "library-a", a second "videos" or another order would
  // fail too.
  EXPECT_EQ(scope.folders(), (std::vector<fs::path>{dir / "videos", dir / "library-b"}));
}

TEST(PathIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
  // Iterating "/a/b/" as a filesystem path yields an empty last component, which must not count as
  // a folder name that "/a/b/c" lacks.
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_is_within("/a", "/a/b"));
  EXPECT_TRUE(path_is_within("/anything", "/"));
}

}  // namespace
}  // namespace zavo::platform
