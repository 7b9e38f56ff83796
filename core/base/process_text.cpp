/*
 * Cleans up raw bytes and then measures or cuts the result. Decoding comes first: trimming,
 * cutting and counting check nothing and find character starts just by skipping continuation
 * bytes, so they need the valid UTF-8 that the decoder returns. The decoder builds a new string,
 * while trimming and cutting return views into the caller's text, which must outlive them.
 */
#include "core/base/process_text.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace zavo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Unicode White_Space (PropList.txt), in ascending order.
constexpr std::array<std::pair<char32_t, char32_t>, 10> kWhiteSpace{{
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

bool is_white_space(char32_t c) {
  for (auto [lo, hi] : kWhiteSpace) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Decodes the scalar value starting at `i` of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Keeps the loop below inside the text if the lead byte promises more than is left. For E2 82
  // AC, v goes 0x2, 0x82, 0x20AC.
  if (i + len > s.size()) len = s.size() - i;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = v;
  return len;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Only the second byte has a range that depends on the lead: the narrower ones shut out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the lead byte and every following byte that still fits; a
    // sequence cut short is one maximal subpart and one replacement.
    std::size_t taken = 1;
    // A byte that doesn't fit is left for the next round. E2 82 'x' takes two bytes, gives one
    // replacement and keeps the 'x'; ED A0 80 takes one byte each time and gives three.
    while (taken < len && i + taken < n) {
      auto c = static_cast<unsigned char>(bytes[i + taken]);
      bool ok = taken == 1 ? (c >= lo && c <= hi) : is_continuation(c);
      if (!ok) break;
      ++taken;
    }
    if (taken == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Text that is all white space has begin == end here, so the result is empty.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    char32_t c;
    decode_at(text, start, c);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // With "a\xC3\xA9xy" and a limit of 3, start is 2, inside the two-byte character, and moves to
  // 3, leaving "xy".
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      // Stops at the lead byte of the character after the last one wanted, so that one keeps all
      // its bytes; a count of 0 stops at once.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace zavo
