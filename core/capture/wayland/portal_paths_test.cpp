// The portal's object paths, and tokens no other client of the bus can guess.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/capture/wayland/portal_paths.hpp"

namespace zavo::wayland {
namespace {

TEST(PortalPaths, RequestAndSessionPathsNameTheSenderWithoutItsColonAndDots) {
  EXPECT_EQ(request_path(":1.42", "t"), "/org/freedesktop/portal/desktop/request/1_42/t");
  EXPECT_EQ(session_path(":1.42", "s"), "/org/freedesktop/portal/desktop/session/1_42/s");
}

// A request's path is known to the whole bus only once the portal made it:
// a token that followed from the process number and a count would let any
// client subscribe first and answer in the portal's place.
TEST(PortalPaths, TokensAre128RandomBitsNotACount) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = next_token();
    ASSERT_EQ(token.size(), 5u + 32u) << token;
    EXPECT_TRUE(token.starts_with("zavo_")) << token;
    for (char c : token.substr(5)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zavo::wayland
