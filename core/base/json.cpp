/*
 * Parses JSON text into one flat list of nodes that refer to each other by index, and turns such
 * values into nlohmann JSON or into message text. The parser stops at the first syntax error and
 * keeps what it has built. Milder faults are stored on their node and raised only when a reader
 * checks or enters that value. Positions are worked out from byte offsets in the kept text, so a
 * document made from a nlohmann value reports errors without them. A readable root does not prove
 * the text valid: callers must also look at the document's syntax error.
 */
#include "core/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/base/ascii.hpp"
#include "core/base/unicode.hpp"

namespace zavo::json {

std::string JsonError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string_view strip_bom(std::string_view text) {
  // The casts matter where char is signed: 0xEF would then be negative and never match.
  // `Document::parse` does not strip the mark itself, and a text that still has it fails with
  // "expected value".
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  return text;
}

namespace {

// Containers nested this deep are refused when a reader enters them; values
// skipped by readers may nest deeper, up to kParseDepth.
constexpr int kMaxDepth = 128;
// Bounds the recursion of the parser itself, so that deep nesting in a text ends in an error and
// not in an exhausted stack.
constexpr int kParseDepth = 512;

// The double that a JSON number token (already checked against the grammar)
// stands for, read without the process locale: GTK sets the C library's locale
// from the desktop, and under a decimal-comma locale the C library's readers
// stop at the ".". A token beyond the range of a double reads as infinity
// (the caller reports it) and one below the smallest as zero of its sign.
double number_value(std::string_view token) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)ptr;
  // Out of range covers both too large and too small, and from_chars leaves `value` untouched in
  // either case. The rest of the function finds out which of the two it was.
  if (ec != std::errc::result_out_of_range) return value;
  const bool negative = token.starts_with('-');
  std::string_view rest = token.substr(negative ? 1 : 0);
  // The place of the first significant digit: the number is about 10^order.
  long long order = 0;
  bool seen = false;
  std::size_t i = 0;
  for (; i < rest.size() && is_ascii_digit(rest[i]); ++i) {
    // Leading zeros do not count towards the size: "123" gives order 3, "0" gives 0.
    if (rest[i] != '0') seen = true;
    if (seen) ++order;
  }
  if (!seen && i < rest.size() && rest[i] == '.') {
    for (++i; i < rest.size() && rest[i] == '0'; ++i) --order;
  }
  // The written exponent shifts the order found so far. "123e400" comes to 403 and reads as
  // infinity; "-0.001e-400" starts at -2, comes to -402 and reads as -0.0.
  const std::size_t e = rest.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exponent = rest.substr(e + 1);
    const bool down = exponent.starts_with('-');
    if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
    long long magnitude = 0;
    // Any exponent this long is out of range whatever the digits before it.
    if (exponent.size() > 12) magnitude = 1'000'000'000'000LL;
    else std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude);
    order += down ? -magnitude : magnitude;
  }
  // Only the sign of the order matters. A token gets here only when it is hundreds of powers of
  // ten away from 1, so an order that is off by one cannot change the answer.
  const double magnitude = order > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

// Recursive descent over the text. Every failure records one error with the
// offset the messages report ("error": bytes consumed; "peek": including the
// byte looked at) and stops; the nodes built so far stay.
class Parser {
 public:
  // Holds a view into the document's own text, so `text_` must be filled before this and left
  // alone until `run` returns.
  Parser(Document& doc) : d_(doc), s_(doc.text_), n_(doc.text_.size()) {}

  void run() {
    // About one value per 48 bytes of an indented record file: most texts
    // parse without the node list growing again and again.
    d_.nodes_.reserve(n_ / 48 + 1);
    d_.root_ = value(0);
    // A later failure would overwrite the recorded error, so the check for trailing characters is
    // made only after a clean parse.
    if (failed_) return;
    ws();
    if (i_ < n_) peek_fail("trailing characters");
  }

 private:
  using Node = Document::Node;

  // Replaces an error recorded earlier without looking. The first error survives only because the
  // callers return as soon as one has failed, so new code must stop in the same way.
  void fail_at(std::size_t offset, const char* message) {
    failed_ = true;
    d_.syntax_error_ = JsonError{message, d_.position_of(static_cast<std::uint32_t>(offset))};
  }
  void fail(const char* message) { fail_at(i_, message); }
  // Counts the byte looked at, but not past the end of the text. In "[1 2]" the "2" has offset 3,
  // so the error is placed at offset 4, column 4.
  void peek_fail(const char* message) { fail_at(std::min(n_, i_ + 1), message); }

  void ws() {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  // Hands out an index and not a reference, because the list may move in memory when it grows. Any
  // call that adds nodes makes older references stale, so the code looks up `d_.nodes_[id]` anew
  // each time.
  std::uint32_t add(Type type, std::size_t begin) {
    Node node;
    node.type = type;
    node.begin = static_cast<std::uint32_t>(begin);
    node.end = static_cast<std::uint32_t>(begin);
    d_.nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(d_.nodes_.size() - 1);
  }
  // A placeholder for a value that could not be read, so that a caller gets a valid index even
  // after a failure.
  std::uint32_t broken() { return add(Type::Broken, i_); }
  void finish(std::uint32_t id) { d_.nodes_[id].end = static_cast<std::uint32_t>(i_); }

  // `depth` is the number of containers around this value. The returned index is valid on failure
  // too; `failed_`, not the index, tells whether parsing may go on.
  std::uint32_t value(int depth) {
    ws();
    if (i_ >= n_) {
      peek_fail("EOF while parsing a value");
      return broken();
    }
    const char c = s_[i_];
    switch (c) {
      case 'n':
        return ident("null", Type::Null, false);
      case 't':
        return ident("true", Type::Bool, true);
      case 'f':
        return ident("false", Type::Bool, false);
      case '"': {
        const std::size_t begin = i_;
        ++i_;
        std::string text;
        std::optional<JsonError> soft;
        if (!string(text, soft)) return broken();
        const std::uint32_t id = add(Type::String, begin);
        d_.nodes_[id].string = std::move(text);
        // The text is kept along with its fault, so a reader that skips this string is not stopped
        // by it.
        d_.nodes_[id].deferred = std::move(soft);
        finish(id);
        return id;
      }
      case '[':
      case '{': {
        // The outermost container is entered with depth 1, so 511 nested ones are parsed and the
        // 512th is a syntax error.
        if (depth + 1 >= kParseDepth) {
          peek_fail("recursion limit exceeded");
          return broken();
        }
        const std::size_t begin = i_;
        const std::uint32_t id = c == '[' ? array(depth + 1) : object(depth + 1);
        // From the 128th nested container on, the content is still parsed, so syntax errors inside
        // are found, but the node is marked to refuse entry. The position is just past the opening
        // bracket, where `peek_fail` would have put it.
        if (depth + 1 >= kMaxDepth)
          d_.nodes_[id].deferred = JsonError{"recursion limit exceeded", d_.position_of(static_cast<std::uint32_t>(begin + 1))};
        return id;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        peek_fail("expected value");
        return broken();
    }
  }

  // The first letter was matched by the switch in `value`. A wrong letter is consumed before the
  // error, so "nul!" fails at column 4. What follows the word is not looked at: in "nullx" the "x"
  // is left for the caller to refuse.
  std::uint32_t ident(std::string_view word, Type type, bool boolean) {
    const std::size_t begin = i_;
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= n_) {
        fail("EOF while parsing a value");
        return broken();
      }
      if (s_[i_] != word[k]) {
        ++i_;
        fail("expected ident");
        return broken();
      }
      ++i_;
    }
    const std::uint32_t id = add(type, begin);
    d_.nodes_[id].boolean = boolean;
    finish(id);
    return id;
  }

  bool digit_at(std::size_t k) const { return k < n_ && s_[k] >= '0' && s_[k] <= '9'; }

  // Checks the grammar by hand and then picks the type: Unsigned or Signed for a whole number that
  // fits in 64 bits, Float for the rest. `i_` stands on the minus sign or the first digit.
  std::uint32_t number() {
    const std::size_t begin = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) {
      fail("EOF while parsing a value");
      return broken();
    }
    if (s_[i_] == '0') {
      ++i_;
      // A zero may not be followed by another digit, so "01" is refused here, while "0", "0.5" and
      // "0e1" go on.
      if (digit_at(i_)) {
        peek_fail("invalid number");
        return broken();
      }
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (digit_at(i_)) ++i_;
    } else {
      ++i_;
      fail("invalid number");
      return broken();
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::size_t digits = i_;
      while (digit_at(i_)) ++i_;
      // The point needs at least one digit after it; "1." fails, with a different message when the
      // text ends there.
      if (i_ == digits) {
        if (i_ < n_)
          peek_fail("invalid number");
        else
          peek_fail("EOF while parsing a value");
        return broken();
      }
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) {
        fail("EOF while parsing a value");
        return broken();
      }
      if (!digit_at(i_)) {
        ++i_;
        fail("invalid number");
        return broken();
      }
      while (digit_at(i_)) ++i_;
    }
    const std::string_view token = s_.substr(begin, i_ - begin);
    // A whole number too large for 64 bits drops through to Float and loses precision:
    // 18446744073709551616 becomes about 1.8446744073709552e19.
    if (!is_float) {
      const std::string_view digits = s_.substr(begin + (negative ? 1 : 0), int_end - begin - (negative ? 1 : 0));
      std::uint64_t magnitude = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)ptr;
      if (ec == std::errc()) {
        if (!negative) {
          const std::uint32_t id = add(Type::Unsigned, begin);
          d_.nodes_[id].unsigned_value = magnitude;
          finish(id);
          return id;
        }
        // "-0" is left to Float, since an integer cannot keep its sign. The upper bound is 2^63,
        // the size of the smallest signed value.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          const std::uint32_t id = add(Type::Signed, begin);
          // The subtraction is done unsigned, where it wraps: for 5 it gives 2^64 - 5, which
          // converts to -5. Negating a signed 2^63 would overflow.
          d_.nodes_[id].signed_value = static_cast<std::int64_t>(0 - magnitude);
          finish(id);
          return id;
        }
      }
    }
    const double v = number_value(token);
    const std::uint32_t id = add(Type::Float, begin);
    d_.nodes_[id].float_value = v;
    // Too large is a fault raised on use; a number too small has quietly become zero and is
    // accepted.
    if (std::isinf(v)) d_.nodes_[id].deferred = JsonError{"number out of range", d_.position_of(static_cast<std::uint32_t>(i_))};
    finish(id);
    return id;
  }

  // A fault that the reader raises only when the value is used, not when it is
  // skipped: a string that is not valid Unicode, a number too large for a
  // float, a container nested too deep.
  void soften(std::optional<JsonError>& soft, std::size_t offset, const char* message) {
    // Only the first fault of a string is kept, as it is the one a reader would have met first.
    if (!soft) soft = JsonError{message, d_.position_of(static_cast<std::uint32_t>(offset))};
  }

  // After the opening quote; leaves i_ past the closing quote. Faults of
  // Unicode (lone surrogates, invalid UTF-8) go to `soft` and scanning goes on.
  bool string(std::string& out, std::optional<JsonError>& soft) {
    for (;;) {
      // Plain bytes are gathered into a run and copied in one step. The cast keeps the bytes of
      // multi-byte UTF-8 characters, 0x80 and above, from being taken for control characters where
      // char is signed.
      std::size_t run = i_;
      while (run < n_ && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= n_) {
        fail_at(n_, "EOF while parsing a string");
        return false;
      }
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        // Checked once over the decoded text, so the position is just past the closing quote and
        // not at the bad byte. A surrogate fault noted earlier stays.
        if (!is_valid_utf8(out)) soften(soft, i_, "invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (!escape(out, soft)) return false;
        continue;
      }
      ++i_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
  }

  bool escape(std::string& out, std::optional<JsonError>& soft) {
    if (i_ >= n_) {
      fail_at(n_, "EOF while parsing a string");
      return false;
    }
    // The letter is consumed before it is judged, which places "invalid escape" just after it.
    const char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode_escape(out, soft);
      default: fail("invalid escape"); return false;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > n_) {
      i_ = n_;
      fail("EOF while parsing a string");
      return false;
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = ascii_hex_value(s_[i_ + k]);
      if (h < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) {
      fail("invalid escape");
      return false;
    }
    out = v;
    return true;
  }

  // Returns false only for a fault that ends the parse. A half of a surrogate pair without its
  // partner adds nothing to `out`, goes to `soft`, and the scan continues.
  bool unicode_escape(std::string& out, std::optional<JsonError>& soft) {
    std::uint32_t first = 0;
    if (!hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) {
      soften(soft, i_, "lone leading surrogate in hex escape");
      return true;
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    if (i_ >= n_) {
      fail("EOF while parsing a string");
      return false;
    }
    if (s_[i_] != '\\' || i_ + 1 >= n_ || s_[i_ + 1] != 'u') {
      // What follows is read as ordinary string content (or a new escape).
      if (s_[i_] != '\\')
        soften(soft, i_ + 1, "unexpected end of hex escape");
      else if (i_ + 1 >= n_)
        soften(soft, n_, "EOF while parsing a string");
      else
        soften(soft, i_ + 2, "unexpected end of hex escape");
      return true;
    }
    i_ += 2;
    std::uint32_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
      soften(soft, i_, "lone leading surrogate in hex escape");
      return true;
    }
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  void push_item(std::uint32_t container, Document::Item item) { d_.nodes_[container].items.push_back(std::move(item)); }

  std::uint32_t array(int depth) {
    const std::uint32_t id = add(Type::Array, i_);
    // Stays false until the closing bracket is read. An early return thus leaves the elements
    // readable while the array as a whole is known to be cut short.
    d_.nodes_[id].complete = false;
    ++i_;
    ws();
    if (i_ >= n_) {
      peek_fail("EOF while parsing a list");
      return id;
    }
    if (s_[i_] == ']') {
      ++i_;
      d_.nodes_[id].complete = true;
      finish(id);
      return id;
    }
    for (;;) {
      const std::uint32_t element = value(depth);
      // Added before `failed_` is tested, so that a broken or half-built element stays in its
      // place and a reader meets the good ones before it first.
      push_item(id, Document::Item{{}, 0, element, static_cast<std::uint32_t>(i_)});
      if (failed_) return id;
      ws();
      d_.nodes_[id].items.back().after = static_cast<std::uint32_t>(i_);
      if (i_ >= n_) {
        peek_fail("EOF while parsing a list");
        return id;
      }
      if (s_[i_] == ']') {
        ++i_;
        d_.nodes_[id].complete = true;
        finish(id);
        return id;
      }
      if (s_[i_] != ',') {
        peek_fail("expected `,` or `]`");
        return id;
      }
      ++i_;
      ws();
      if (i_ >= n_ || s_[i_] == ']') {
        // No item is added for what should follow the comma, so this flag is the only trace of it
        // in the node.
        d_.nodes_[id].after_comma = true;
        peek_fail(i_ >= n_ ? "EOF while parsing a value" : "trailing comma");
        return id;
      }
    }
  }

  std::uint32_t object(int depth) {
    const std::uint32_t id = add(Type::Object, i_);
    d_.nodes_[id].complete = false;
    ++i_;
    ws();
    if (i_ >= n_) {
      peek_fail("EOF while parsing an object");
      return id;
    }
    if (s_[i_] == '}') {
      ++i_;
      d_.nodes_[id].complete = true;
      finish(id);
      return id;
    }
    for (;;) {
      // Reading `s_[i_]` is allowed here: both ways into the loop have just checked for the end of
      // the text.
      if (s_[i_] != '"') {
        peek_fail("key must be a string");
        return id;
      }
      ++i_;
      std::string key;
      std::optional<JsonError> soft;
      // A key that cannot be read adds no item, so the object ends with the member before it.
      if (!string(key, soft)) return id;
      if (soft) {
        // Keys are always read, so their faults count at once.
        failed_ = true;
        d_.syntax_error_ = std::move(soft);
        return id;
      }
      const auto key_end = static_cast<std::uint32_t>(i_);
      ws();
      if (i_ >= n_ || s_[i_] != ':') {
        if (i_ >= n_)
          peek_fail("EOF while parsing an object");
        else
          peek_fail("expected `:`");
        // The key is kept with a Broken value, so a reader can still see which member was begun.
        push_item(id, Document::Item{std::move(key), key_end, broken(), static_cast<std::uint32_t>(i_)});
        return id;
      }
      ++i_;
      const std::uint32_t member = value(depth);
      // Duplicate keys are not looked for; each becomes an item of its own, in the order of the
      // text.
      push_item(id, Document::Item{std::move(key), key_end, member, static_cast<std::uint32_t>(i_)});
      if (failed_) return id;
      ws();
      d_.nodes_[id].items.back().after = static_cast<std::uint32_t>(i_);
      if (i_ >= n_) {
        peek_fail("EOF while parsing an object");
        return id;
      }
      if (s_[i_] == '}') {
        ++i_;
        d_.nodes_[id].complete = true;
        finish(id);
        return id;
      }
      if (s_[i_] != ',') {
        peek_fail("expected `,` or `}`");
        return id;
      }
      ++i_;
      ws();
      if (i_ >= n_) {
        d_.nodes_[id].after_comma = true;
        peek_fail("EOF while parsing a value");
        return id;
      }
      if (s_[i_] == '}') {
        d_.nodes_[id].after_comma = true;
        peek_fail("trailing comma");
        return id;
      }
    }
  }

  Document& d_;
  std::string_view s_;
  std::size_t n_;
  // The next byte to read; it does not pass `n_`.
  std::size_t i_ = 0;
  bool failed_ = false;
};

// Does not report failure through its return: a bad text still gives a document, and the caller
// must ask it for its syntax error. The text is copied, so the caller's buffer may go away.
Document Document::parse(std::string_view text) {
  Document doc;
  doc.text_ = std::string(text);
  doc.nodes_.reserve(16);
  Parser(doc).run();
  return doc;
}

// `depth` counts the containers down to this value, itself included (the root
// is at 1). A container at kMaxDepth is kept without its content, refused as
// the parser refuses it, so that no nesting of a parsed value can exhaust the
// stack here or in the readers.
template <class J>
std::uint32_t add_value(Document& doc, const J& value, int depth) {
  Document::Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      // A discarded value, which nlohmann uses for a failed parse, is read as null.
      node.type = Type::Null;
      break;
    case nlohmann::json::value_t::boolean:
      node.type = Type::Bool;
      node.boolean = value.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.type = Type::Unsigned;
      node.unsigned_value = value.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto v = value.template get<std::int64_t>();
      // A non-negative number becomes Unsigned however nlohmann stored it, as the parser does, so
      // readers find 5 under one type only.
      if (v >= 0) {
        node.type = Type::Unsigned;
        node.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        node.type = Type::Signed;
        node.signed_value = v;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      node.type = Type::Float;
      node.float_value = value.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      node.type = Type::String;
      node.string = value.template get<std::string>();
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      // Binary data ends up as an empty array, since `is_array` below is false for it and no items
      // are added.
      node.type = Type::Array;
      break;
    case nlohmann::json::value_t::object:
      node.type = Type::Object;
      break;
  }
  // With the root at 1, 127 nested containers keep their content and the 128th is refused, the
  // same limit at which the parser marks one. There is no text here, so the fault has no position.
  if ((value.is_array() || value.is_object()) && depth >= kMaxDepth) {
    node.deferred = JsonError{"recursion limit exceeded", std::nullopt};
    doc.nodes_.push_back(std::move(node));
    return static_cast<std::uint32_t>(doc.nodes_.size() - 1);
  }
  // The parent goes in before its children, so its index is settled before the recursion adds more
  // nodes.
  doc.nodes_.push_back(std::move(node));
  const auto id = static_cast<std::uint32_t>(doc.nodes_.size() - 1);
  if (value.is_array()) {
    for (const auto& element : value) {
      // Done in a statement of its own: the recursion may move the node list, so `doc.nodes_[id]`
      // must be looked up only afterwards.
      const std::uint32_t child = add_value(doc, element, depth + 1);
      doc.nodes_[id].items.push_back(Document::Item{{}, 0, child, 0});
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::uint32_t child = add_value(doc, it.value(), depth + 1);
      doc.nodes_[id].items.push_back(Document::Item{it.key(), 0, child, 0});
    }
  }
  return id;
}

Document Document::from_value(const nlohmann::json& value) {
  Document doc;
  // There is no text to count lines in; without this, errors would claim a place in an empty one.
  doc.positioned_ = false;
  doc.root_ = add_value(doc, value, 1);
  return doc;
}

// The members keep the order in which they were inserted, where the plain nlohmann type gives them
// sorted by key.
Document Document::from_value(const nlohmann::ordered_json& value) {
  Document doc;
  doc.positioned_ = false;
  doc.root_ = add_value(doc, value, 1);
  return doc;
}

// The Value points back at this document, which must stay alive and in place while the Value is in
// use.
Value Document::root() const { return Value(this, root_, positioned_); }

Position Document::position_of(std::uint32_t offset) const {
  const std::string_view before = std::string_view(text_).substr(0, std::min<std::size_t>(offset, text_.size()));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return Position{lines + 1, before.size() - line_start};
}

Read<void> Value::check() const {
  if (type() == Type::Broken) return std::unexpected(syntax_error());
  // A container nested too deep passes here, because looking at it without going in does no harm;
  // `enter` is what refuses it.
  if (!is_container() && node().deferred) return std::unexpected(*node().deferred);
  return {};
}

Read<void> Value::enter() const {
  if (type() == Type::Broken) return std::unexpected(syntax_error());
  if (node().deferred) return std::unexpected(*node().deferred);
  return {};
}

JsonError Value::syntax_error() const {
  if (doc_->syntax_error_) return *doc_->syntax_error_;
  // The parser records an error whenever it makes a Broken node or leaves a container open, so
  // this text serves only when none was recorded.
  return JsonError{"EOF while parsing a value", std::nullopt};
}

Read<void> Value::check_complete() const {
  // A syntax error leaves every container around it open too, so asking the outermost one covers
  // what lies inside. Faults stored on single nodes are not covered.
  if (type() == Type::Broken || (is_container() && !complete())) return std::unexpected(syntax_error());
  return {};
}

JsonError Value::error_at(std::uint32_t offset, std::string message) const {
  JsonError e{std::move(message), std::nullopt};
  if (positioned_ && doc_->positioned_) e.position = doc_->position_of(offset);
  return e;
}

JsonError Value::error_here(std::string message) const {
  // Points where a reader would stand: at the opening bracket of a container it has not entered,
  // but past a plain value it has already read.
  return error_at(is_container() ? begin() : end(), std::move(message));
}

std::string Value::unexpected() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned:
      return fmt::format("integer `{}`", as_unsigned());
    case Type::Signed:
      return fmt::format("integer `{}`", as_signed());
    case Type::Float:
      return fmt::format("floating point `{}`", format_float(as_float()));
    case Type::String:
      return "string " + quote_for_message(as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
    case Type::Broken:
      break;
  }
  return "value";
}

// For the number 5 and `expected` given as "a string", the message is "invalid type: integer `5`,
// expected a string".
JsonError Value::invalid_type(std::string_view expected) const {
  return error_here(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

Read<nlohmann::json> Value::to_nlohmann() const {
  // Every value of the tree passes through this call, so a conversion that succeeds has met no
  // stored fault. It also bounds the recursion, as a container nested too deep is refused before
  // its items are visited.
  if (auto ok = enter(); !ok) return std::unexpected(ok.error());
  switch (type()) {
    case Type::Null:
      return nlohmann::json(nullptr);
    case Type::Bool:
      return nlohmann::json(as_bool());
    case Type::Unsigned:
      return nlohmann::json(as_unsigned());
    case Type::Signed:
      return nlohmann::json(as_signed());
    case Type::Float:
      return nlohmann::json(as_float());
    case Type::String:
      return nlohmann::json(as_string());
    case Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (std::size_t i = 0; i < size(); ++i) {
        auto element = item(i).to_nlohmann();
        if (!element) return element;
        out.push_back(std::move(*element));
      }
      // Asked only after the items, so that a fault in an earlier element is reported before the
      // syntax error that cut the array short.
      if (!complete()) return std::unexpected(syntax_error());
      return out;
    }
    case Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (std::size_t i = 0; i < size(); ++i) {
        auto member = item(i).to_nlohmann();
        if (!member) return member;
        // With duplicate keys the last one wins, since each assignment replaces the one before.
        out[key(i)] = std::move(*member);
      }
      if (!complete()) return std::unexpected(syntax_error());
      return out;
    }
    case Type::Broken:
      break;
  }
  return std::unexpected(syntax_error());
}

Read<nlohmann::json> parse_to_nlohmann(std::string_view text) {
  const Document doc = Document::parse(text);
  auto value = doc.root().to_nlohmann();
  if (!value) return value;
  // The root of "1 2" is a sound value, so only this check refuses what follows it. It comes
  // second because a fault inside the value stands earlier in the text.
  if (doc.syntax_error()) return std::unexpected(*doc.syntax_error());
  return value;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so that
  // prints "-0.0".
  if (std::signbit(value)) out += '-';
  if (value == 0.0) return out + "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. They
  // take far less than the 64 bytes, so the result is not checked.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = digits × 10^k with `length` digits; the decimal point falls after kk digits.
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;
  // 1500 arrives as "1.5e+03": digits "15", kk 4 and k 2, so two zeros are added and it prints
  // "1500.0". The ".0" keeps a float apart from an integer in messages. From 1e16 on the exponent
  // form is used.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // 12.5 has digits "125" and kk 2, so the point goes after the second digit.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits "15" and kk -3, so three zeros follow the point. The smallest power of
    // ten written this way is 0.00001; 1e-6 takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // 1.5e-7 has kk -6, and kk - 1 restores the exponent, written without padding or a plus sign.
    // A single digit takes the branch above, which leaves out the point.
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Makes the text fit for one line of a message: quotes, backslashes and control characters are
// escaped, and other bytes are copied one by one, so multi-byte characters come through whole.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are shown escaped as well.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      if (c1 >= 0x80 && c1 <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", c1);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace zavo::json
