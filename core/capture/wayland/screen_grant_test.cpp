/*
 * Checks the grant file on a real temporary folder: what is written, with which mode, when it is
 * removed and which contents are refused. Further tests cover the choice of the token and, from
 * portal_paths.hpp, the object paths made for requests and sessions.
 */
#include "core/capture/wayland/screen_grant.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/capture/wayland/portal_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::wayland {
namespace {

namespace fs = std::filesystem;

TEST(ScreenGrant, IsWrittenForTheUserAloneAndReadBack) {
  test::TempDir dir;
  // The test does not create the folder "local": storing has to work without it.
  const fs::path file = dir.path() / "local" / std::string(kGrantFileName);
  const ScreenGrant grant{"7f6a2b1c-0d1e-4f5a-9b8c-123456789abc", {"x11:Meta-0", "x11:Meta-1"}};
  ASSERT_TRUE(store_grant(file, grant));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_grant(file), grant);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"restore_token\": \"7f6a2b1c-0d1e-4f5a-9b8c-123456789abc\""), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(ScreenGrant, AnAnswerWithoutATokenRemovesTheGrant) {
  test::TempDir dir;
  const fs::path file = dir.path() / std::string(kGrantFileName);
  ASSERT_TRUE(store_grant(file, ScreenGrant{"t", {"x11:A"}}));
  ASSERT_TRUE(store_grant(file, std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(store_grant(file, std::nullopt));  // nothing there: nothing to do
}

TEST(ScreenGrant, AnUnusableFileIsNoGrant) {
  test::TempDir dir;
  const fs::path file = dir.path() / std::string(kGrantFileName);
  EXPECT_EQ(read_grant(file), std::nullopt);
  // The bodies fail at different checks: the first two do not parse, "[]" is no object, and the
  // rest have a token that is missing, a number or empty.
  const char* bodies[] = {"", "not json", "[]", "{\"displays\": [\"x11:A\"]}", "{\"restore_token\": 5}",
                          "{\"restore_token\": \"\"}"};
  for (const char* body : bodies) {
    // The temporary stream closes at the end of the statement, so the body is on disk before it is
    // read; opening it again truncates the previous one.
    std::ofstream(file) << body;
    EXPECT_EQ(read_grant(file), std::nullopt) << body;
  }
  // An id that is not a string is skipped and does not cost the grant its token or its other
  // displays.
  std::ofstream(file) << R"({"restore_token": "tok", "displays": ["x11:A", 3, "x11:B"]})";
  EXPECT_EQ(read_grant(file), (ScreenGrant{"tok", {"x11:A", "x11:B"}}));
  fs::remove(file);
  // A directory under the file's name must read as no grant too.
  fs::create_directory(file);
  EXPECT_EQ(read_grant(file), std::nullopt);
}

TEST(ScreenGrant, TheTokenGoesOnlyWithDisplaysItGranted) {
  const ScreenGrant grant{"tok", {"x11:A", "x11:B"}};
  struct Case {
    std::vector<std::string> chosen;
    std::optional<std::string> expected;
  };
  // A subset or another order of the granted displays keeps the token; a single display not
  // granted loses it, even beside a granted one.
  const Case cases[] = {
      {{"x11:A"}, "tok"},
      {{"x11:B", "x11:A"}, "tok"},
      {{"x11:A", "x11:C"}, std::nullopt},
      {{"x11:C"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(token_for(grant, c.chosen), c.expected) << c.chosen.size();
  EXPECT_EQ(token_for(std::nullopt, {"x11:A"}), std::nullopt);
}

// A unique name loses its leading colon and its dots become underscores, so ":1.42" gives "1_42":
// D-Bus allows only letters, digits and underscores in a path element. The token becomes an
// element as well, hence the check of its characters below.
TEST(PortalPaths, TheRequestPathIsMadeFromTheUniqueNameAndTheToken) {
  EXPECT_EQ(request_path(":1.42", "zavo7_3"), "/org/freedesktop/portal/desktop/request/1_42/zavo7_3");
  EXPECT_EQ(session_path(":1.2045", "s1"), "/org/freedesktop/portal/desktop/session/1_2045/s1");
  EXPECT_EQ(sender_part(":1.2.3"), "1_2_3");
  const std::string a = next_token();
  const std::string b = next_token();
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_') << a;
}

}  // namespace
}  // namespace zavo::wayland
