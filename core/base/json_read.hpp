// Record readers: typed visitors over a json::Document.
//
// A record reader names its fields once and gets the strict rules every file
// of the program follows:
//
//   Read<void> read_json(Value v, CaptureArea& a) {
//     return read_record(v, {"struct CaptureArea", {
//         {"desktop", into(a.desktop)}, {"displayId", into(a.display_id)},
//         {"x", into(a.x)}, {"y", into(a.y)}, {"width", into(a.width)}, {"height", into(a.height)}}});
//   }
//   Read<Thing> r = read_text<Thing>(bytes);   // or read_value<Thing>(nlohmann_value)
//
// * Members are visited in document order and dispatched by exact key, so the
//   first fault in the text is the one reported; unknown keys are skipped
//   (their value must still be well-formed), or handed to `other`.
// * A known key given twice fails with "duplicate field `k`" (positioned at the
//   key's closing quote), unless the record says `Repeats::KeepLast`.
// * A missing `required` field fails with "missing field `k`" (positioned at
//   the closing brace); other missing fields keep what the record held before
//   the read, so start from the defaults.
// * An array is accepted in place of the object and read by position, unless
//   `by_position` is off.
// * Typed fields: bool ("a boolean"), unsigned and signed integers ("u32",
//   "i32", …: fractions and exponents refused as floating point, out of range
//   as "invalid value"), double ("f64"), std::string ("a string"),
//   std::filesystem::path ("path string"), std::optional<T> (null is none),
//   std::vector<T> ("a sequence"), std::array<T, N> (exactly N elements),
//   std::map<std::string, T> ("a map", a repeated name keeps its last value),
//   nlohmann::json (any value); a record type gets
//   its own `read_json(Value, T&)` found by argument-dependent lookup.
// * Enumerations: `read_variant` with the spellings in declaration order.
//
// Positions follow the reader our files were always checked with: a scalar's
// fault after its last byte, a container's before its opening bracket, a
// missing field at the closing brace, a repeated key at its closing quote. A
// document from `Document::from_value` (the page's JSON) gives no positions.
//
// Pure functions of their input; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace zavo::json {

using FieldReader = std::function<Read<void>(Value)>;

inline constexpr bool required = true;

struct Field {
  std::string_view key;
  FieldReader read;
  bool required = false;
};

enum class Repeats : std::uint8_t { Refuse, KeepLast };

struct Record {
  std::string_view expected;  // how messages name it: "struct Settings"
  std::vector<Field> fields;  // in declaration order
  Repeats repeats = Repeats::Refuse;
  bool by_position = true;
  // Called with each key the record does not know; default: skipped.
  std::function<Read<void>(const std::string& key, Value value)> other = {};
};

// Members handed on by `read_tagged`: the object's members without the tag.
struct Members {
  Value container;
  std::vector<std::pair<const std::string*, Value>> items;
  std::vector<std::uint32_t> key_ends;
};

Read<void> read_record(Value v, const Record& record);
Read<void> read_record(const Members& members, const Record& record);

// An enumeration given by its spellings: the index of the one found. A string;
// also an object with that one key whose value is null.
Read<std::size_t> read_variant(Value v, std::span<const std::string_view> names);
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names);

// An object whose `tag` member picks the variant (it may stand anywhere); the
// other members go to `body`. Errors found in the members are reported where
// the enclosing list or record ends, as the reader always did.
struct Tagged {
  std::string_view tag;       // "kind"
  std::string_view expected;  // "internally tagged enum TargetConfig"
  std::span<const std::string_view> variants;
};
Read<void> read_tagged(Value v, const Tagged& tagged, const std::function<Read<void>(std::size_t, const Members&)>& body);

// Skips a value: fails only on broken syntax inside it.
Read<void> skip(Value v);

// An integer type's name in messages.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
Read<void> read_integer(Value v, T& out) {
  if (auto ok = v.check(); !ok) return ok;
  constexpr std::string_view name = integer_name<T>();
  if (v.type() == Type::Unsigned) {
    const std::uint64_t u = v.as_unsigned();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(v.error_here(fmt::format("invalid value: integer `{}`, expected {}", u, name)));
    out = static_cast<T>(u);
    return {};
  }
  if (v.type() == Type::Signed) {
    const std::int64_t s = v.as_signed();
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(v.error_here(fmt::format("invalid value: integer `{}`, expected {}", s, name)));
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
        return std::unexpected(v.error_here(fmt::format("invalid value: integer `{}`, expected {}", s, name)));
      out = static_cast<T>(s);
      return {};
    }
  }
  return std::unexpected(v.invalid_type(name));
}

Read<void> read_json(Value v, bool& out);
inline Read<void> read_json(Value v, std::uint8_t& out) { return read_integer(v, out); }
inline Read<void> read_json(Value v, std::uint16_t& out) { return read_integer(v, out); }
inline Read<void> read_json(Value v, std::uint32_t& out) { return read_integer(v, out); }
inline Read<void> read_json(Value v, std::uint64_t& out) { return read_integer(v, out); }
inline Read<void> read_json(Value v, std::int32_t& out) { return read_integer(v, out); }
inline Read<void> read_json(Value v, std::int64_t& out) { return read_integer(v, out); }
Read<void> read_json(Value v, double& out);
Read<void> read_json(Value v, std::string& out);
Read<void> read_json(Value v, std::filesystem::path& out);
Read<void> read_json(Value v, nlohmann::json& out);

// A string, with the name of what was expected in its messages.
Read<void> read_string(Value v, std::string& out, std::string_view expected);

template <class T>
Read<void> read_json(Value v, std::optional<T>& out);
template <class T>
Read<void> read_json(Value v, std::vector<T>& out);
template <class T>
Read<void> read_json(Value v, std::map<std::string, T>& out);
// Exactly N elements ("an array of length N").
template <class T, std::size_t N>
Read<void> read_json(Value v, std::array<T, N>& out);

// After the first `n` elements of an array read by position: more elements
// fail ("trailing characters" in a text, "invalid length" in a parsed value).
Read<void> finish_positional(Value v, std::size_t n);

// The error of a list element or record member that came without a position,
// placed where the list or record's end was read.
JsonError place_late_error(Value container, std::size_t index, JsonError error);

template <class T>
Read<void> read_json(Value v, std::optional<T>& out) {
  if (auto ok = v.check(); !ok) return ok;
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = read_json(v, value); !ok) return ok;
  out = std::move(value);
  return {};
}

template <class T>
Read<void> read_json(Value v, std::vector<T>& out) {
  if (auto ok = v.check(); !ok) return ok;
  if (!v.is_array()) return std::unexpected(v.invalid_type("a sequence"));
  if (auto ok = v.enter(); !ok) return ok;
  std::vector<T> values;
  values.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T value{};
    if (auto ok = read_json(v.item(i), value); !ok) return std::unexpected(place_late_error(v, i, std::move(ok.error())));
    values.push_back(std::move(value));
  }
  if (!v.complete()) return std::unexpected(v.syntax_error());
  out = std::move(values);
  return {};
}

template <class T>
Read<void> read_json(Value v, std::map<std::string, T>& out) {
  if (auto ok = v.check(); !ok) return ok;
  if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
  if (auto ok = v.enter(); !ok) return ok;
  std::map<std::string, T> values;
  for (std::size_t i = 0; i < v.size(); ++i) {
    T value{};
    if (auto ok = read_json(v.item(i), value); !ok) return std::unexpected(place_late_error(v, i, std::move(ok.error())));
    values.insert_or_assign(v.key(i), std::move(value));
  }
  if (!v.complete()) return std::unexpected(v.syntax_error());
  out = std::move(values);
  return {};
}

template <class T, std::size_t N>
Read<void> read_json(Value v, std::array<T, N>& out) {
  if (auto ok = v.check(); !ok) return ok;
  const std::string expected = fmt::format("an array of length {}", N);
  if (!v.is_array()) return std::unexpected(v.invalid_type(expected));
  if (auto ok = v.enter(); !ok) return ok;
  std::array<T, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= v.size()) {
      if (!v.complete()) return std::unexpected(v.syntax_error());
      return std::unexpected(v.error_at(v.end(), fmt::format("invalid length {}, expected {}", i, expected)));
    }
    if (auto ok = read_json(v.item(i), values[i]); !ok) return std::unexpected(place_late_error(v, i, std::move(ok.error())));
  }
  if (auto ok = finish_positional(v, N); !ok) return ok;
  out = std::move(values);
  return {};
}

// A field reader that stores into `out` with its type's reader.
template <class T>
FieldReader into(T& out) {
  return [&out](Value v) -> Read<void> { return read_json(v, out); };
}

// The whole text as one value read by `read_json(Value, T&)` starting from
// `start`, then nothing but white space up to the end ("trailing characters").
template <class T>
Read<T> read_text(std::string_view text, T start = T{}) {
  const Document doc = Document::parse(text);
  if (auto ok = read_json(doc.root(), start); !ok) return std::unexpected(std::move(ok.error()));
  if (doc.syntax_error()) return std::unexpected(*doc.syntax_error());
  return start;
}

// A parsed value (the page's JSON), read the same way without positions.
template <class T, class J>
Read<T> read_value(const J& value, T start = T{}) {
  const Document doc = Document::from_value(value);
  if (auto ok = read_json(doc.root(), start); !ok) return std::unexpected(std::move(ok.error()));
  return start;
}

// A reader failure as the core error of unreadable JSON ("Invalid JSON: …").
inline CoreError to_core_error(const JsonError& error) { return CoreError::from_json(error.text()); }

}  // namespace zavo::json
