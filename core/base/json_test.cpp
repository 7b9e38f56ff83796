/*
 * Pins down how JSON is parsed, read into typed records and written back, down to exact messages,
 * lines and columns. Most tests are tables of input and expected text, run through small helpers
 * that return "ok" or the error. A little family of records (Level, Inner, Target, Rec) drives the
 * typed readers, once from text and once from values already parsed by nlohmann, so the two sets
 * of messages can be compared. The last group checks layout, escaping and number forms, then sends
 * text through reading and writing and expects the same bytes.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"
#include "tests/support/decimal_comma_locale.hpp"

namespace zavo::json {
namespace {

// Every case reads and writes numbers under a decimal-comma locale, as GTK
// leaves the program on a German desktop: no number may follow it.
class JsonParse : public test::DecimalCommaLocale {};
// Separate fixtures let a gtest filter such as `JsonRead.*` run the typed-reader cases alone.
class JsonRead : public test::DecimalCommaLocale {};
class JsonWrite : public test::DecimalCommaLocale {};

// The fault found when the whole text is read as one value.
std::string syntax(std::string_view text) {
  // The conversion uses every value, so faults that a skipped value may carry, such as `1e400` or
  // a lone surrogate, are reported here as well.
  const auto value = parse_to_nlohmann(text);
  return value ? "ok" : value.error().text();
}

TEST_F(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A low surrogate on its own fails at its last hex digit. After a high one, the fault lies at
  // the byte that breaks the pair: column 8 if a quote stands where the backslash should, column 9
  // if the backslash is there but no `u` follows. The unclosed run of 128 brackets shows that the
  // depth limit is reported before the end of input.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"fps\": }", "expected value at line 1 column 9"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1, 2}", "key must be a string at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru e]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(127, '[') + std::string(127, ']'), "ok"},
      {std::string(600, '['), "recursion limit exceeded at line 1 column 128"},
      {"\"\\uD83D\\uDE00 \\u00e9 \\/\"", "ok"},
      {" {\"a\": [1, -2, 3.5, true, false, null, \"x\"]} \r\n\t", "ok"},
  };
  // Streaming the input makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(syntax(c.text), c.message) << c.text;
}

// The spelling picks the kind: a fraction or exponent makes a Float even for a whole number, and
// an integer too large for 64 bits becomes a Float as well. `-0` is also a Float, since an integer
// could not hold its sign.
TEST_F(JsonParse, KeepsNumberKindsAndMemberOrder) {
  const Document doc = Document::parse(
      R"({"z": 60, "a": 60.0, "m": 6e1, "a": -1, "n": -0, "big": 18446744073709551615, "bigger": 18446744073709551616,
          "min": -9223372036854775808, "below": -9223372036854775809})");
  ASSERT_FALSE(doc.syntax_error());
  const Value root = doc.root();
  // Both `a` members are counted: the document keeps repeats, and it is left to the readers to
  // refuse or merge them.
  ASSERT_EQ(root.size(), 9u);
  const std::string keys[] = {"z", "a", "m", "a", "n", "big", "bigger", "min", "below"};
  const Type types[] = {Type::Unsigned, Type::Float, Type::Float, Type::Signed, Type::Float,
                        Type::Unsigned, Type::Float, Type::Signed, Type::Float};
  for (std::size_t i = 0; i < root.size(); ++i) {
    EXPECT_EQ(root.key(i), keys[i]);
    EXPECT_EQ(root.item(i).type(), types[i]) << keys[i];
  }
  EXPECT_EQ(root.item(5).as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(root.item(7).as_signed(), INT64_MIN);
  // -0.0 compares equal to 0.0, so the sign bit has to be tested directly.
  EXPECT_TRUE(std::signbit(root.item(4).as_float()));
  // Messages show the value, not its spelling: `6e1` is quoted as `60.0`.
  EXPECT_EQ(root.item(2).unexpected(), "floating point `60.0`");
}

TEST_F(JsonParse, FractionsReadWhole) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"12.5", 12.5},     {"2.5", 2.5},         {"0.5", 0.5},     {"-0.25", -0.25},
      {"3.5e1", 35.0},    {"1.25E-2", 0.0125},  {"6.0", 6.0},     {"123456.789", 123456.789},
      {"1e-400", 0.0},    {"-1e-400", -0.0},    {"0.0000000000000000000001e-330", 0.0}, {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : cases) {
    const Document doc = Document::parse(c.text);
    ASSERT_FALSE(doc.syntax_error()) << c.text;
    ASSERT_EQ(doc.root().type(), Type::Float) << c.text;
    EXPECT_EQ(doc.root().as_float(), c.value) << c.text;
    EXPECT_EQ(std::signbit(doc.root().as_float()), std::signbit(c.value)) << c.text;
  }
  // Overflow is not a syntax error: parsing succeeds and holds an infinity. The last element gets
  // there by its sheer number of digits, without an exponent.
  const Document big = Document::parse("[1e400, -1e400, 100000000000000000000000000000000000000000000000000000000000"
                                       "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                       "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                       "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                       "0000000000000000000000000.5]");
  ASSERT_FALSE(big.syntax_error());
  for (std::size_t i = 0; i < big.root().size(); ++i) EXPECT_TRUE(std::isinf(big.root().item(i).as_float())) << i;
}

TEST_F(JsonParse, ByteOrderMarkIsStrippedOnce) {
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(strip_bom("{}"), "{}");
  // An incomplete mark of two bytes is left in place.
  EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
  // Columns count from the first byte after the mark.
  EXPECT_EQ(syntax(strip_bom("\xEF\xBB\xBF{}x")), "trailing characters at line 1 column 3");
}

// nlohmann::json orders members by name, so `a` comes out before `b`, and the later 2.5 replaces
// the first value of `a`.
TEST_F(JsonParse, ToNlohmannSortsAndKeepsLastValue) {
  const Document doc = Document::parse(R"({"b": {"y": 1, "x": [true, null]}, "a": 1, "a": 2.5})");
  const auto value = doc.root().to_nlohmann();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"a":2.5,"b":{"x":[true,null],"y":1}})");
  // Document::parse returns a document even for broken text; the fault surfaces when the value is
  // converted.
  EXPECT_FALSE(Document::parse("[1, {\"a\": }]").root().to_nlohmann());

  const auto parsed = parse_to_nlohmann(R"({"n": -0, "u": 5, "s": -5, "f": 6e1})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["n"].is_number_float());
  EXPECT_TRUE((*parsed)["u"].is_number_unsigned());
  // is_number_integer() holds for signed and unsigned numbers alike, which is why `u` is tested
  // with the narrower call.
  EXPECT_TRUE((*parsed)["s"].is_number_integer());
  EXPECT_TRUE((*parsed)["f"].is_number_float());
  EXPECT_EQ(parse_to_nlohmann("{} x").error().text(), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_to_nlohmann("[1,").error().text(), "EOF while parsing a value at line 1 column 3");
}

// A small record family that uses every reader.
enum class Level { Low, Medium, High };
// The order must match Level, because the index found here is cast straight to the enumeration.
constexpr std::string_view kLevels[] = {"low", "medium", "high"};

Read<void> read_json(Value v, Level& out) {
  const auto index = TRY(read_variant(v, kLevels));
  out = static_cast<Level>(index);
  return {};
}

// No field is required, so both `{}` and `[]` read as an Inner and leave these defaults.
struct Inner {
  bool on = false;
  std::string name;
  std::int32_t x = 0;
  std::uint32_t w = 0;
};

Read<void> read_json(Value v, Inner& out) {
  // The order of the list is also the order by position: `[true, "n", 1, 2]` fills on, name, x and
  // w.
  return read_record(v, {"struct Inner", {{"on", into(out.on)}, {"name", into(out.name)}, {"x", into(out.x)}, {"w", into(out.w)}}});
}

struct Target {
  std::size_t variant = 0;
  std::string id;
  std::string extra = "default";
};

constexpr std::string_view kTargetKinds[] = {"a", "b"};

Read<void> read_json(Value v, Target& out) {
  // The callback runs once the whole object has been walked, so `id` may stand before `kind`. The
  // variant index follows the order of kTargetKinds.
  return read_tagged(v, {"kind", "internally tagged enum Target", kTargetKinds}, [&](std::size_t variant, const Members& m) {
    out.variant = variant;
    if (variant == 0)
      return read_record(m, {"struct variant Target::A", {{"id", into(out.id), required}, {"extra", into(out.extra)}}});
    // `extra` is not a field of this variant, so `"extra": 5` is skipped as an unknown key instead
    // of failing as a string.
    return read_record(m, {"struct variant Target::B", {{"id", into(out.id), required}}});
  });
}

// Only `kind` is required, and it comes last in the reader's list. Error rows can therefore leave
// it out: its absence is noticed only after all the members have been read.
struct Rec {
  std::uint32_t fps = 60;
  std::optional<std::uint32_t> max_height;
  Level quality = Level::Medium;
  std::vector<std::string> ids;
  Inner inner;
  std::optional<Inner> opt;
  std::vector<Target> targets;
  std::string kind;
};

Read<void> read_json(Value v, Rec& out) {
  return read_record(v, {"struct Rec",
                         {{"fps", into(out.fps)},
                          {"maxHeight", into(out.max_height)},
                          {"quality", into(out.quality)},
                          {"ids", into(out.ids)},
                          {"inner", into(out.inner)},
                          {"opt", into(out.opt)},
                          {"targets", into(out.targets)},
                          {"kind", into(out.kind), required}}});
}

std::string text_error(std::string_view text) {
  const auto r = read_text<Rec>(text);
  return r ? "ok" : r.error().text();
}

std::string value_error(std::string_view text) {
  // nlohmann's parser throws on broken text, so the rows given to this helper must be well-formed.
  // It also merges repeated keys before the reader sees them.
  const auto r = read_value<Rec>(nlohmann::json::parse(text));
  return r ? "ok" : r.error().text();
}

TEST_F(JsonRead, TypedErrorsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A scalar's fault is placed at its last byte and a container's just before its bracket: `60.0`
  // in `{"fps": 60.0}` ends at column 12, while `[1]` in the same place gives column 8. In `[1, 2`
  // the two elements fill fps and maxHeight; the third field then finds the array cut, so the
  // syntax error is returned and no length is reported.
  const Case cases[] = {
      {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
      {R"({"fps": 6e1})", "invalid type: floating point `60.0`, expected u32 at line 1 column 11"},
      {R"({"fps": 60.5})", "invalid type: floating point `60.5`, expected u32 at line 1 column 12"},
      {R"({"fps": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"fps": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"fps": "x"})", "invalid type: string \"x\", expected u32 at line 1 column 11"},
      {R"({"fps": null})", "invalid type: null, expected u32 at line 1 column 12"},
      {R"({"fps": true})", "invalid type: boolean `true`, expected u32 at line 1 column 12"},
      {R"({"fps": [1]})", "invalid type: sequence, expected u32 at line 1 column 8"},
      {R"({"fps": {}})", "invalid type: map, expected u32 at line 1 column 8"},
      {"{\n  \"fps\": 60.0,\n  \"kind\": \"k\"\n}", "invalid type: floating point `60.0`, expected u32 at line 2 column 13"},
      {R"({"inner": {"x": -2147483649}})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 27"},
      {R"({"inner": {"x": 2147483648}})", "invalid value: integer `2147483648`, expected i32 at line 1 column 26"},
      {R"({"inner": {"x": -2147483648}, "kind": "k"})", "ok"},
      {R"({"inner": null})", "invalid type: null, expected struct Inner at line 1 column 14"},
      {R"({"inner": "x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 13"},
      {R"({"inner": {"on": null}})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"inner": {"name": {}}})", "invalid type: map, expected a string at line 1 column 19"},
      {R"({"quality": "Medium"})", "unknown variant `Medium`, expected one of `low`, `medium`, `high` at line 1 column 20"},
      {R"({"quality": null})", "expected value at line 1 column 13"},
      {R"({"quality": 1})", "expected value at line 1 column 13"},
      {R"({"quality": ["low"]})", "expected value at line 1 column 13"},
      {R"({"quality": {"high": null}, "kind": "k"})", "ok"},
      {R"({"quality": {"high": 1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"({"quality": {"High": null}})", "unknown variant `High`, expected one of `low`, `medium`, `high` at line 1 column 19"},
      {R"({"quality": {"high": null, "low": null}})", "expected value at line 1 column 25"},
      {R"({"quality": {}})", "expected value at line 1 column 14"},
      {R"({"ids": ["a", 5]})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"ids": null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"maxHeight": null, "opt": null, "kind": "k"})", "ok"},
      {R"(null)", "invalid type: null, expected struct Rec at line 1 column 4"},
      {R"([1, 2)", "EOF while parsing a list at line 1 column 5"},
      {R"(5)", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      // Faults are found in document order: a wrong value before broken syntax.
      {R"({"fps": 60.0, "x": })", "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
      {R"({"x": , "fps": 60.0})", "expected value at line 1 column 7"},
      {R"({"kind": "k"} x)", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST_F(JsonRead, RepeatedMissingAndUnknownKeys) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The repeat is placed at the second key's closing quote, column 16, whatever its value: the
  // same number, another one or a broken literal. Read by position, `[30]` fills fps and passes
  // the six optional fields, then stops at index 7, `kind`. Five elements for Inner's four fields
  // are trailing characters, yet a comma with nothing after it keeps its own message.
  const Case cases[] = {
      {R"({"fps": 1, "fps": 2})", "duplicate field `fps` at line 1 column 16"},
      {R"({"fps": 1, "fps": 1, "kind": "k"})", "duplicate field `fps` at line 1 column 16"},
      {R"({"fps": 1, "fps": tru})", "duplicate field `fps` at line 1 column 16"},
      {R"({"fps": 1})", "missing field `kind` at line 1 column 10"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {"{\n}", "missing field `kind` at line 2 column 1"},
      {R"({"kind": "k", "unknown": [1, {"a": null}], "Fps": "x"})", "ok"},
      {R"({"kind": "k", "unknown": [1, }})", "expected value at line 1 column 30"},
      {R"({"kind": "k", "unknown": 1e400})", "ok"},
      // By position; an element past the last field is refused.
      {R"(["k"])", "invalid type: string \"k\", expected u32 at line 1 column 4"},
      {R"([30, null, "high", [], {}, null, [], "k"])", "ok"},
      {R"([30])", "invalid length 7, expected struct Rec with 8 elements at line 1 column 4"},
      {R"({"kind":"k", "inner": [true, "n", 1, 2]})", "ok"},
      {R"({"kind":"k", "inner": [true, "n", 1, 2, 3]})", "trailing characters at line 1 column 41"},
      {R"({"kind":"k", "inner": [true, "n", 1, 2, ]})", "trailing comma at line 1 column 41"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST_F(JsonRead, TaggedRecordsReportMemberFaultsWhereTheListEnds) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Faults in the tag, and broken syntax, keep their own place: without `kind` the error stands at
  // the object's brace, column 24. Faults in the other members are found after the object has been
  // walked, so they move out to the list: a missing `id` is put at the closing bracket, or just
  // before the next element if there is one.
  const Case cases[] = {
      {R"({"kind": "k", "targets": [{"id": "x", "kind": "a"}, {"kind": "b", "id": "y", "extra": 5}]})", "ok"},
      {R"({"targets": [{"kind": "a"}]})", "missing field `id` at line 1 column 27"},
      {R"({"targets": [{"kind": "a"}, {"kind": "b", "id": "x"}]})", "missing field `id` at line 1 column 28"},
      {"{\"targets\": [\n  {\"kind\": \"a\"}\n  ]}", "missing field `id` at line 3 column 3"},
      {R"({"targets": [{"kind": "a", "id": 5}]})", "invalid type: integer `5`, expected a string at line 1 column 36"},
      {R"({"targets": [{"kind": "a", "id": "x", "id": "y"}]})", "duplicate field `id` at line 1 column 49"},
      {R"({"targets": [{"id": "x"}]})", "missing field `kind` at line 1 column 24"},
      {R"({"targets": [{"kind": "A"}]})", "unknown variant `A`, expected `a` or `b` at line 1 column 25"},
      {R"({"targets": [{"kind": null}]})", "invalid type: null, expected variant identifier at line 1 column 26"},
      {R"({"targets": [{"kind": "a", "kind": "a"}]})", "duplicate field `kind` at line 1 column 33"},
      {R"({"targets": [5]})", "invalid type: integer `5`, expected internally tagged enum Target at line 1 column 14"},
      {R"({"targets": [{"kind": "a", "id": "x", "zz": [}]})", "expected value at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;

  const auto r = read_text<Rec>(R"({"kind": "k", "targets": [{"id": "x", "kind": "a"}, {"kind": "b", "id": "y", "extra": 5}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->targets.size(), 2u);
  EXPECT_EQ(r->targets[0].variant, 0u);
  EXPECT_EQ(r->targets[0].id, "x");
  // The field was absent, so the default set in Target remains.
  EXPECT_EQ(r->targets[0].extra, "default");
  EXPECT_EQ(r->targets[1].variant, 1u);
  EXPECT_EQ(r->targets[1].id, "y");
}

TEST_F(JsonRead, ParsedValuesReadWithoutPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The text reader words some of these differently: a null `quality` is "expected value" there
  // but names the expected types here. A ninth element is an invalid length, not trailing
  // characters. The repeated `fps` passes because the parser has already kept only the last one.
  const Case cases[] = {
      {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"fps": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"fps": 1, "fps": 2, "kind": "k"})", "ok"},
      {R"({"quality": null})", "invalid type: null, expected string or map"},
      {R"({"quality": 5})", "invalid type: integer `5`, expected string or map"},
      {R"({"quality": ["low"]})", "invalid type: sequence, expected string or map"},
      {R"({"quality": {"medium": null}, "kind": "k"})", "ok"},
      {R"({"quality": {}})", "invalid value: map, expected map with a single key"},
      {R"({"quality": {"low": null, "high": null}})", "invalid value: map, expected map with a single key"},
      {R"({"quality": {"medium": 5}})", "invalid type: integer `5`, expected unit"},
      {R"({"quality": "Medium"})", "unknown variant `Medium`, expected one of `low`, `medium`, `high`"},
      {R"({})", "missing field `kind`"},
      {R"(null)", "invalid type: null, expected struct Rec"},
      {R"([30, null, "high", [], {}, null, [], "k", 1])", "invalid length 9, expected fewer elements in array"},
      {R"({"targets": [{"kind": "a"}]})", "missing field `id`"},
      {R"({"targets": [{"id": "x"}]})", "missing field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.message) << c.text;
  const auto r = read_value<Rec>(nlohmann::json::parse(R"({"fps": 1, "fps": 2, "kind": "k"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fps, 2u);
}

TEST_F(JsonRead, FaultsOfSkippedValuesOnlyCountWhenUsed) {
  // 200 levels are more than a reader may enter, but a skipped value is never entered, so the
  // limit does not apply to it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string skipped = R"({"kind": "k", "x": ["\uD800", "\uDC00x", "\uD800\u0041", "ÿ", 1e400, )" + deep + "]}";
  EXPECT_EQ(text_error(skipped), "ok");
  struct Case {
    std::string text;
    std::string message;
  };
  // The same faults fail once the value is wanted. The string given for `fps` reports its
  // surrogate before its wrong type, because the value is checked first. The deep array is refused
  // by type at its bracket, without being entered.
  const Case cases[] = {
      {R"({"kind": "\uDC00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"kind": "\uD800x"})", "unexpected end of hex escape at line 1 column 17"},
      {"{\"kind\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
      {R"({"fps": 1e400})", "number out of range at line 1 column 13"},
      {R"({"fps": "\uDC00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"fps": )" + deep + "}", "invalid type: sequence, expected u32 at line 1 column 8"},
      // Keys are always read.
      {R"({"\uDC00": 1})", "lone leading surrogate in hex escape at line 1 column 8"},
      // A broken escape is broken syntax even where the value is skipped.
      {R"({"kind": "k", "x": "\uD800\q"})", "invalid escape at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;

  // A reader that takes any value enters every container.
  nlohmann::json any;
  // The outer object is the first level, so the 127th bracket opens the 128th. Six bytes come
  // before the brackets, hence column 6 + 127 = 133.
  const Document nested = Document::parse(R"({"a": )" + std::string(130, '[') + std::string(130, ']') + "}");
  EXPECT_EQ(read_json(nested.root(), any).error().text(), "recursion limit exceeded at line 1 column 133");
}

TEST_F(JsonRead, NestingStopsAtTheLimitHoweverDeepTheValue) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "{\"a\":";
    return text + "1" + std::string(n, '}');
  };
  // As a text and as a parsed value (the page's JSON), read by a reader that
  // enters every container; 127 levels are read, the 128th is refused.
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // Each object level takes the five bytes `{"a":`, so the 128th brace is at column 127 * 5 + 1 =
  // 636.
  const Case cases[] = {
      {arrays(127), "ok", "ok"},
      {arrays(128), "recursion limit exceeded at line 1 column 128", "recursion limit exceeded"},
      {arrays(100000), "recursion limit exceeded at line 1 column 128", "recursion limit exceeded"},
      {objects(100000), "recursion limit exceeded at line 1 column 636", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto text = read_text<nlohmann::json>(c.text);
    EXPECT_EQ(text ? "ok" : text.error().text(), c.from_text) << c.text.size();
    const nlohmann::json parsed = nlohmann::json::parse(c.text);
    const auto value = read_value<nlohmann::json>(parsed);
    EXPECT_EQ(value ? "ok" : value.error().text(), c.from_value) << c.text.size();
  }
  // A value that a record skips may nest deeper in a parsed value; a text
  // stops at the parser's own bound.
  const std::string skipped = R"({"kind": "k", "x": )" + arrays(100000) + "}";
  // 19 bytes precede the brackets, so column 530 is the 511th of them and, with the outer object,
  // the 512th level. This bound holds even for skipped text.
  EXPECT_EQ(text_error(skipped), "recursion limit exceeded at line 1 column 530");
  EXPECT_EQ(value_error(skipped), "ok");
}

TEST_F(JsonRead, KeepLastAndOtherKeys) {
  struct Prefs {
    bool flag = false;
    std::map<std::string, std::string> ui;
    std::map<std::string, nlohmann::json> extra;
  } p;
  // `z` is unknown to the record, so its repeat is not refused even under Refuse: the callback
  // runs twice and its assignment keeps `[2]`. The repeated `b` is settled inside the map reader.
  const Document doc = Document::parse(R"({"z": 1, "ui": {"b": "1", "a": "2", "b": "3"}, "z": [2], "flag": true})");
  const auto ok = read_record(doc.root(), {"struct Prefs",
                                           {{"flag", into(p.flag)}, {"ui", into(p.ui)}},
                                           Repeats::Refuse,
                                           false,
                                           [&](const std::string& key, Value v) -> Read<void> {
                                             p.extra[key] = TRY(v.to_nlohmann());
                                             return {};
                                           }});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.ui, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(nlohmann::json(p.extra).dump(), R"({"z":[2]})");

  std::uint32_t fps = 0;
  const Document twice = Document::parse(R"({"fps": 1, "fps": 2})");
  ASSERT_TRUE(read_record(twice.root(), {"struct S", {{"fps", into(fps)}}, Repeats::KeepLast}));
  EXPECT_EQ(fps, 2u);
  const Document arr = Document::parse("[1]");
  // With reading by position turned off, an array is simply a wrong type, placed before its
  // bracket at column 0.
  EXPECT_EQ(read_record(arr.root(), {"struct S", {{"fps", into(fps)}}, Repeats::Refuse, false}).error().text(),
            "invalid type: sequence, expected struct S at line 1 column 0");
}

TEST_F(JsonRead, FixedLengthArrays) {
  struct Case {
    std::string text;
    std::string file;
    std::string page;
  };
  // Too few elements are reported at the closing bracket; a surplus one is reported at its own
  // first byte, but only in text. A parsed value gives the total length instead.
  const Case cases[] = {
      {"[0, 0, 1920, 1080]", "ok", "ok"},
      {"[0, 0]", "invalid length 2, expected an array of length 4 at line 1 column 6",
       "invalid length 2, expected an array of length 4"},
      {"[0, 0, 1, 2, 3]", "trailing characters at line 1 column 14", "invalid length 5, expected fewer elements in array"},
      {"[0, -1, 1, 2]", "invalid value: integer `-1`, expected u32 at line 1 column 6", "invalid value: integer `-1`, expected u32"},
      {"{}", "invalid type: map, expected an array of length 4 at line 1 column 0",
       "invalid type: map, expected an array of length 4"},
  };
  for (const auto& c : cases) {
    const Document doc = Document::parse(c.text);
    std::array<std::uint32_t, 4> tile{};
    const auto r = read_json(doc.root(), tile);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.file) << c.text;
    const Document page = Document::from_value(nlohmann::json::parse(c.text));
    const auto p = read_json(page.root(), tile);
    EXPECT_EQ(p ? "ok" : p.error().text(), c.page) << c.text;
  }
}

TEST_F(JsonRead, MessagesQuoteStrings) {
  EXPECT_EQ(quote_for_message("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
  EXPECT_EQ(quote_for_message("é"), "\"é\"");
}

TEST_F(JsonWrite, PrettyLayout) {
  nlohmann::ordered_json v;
  v["b"] = 1;
  v["a"] = nlohmann::ordered_json::array();
  v["c"] = nlohmann::ordered_json::object();
  // nlohmann makes an array of this list, but an object of the next one, where each entry is a
  // pair that starts with a string.
  v["d"] = {1, "x"};
  v["e"] = {{"f", nullptr}, {"g", {{"h", true}}}};
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": null,\n"
            "    \"g\": {\n"
            "      \"h\": true\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact(v), R"({"b":1,"a":[],"c":{},"d":[1,"x"],"e":{"f":null,"g":{"h":true}}})");
  EXPECT_EQ(to_pretty(nlohmann::ordered_json::object()), "{}");
  EXPECT_EQ(to_pretty(nlohmann::json::array()), "[]");
  // nlohmann::json sorts its members by name.
  EXPECT_EQ(to_compact(nlohmann::json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

TEST_F(JsonWrite, Escaping) {
  // The slash, the byte 0x7f and characters beyond ASCII are written as they are; control
  // characters without a short form get four lower-case hex digits.
  EXPECT_EQ(to_compact(nlohmann::ordered_json("\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9 \xe2\x82\xac")),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9 \xe2\x82\xac\"");
  // The length is given because the literal would otherwise end at its zero byte.
  std::string zero("a\0b", 3);
  EXPECT_EQ(to_compact(nlohmann::ordered_json(zero)), "\"a\\u0000b\"");
  EXPECT_EQ(to_compact(nlohmann::ordered_json{{"k\"ey", 1}}), "{\"k\\\"ey\":1}");
}

TEST_F(JsonWrite, NumberForms) {
  struct Case {
    double value;
    std::string text;
  };
  // Plain notation runs from 1e-5 up to below 1e16: 1e15 is written out in full, 1e16 and 1e-6
  // take an exponent. A whole number in plain notation keeps `.0`, so it reads back as a Float.
  // Digits are as few as still give the same double, which for 0.1 + 0.2 means seventeen.
  const Case cases[] = {
      {30.0, "30.0"},          {0.5, "0.5"},          {1e21, "1e21"},
      {1e16, "1e16"},          {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"}, {1e-7, "1e-7"},     {1e-5, "0.00001"},
      {1e-6, "1e-6"},          {-0.0, "-0.0"},        {0.0, "0.0"},
      {1.5e300, "1.5e300"},    {2.5e-10, "2.5e-10"},  {0.1 + 0.2, "0.30000000000000004"},
      {-12.25, "-12.25"},      {123456789012345680000.0, "1.2345678901234568e20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text);
    EXPECT_EQ(to_compact(nlohmann::ordered_json(c.value)), c.text);
  }
  // JSON has no spelling for NaN, so it is written as null.
  EXPECT_EQ(to_compact(nlohmann::ordered_json(std::nan(""))), "null");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(std::uint32_t{60})), "60");
}

TEST_F(JsonWrite, RoundTrips) {
  // These texts already have the layout of to_pretty, with keys sorted by name, because
  // nlohmann::json would reorder any others and the comparison is byte for byte.
  const std::string texts[] = {
      "{\n  \"a\": [\n    1,\n    -2,\n    3.5,\n    1e21\n  ],\n  \"b\": {},\n  \"c\": \"x\\ny\\u0001\\\"\"\n}",
      "[]",
      "{\n  \"deep\": [\n    [\n      {\n        \"é\": null\n      }\n    ]\n  ]\n}",
  };
  for (const auto& text : texts) {
    const Document doc = Document::parse(text);
    ASSERT_FALSE(doc.syntax_error()) << text;
    nlohmann::json value;
    ASSERT_TRUE(read_json(doc.root(), value));
    EXPECT_EQ(to_pretty(value), text);
    // And through nlohmann's own parser, which the page's JSON comes from.
    EXPECT_EQ(to_pretty(nlohmann::json::parse(text)), text);
  }
}

}  // namespace
}  // namespace zavo::json
