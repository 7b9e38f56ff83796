#include "core/base/byte_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace zavo;

namespace {

struct Case {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648's test vectors, and bytes that differ between the two alphabets.
const std::vector<Case> kCases = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
    {"\xff\xfe\xfd\xfc\xfb", "//79/Ps=", "__79_Ps"},
};

TEST(Base64, EncodesAndDecodesBothForms) {
  for (const auto& c : kCases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, RefusesTextsOutsideTheForm) {
  const std::vector<std::string> bad_standard = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9=v",     // padding inside
      "Z===",
      "Zm=8",
      "Zh==",      // unused bits set
      "Zm9v\n",    // white space
      "-_-_",      // the URL-safe alphabet
      "Zm9",
      "=",
  };
  for (const auto& t : bad_standard) EXPECT_EQ(base64_decode(t), std::nullopt) << t;

  const std::vector<std::string> bad_url = {
      "Zg==",  // padding is not part of this form
      "+/+/",  // the standard alphabet
      "Z",     // one character cannot hold a byte
      "Zh",    // unused bits set
      "Zm9v ",
  };
  for (const auto& t : bad_url) EXPECT_EQ(base64url_decode(t), std::nullopt) << t;
}

}  // namespace

namespace {

TEST(Hex, WritesTwoLowerCaseDigitsAByte) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_encode("Zavo"), "5a61766f");
}

}  // namespace
