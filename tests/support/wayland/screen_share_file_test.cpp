// The program's grant file as the Wayland fixture writes it for an
// unattended start.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {
namespace {

TEST(ScreenShareFile, HoldsTheTokenAndTheDisplaysInAPrivateFileOfAFolderItMakes) {
  TempDir dir;
  // Nothing in the test makes `data` or `io.zavo.app`, so this call passes only if the writer
  // creates both levels itself.
  const auto folder = dir.path() / "data" / "io.zavo.app";
  ASSERT_TRUE(write_screen_share_file(folder, "2f1b5c4e-4a57-4d8e-9f37-0c1d2e3f4a5b", {"x11:XWAYLAND0", "x11:XWAYLAND1"}));
  const auto path = folder / "screen-share.json";
  const auto json = nlohmann::ordered_json::parse(read_file(path));
  EXPECT_EQ(json, nlohmann::ordered_json::parse(
                      R"({"restore_token": "2f1b5c4e-4a57-4d8e-9f37-0c1d2e3f4a5b",
                          "displays": ["x11:XWAYLAND0", "x11:XWAYLAND1"]})"));
  // `ordered_json` keeps keys in file order, so this sees which one was written first. Plain
  // `json` sorts them, and "displays" would lead whatever the file held.
  EXPECT_EQ(json.begin().key(), "restore_token");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Written again, it holds only the new grant.
  ASSERT_TRUE(write_screen_share_file(folder, "b0c1d2e3-f4a5-4b6c-8d7e-9f0a1b2c3d4e", {"x11:XWAYLAND1"}));
  // Whole documents are compared, so a leftover "x11:XWAYLAND0" would fail.
  EXPECT_EQ(nlohmann::json::parse(read_file(path)),
            nlohmann::json::parse(R"({"restore_token": "b0c1d2e3-f4a5-4b6c-8d7e-9f0a1b2c3d4e", "displays": ["x11:XWAYLAND1"]})"));
}

}  // namespace
}  // namespace zavo::test
