/*
 * Decodes the URL's base64 part and walks the JPEG's segments up to the frame header.
 */
#include "tests/support/jpeg_size.hpp"

#include <string_view>

#include "core/base/byte_text.hpp"

namespace zavo::test {

std::pair<int, int> jpeg_size(const std::string& data_url) {
  auto jpeg = base64_decode(std::string_view(data_url).substr(std::string_view("data:image/jpeg;base64,").size()));
  if (!jpeg) return {-1, -1};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg->at(i)); };
  for (std::size_t at = 2; at + 9 < jpeg->size() && byte(at) == 0xFF;) {
    if (byte(at + 1) == 0xC0) return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
    // The length counts its own two bytes but not the marker: a 16-byte segment at 2 leads to 20.
    at += 2 + (byte(at + 2) << 8 | byte(at + 3));
  }
  return {-1, -1};
}

}  // namespace zavo::test
