/*
 * Decodes UTF-8 one character at a time and builds trimming, lower-casing, validation and counting
 * on that single step. Callers advance by the length that decode_utf8_at returns, which is at
 * least 1 even for invalid bytes, so their loops end and agree on where an invalid sequence stops.
 * Character properties come from sorted constant tables that are searched by bisection. The
 * boundary functions work differently: they look only at the bits of single bytes.
 */
#include "core/base/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zavo {

namespace {

// Both ends are inclusive. The search needs the ranges sorted and not overlapping.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct SimpleMapping {
  char32_t from;
  char32_t to;
};

// Zero can mark an unused slot because U+0000 is handled as ASCII before this table is searched.
struct MultiMapping {
  char32_t from;
  char32_t to[3];  // unused slots are 0
};

#include "core/base/unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_unicode_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  const auto* end = std::end(kWhiteSpace);
  // Finds the first range that starts after c; only the one before it can contain c. With a range
  // 2000..200A, U+200B lands on that range too and fails the check against its last value.
  const auto* it = std::upper_bound(std::begin(kWhiteSpace), end, c,
                                    [](char32_t v, const CodePointRange& r) { return v < r.first; });
  if (it == std::begin(kWhiteSpace)) return false;
  --it;
  return c <= it->last;
}

// Needs pos < text.size(), since the lead byte is read before any length check. For E2 82 AC the
// lead gives 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;      // continuation bytes that follow
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (which could only begin overlong forms) and F5 to FF
    // cannot start a character, so each is taken alone.
    return {kReplacement, 1, false};
  }

  for (std::size_t i = 1; i <= need; ++i) {
    // The text ends inside the character: the i bytes that remain form one invalid sequence, so
    // pos plus length never passes the end.
    if (i >= left) return {kReplacement, i, false};
    const unsigned char b = at(pos + i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The offending byte is not consumed, as it may start a character itself: E2 82 78 takes two
    // bytes and leaves the x.
    if (!ok) return {kReplacement, i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8_at(bytes, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Must come before the width is chosen, so that the replacement is encoded in its own three
  // bytes.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, pos);
    if (c.valid) {
      out.append(bytes.substr(pos, c.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += c.length;
  }
  return out;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8_at(text, pos);
    if (!c.valid || !is_unicode_white_space(c.value)) break;
    pos += c.length;
  }
  return text.substr(pos);
}

std::string_view trim_end_unicode(std::string_view text) {
  // Decoding forwards keeps invalid sequences exactly as the other helpers see
  // them; the end of the last character that is not white space is kept.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_at(text, pos);
    pos += c.length;
    if (!c.valid || !is_unicode_white_space(c.value)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string trim_unicode(std::string_view text) {
  // Both trims return views into the caller's text; the copy made here lets the result outlive it.
  return std::string(trim_end_unicode(trim_start_unicode(text)));
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++pos;
      continue;
    }
    const Utf8Char c = decode_utf8_at(text, pos);
    if (!c.valid) {
      out.append(text.substr(pos, c.length));
      pos += c.length;
      continue;
    }
    pos += c.length;

    // The multi-character table is searched first and wins over a simple entry. For U+0130 it
    // gives U+0069 U+0307, and the zero slot is skipped. The result can differ in length from the
    // input.
    const auto multi = std::lower_bound(std::begin(kLowerMulti), std::end(kLowerMulti), c.value,
                                        [](const MultiMapping& m, char32_t v) { return m.from < v; });
    if (multi != std::end(kLowerMulti) && multi->from == c.value) {
      for (char32_t to : multi->to) {
        if (to != 0) append_utf8(out, to);
      }
      continue;
    }
    const auto simple = std::lower_bound(std::begin(kLowerSimple), std::end(kLowerSimple), c.value,
                                         [](const SimpleMapping& m, char32_t v) { return m.from < v; });
    // A character found in neither table maps to itself.
    append_utf8(out, simple != std::end(kLowerSimple) && simple->from == c.value ? simple->to : c.value);
  }
  return out;
}

// Looks at one byte without decoding, so a run of stray continuation bytes has no boundary inside
// it, although decode_utf8_at takes each as a character.
bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size()) return true;
  return !is_continuation(static_cast<unsigned char>(text[pos]));
}

// Stepping back ends at 0 at the latest, because 0 counts as a boundary whatever byte stands
// there.
std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (!is_char_boundary(text, pos)) --pos;
  return pos;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (!is_char_boundary(text, pos)) ++pos;
  return pos;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  // The loop header counts while the body moves pos, one step per decoded character or invalid
  // sequence.
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

}  // namespace zavo
