// JSON documents: our own strict parser, and the value handles that record
// readers walk.
//
// `Document::parse` reads a JSON text into a flat tree that keeps, for every
// value, where it stood in the text; integers (unsigned and signed 64-bit) are
// kept apart from floating-point numbers (60.0 and 6e1 are floating point);
// object members keep their document order, repeated keys included. A syntax
// error does not throw the tree away: parsing stops there, the containers that
// were open are marked incomplete, and the error is raised by the reader that
// walks up to that point, so a reader reports the first fault in document
// order, whether it is a wrong value or broken syntax.
//
// Messages and positions are those of the JSON reader our files have always
// been checked with: lines count from 1; the column is the number of bytes read
// on the current line when the fault was found, i.e. the 1-based byte column of
// the last byte read (0 at the start of a line and for empty input).
//
// `Document::from_value` wraps an already parsed value (the page's JSON): no
// positions, repeated keys already merged to their last value, members in
// ascending order of name; a container nested 128 deep is refused like one in
// a text ("recursion limit exceeded"), and nothing below it is taken in.
//
// Plain values; no shared state. A Document must outlive the Values taken from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavo::json {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// A reader failure: the message and, for a document read from text, where it
// was found. `text()` is the message followed by " at line L column C" when
// there is a position.
struct JsonError {
  std::string message;
  std::optional<Position> position;

  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using Read = std::expected<T, JsonError>;

enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Broken };

// One leading UTF-8 byte-order mark (EF BB BF) removed, if there is one.
std::string_view strip_bom(std::string_view text);

class Value;

class Document {
 public:
  // Parses a whole text. Never fails: a syntax error stays inside the document
  // and is raised by the readers (or by `check_trailing` when it comes after
  // the value).
  static Document parse(std::string_view text);
  // Wraps a parsed value: no positions; members in the value's own order.
  static Document from_value(const nlohmann::json& value);
  static Document from_value(const nlohmann::ordered_json& value);

  Value root() const;
  bool positioned() const { return positioned_; }
  // The syntax error found while parsing, if any.
  const std::optional<JsonError>& syntax_error() const { return syntax_error_; }
  // Position of a byte offset (the number of bytes read so far) in the text.
  Position position_of(std::uint32_t offset) const;

  struct Item {
    std::string key;            // empty for array elements
    std::uint32_t key_end = 0;  // offset just past the key's closing quote
    std::uint32_t node = 0;
    std::uint32_t after = 0;    // offset of the token that follows the value
  };
  struct Node {
    Type type = Type::Null;
    bool boolean = false;
    bool complete = true;     // containers: closing bracket reached
    bool after_comma = false; // containers cut off right after a comma
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string string;
    std::uint32_t begin = 0;  // offset of the first byte
    std::uint32_t end = 0;    // offset just past the last byte
    std::vector<Item> items;
    // A fault raised only when the value is used (see Value::check).
    std::optional<JsonError> deferred;
  };

 private:
  friend class Value;
  friend class Parser;
  template <class J>
  friend std::uint32_t add_value(Document& doc, const J& value, int depth);

  std::string text_;
  std::vector<Node> nodes_;
  std::uint32_t root_ = 0;
  bool positioned_ = true;
  std::optional<JsonError> syntax_error_;
};

// A handle on one value of a Document.
class Value {
 public:
  Value(const Document* doc, std::uint32_t id, bool positioned) : doc_(doc), id_(id), positioned_(positioned) {}

  Type type() const { return node().type; }
  bool is_null() const { return type() == Type::Null; }
  bool is_object() const { return type() == Type::Object; }
  bool is_array() const { return type() == Type::Array; }
  bool is_string() const { return type() == Type::String; }
  bool is_number() const { return type() == Type::Unsigned || type() == Type::Signed || type() == Type::Float; }
  bool is_container() const { return is_object() || is_array(); }

  bool as_bool() const { return node().boolean; }
  std::uint64_t as_unsigned() const { return node().unsigned_value; }
  std::int64_t as_signed() const { return node().signed_value; }
  double as_float() const { return node().float_value; }
  const std::string& as_string() const { return node().string; }

  // Elements of an array or members of an object, in document order.
  std::size_t size() const { return node().items.size(); }
  Value item(std::size_t i) const { return Value(doc_, node().items[i].node, positioned_); }
  const std::string& key(std::size_t i) const { return node().items[i].key; }
  const Document::Item& raw_item(std::size_t i) const { return node().items[i]; }
  bool complete() const { return node().complete; }
  bool cut_after_comma() const { return node().after_comma; }
  std::uint32_t begin() const { return node().begin; }
  std::uint32_t end() const { return node().end; }

  // Whether errors about this value carry a position.
  bool positioned() const { return positioned_; }
  Value unpositioned() const { return Value(doc_, id_, false); }
  const Document& document() const { return *doc_; }

  // Before reading a value: the document's syntax error when parsing failed
  // here, or the fault of a scalar that is well-formed but unusable (a string
  // that is not valid Unicode, a number out of range). Skipping such a value
  // is no fault.
  Read<void> check() const;
  // Before reading the members or elements of a container: as check(), and
  // "recursion limit exceeded" for a container nested 128 deep.
  Read<void> enter() const;
  // The document's syntax error (for incomplete containers).
  JsonError syntax_error() const;
  // Succeeds when the value and everything in it is well-formed.
  Read<void> check_complete() const;

  // An error at a byte offset (positioned only when the value is).
  JsonError error_at(std::uint32_t offset, std::string message) const;
  // An error about the value as a whole: after the last byte of a scalar,
  // before the opening bracket of a container.
  JsonError error_here(std::string message) const;

  // How the value is described in messages: "null", "boolean `true`",
  // "integer `5`", "floating point `60.0`", "string \"x\"", "sequence", "map".
  std::string unexpected() const;
  // "invalid type: {unexpected}, expected {expected}" about this value.
  JsonError invalid_type(std::string_view expected) const;

  // The value as an nlohmann value (objects sorted by name, a repeated name
  // keeping its last value); fails on broken syntax inside it.
  Read<nlohmann::json> to_nlohmann() const;

 private:
  const Document::Node& node() const { return doc_->nodes_[id_]; }
  const Document* doc_;
  std::uint32_t id_;
  bool positioned_;
};

// A whole text parsed into an nlohmann value with our parser's rules and
// messages (objects sorted by name, a repeated name keeping its last value,
// integers kept apart from floats, "-0" a float), for values that are then read
// in the position-free mode.
Read<nlohmann::json> parse_to_nlohmann(std::string_view text);

// Text forms used in messages.
// A float as the reader's messages and the writer show it: the shortest form
// that reads back to the same number, "60.0", "0.5", "1e21", "1.5e-7", "-0.0".
std::string format_float(double value);
// A string quoted and escaped for a message: "a\"b\n".
std::string quote_for_message(std::string_view text);

}  // namespace zavo::json
