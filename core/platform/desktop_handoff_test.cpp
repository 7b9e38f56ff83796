/*
 * Pins down the hand-off without a desktop: paths are turned into URIs and compared byte for byte,
 * and launches that fail while the program is being looked up must come back as errors.
 */
#include "core/platform/desktop_handoff.hpp"

#include <gtest/gtest.h>

namespace zavo::platform {
namespace {

TEST(DesktopHandOff, FileUrisArePercentEncodedButForUnreservedCharactersAndSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/Videos/Zavo/clips/a.mp4", "file:///home/u/Videos/Zavo/clips/a.mp4"},
      {"/v/My Clip #1 (8 MB).mp4", "file:///v/My%20Clip%20%231%20%288%20MB%29.mp4"},
      {"/v/a%b?c&d=e+f", "file:///v/a%25b%3Fc%26d%3De%2Bf"},
      {"/v/~x_y-z.MKV", "file:///v/~x_y-z.MKV"},
      {"/v/\xC3\xA9t\xC3\xA9", "file:///v/%C3%A9t%C3%A9"},
      {"/v/\"q\"\\n", "file:///v/%22q%22%5Cn"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(file_uri(path), uri) << path;
}

TEST(DesktopHandOff, AProgramThatCannotBeFoundStartsNothing) {
  auto started = launch_detached("zavo-no-such-program-here", {"https://example.com"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Io);
  // An empty program name must be refused as well, even with an empty argument list.
  EXPECT_FALSE(launch_detached("", {}));
}

}  // namespace
}  // namespace zavo::platform
