#include "core/capture/steam.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

TEST(SteamPath, FolderOrLinkToFolderCountsAndAnythingElseDoesNot) {
  test::TempDir dir;
  const fs::path home = dir.path();
  EXPECT_EQ(steam_path_in(home), std::nullopt);  // no ~/.steam
  EXPECT_EQ(steam_path_in(""), std::nullopt);

  fs::create_directories(home / ".steam");
  test::write_file(home / ".steam" / "steam", "not a folder");
  EXPECT_EQ(steam_path_in(home), std::nullopt);

  fs::remove(home / ".steam" / "steam");
  fs::create_directories(home / "Steam-install");
  fs::create_directory_symlink(home / "Steam-install", home / ".steam" / "steam");
  EXPECT_EQ(steam_path_in(home), home / ".steam" / "steam");

  fs::remove_all(home / "Steam-install");  // a dangling link: Steam was removed
  EXPECT_EQ(steam_path_in(home), std::nullopt);
}

}  // namespace
}  // namespace zavo
