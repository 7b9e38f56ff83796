/*
 * Checks ULID encoding against fixed texts, fresh ULIDs against the clock, and the random source
 * by simple statistics. All-zero and all-ones randomness give the lowest and highest text of a
 * millisecond, so the two constants also bound the generated identifiers.
 */
#include "core/base/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

using namespace zavo;

namespace {

constexpr std::array<std::uint8_t, 10> kZeros{};
constexpr std::array<std::uint8_t, 10> kOnes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Ten characters hold 50 bits, two more than the time needs, so the first digit never exceeds 7.
// The other sixteen hold the 80 random bits exactly.
TEST(Ulid, EncodesTimeThenRandomness) {
  EXPECT_EQ(ulid_at(1469918176385, kZeros), "01ARYZ6S410000000000000000");
  EXPECT_EQ(ulid_at(1469918176385, kOnes), "01ARYZ6S41ZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(ulid_at(0, kZeros), "00000000000000000000000000");
  // The largest time: 48 bits set.
  EXPECT_EQ(ulid_at((std::uint64_t{1} << 48) - 1, kOnes), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // The randomness is big-endian: the last byte ends the text.
  std::array<std::uint8_t, 10> last_one{};
  last_one[9] = 1;
  EXPECT_EQ(ulid_at(0, last_one), "00000000000000000000000001");
  std::array<std::uint8_t, 10> first_top{};
  // With only the top bit set, the first five random bits are 10000, or 16: the digit G, right
  // after the ten time characters.
  first_top[0] = 0x80;
  EXPECT_EQ(ulid_at(0, first_top), "0000000000G000000000000000");
}

TEST(Ulid, NewUlidsAreFreshAndCarryTheCurrentTime) {
  const std::uint64_t before = now_ms();
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_ulid();
    ASSERT_TRUE(is_ulid(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
  const std::uint64_t after = now_ms();
  // Comparing strings is enough because text order follows time; the system clock must not step
  // back during the test.
  for (const std::string& id : seen) {
    EXPECT_GE(id, ulid_at(before, kZeros));
    EXPECT_LE(id, ulid_at(after, kOnes));
  }
}

TEST(Ulid, RecognisesUlidTexts) {
  // The prefixed text is 26 characters long too, so its length alone does not reject it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"01ARYZ6S41TSV4RRFFQ69G5FAV", true},
      {"01aryz6s41tsv4rrffq69g5fav", true},   // either case
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", true},   // only the characters count
      {"01ARYZ6S41TSV4RRFFQ69G5FA", false},   // 25
      {"01ARYZ6S41TSV4RRFFQ69G5FAVX", false}, // 27
      {"01ARYZ6S41TSV4RRFFQ69G5FAI", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAL", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAo", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAu", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FA-", false},
      {"", false},
      {"clip-01ARYZ6S41TSV4RRFFQ69", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_ulid(text), expected) << text;
}

TEST(Ulid, SystemRandomFillsEveryByte) {
  // 4096 bytes that are all zero would mean the buffer was not filled.
  std::vector<std::uint8_t> bytes(4096, 0);
  fill_system_random(bytes);
  std::set<std::uint8_t> distinct(bytes.begin(), bytes.end());
  EXPECT_GT(distinct.size(), 200u);
  // A fill that stopped short would leave these last bytes zero; chance does so once in 2^32 runs.
  EXPECT_NE(bytes[4095] | bytes[4094] | bytes[4093] | bytes[4092], 0);
}

}  // namespace
