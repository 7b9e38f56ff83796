/*
 * Turns bytes into "%XX" text and back, one byte at a time, with no knowledge of characters.
 */
#include "core/base/percent.hpp"

#include "core/base/ascii.hpp"

namespace zavo {

std::string percent_encode(std::string_view bytes, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // A plain char may be signed, and 0xE4 would then shift to a negative index. Unsigned, it
    // gives 14 and 4, hence "%E4".
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || kept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so i = 0 is refused here.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = ascii_hex_value(text[i + 1]), lo = ascii_hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace zavo
