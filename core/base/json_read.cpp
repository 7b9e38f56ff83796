/*
 * Turns parsed JSON values into typed fields and reports faults in the order the document presents
 * them. Reading a record checks the value, enters it, then walks its members by key or its
 * elements by position, calling the reader stored with each field. A tagged object takes a detour:
 * its other members are gathered without positions and given to a callback, which can pass them
 * back to the second record reader. Errors that arrive without a position are given one by the
 * enclosing container on the way out.
 */
#include "core/base/json_read.hpp"

#include <algorithm>

namespace zavo::json {

namespace {

std::optional<std::size_t> find_field(const Record& record, std::string_view key) {
  for (std::size_t f = 0; f < record.fields.size(); ++f)
    if (record.fields[f].key == key) return f;
  return std::nullopt;
}

// Fields are written as their members are met, so a failure can leave the target partly filled.
// Members before a break in the text are still read first, so their faults win over the syntax
// error.
Read<void> read_members(Value container, const Members& members, const Record& record, bool complete) {
  std::vector<bool> seen(record.fields.size(), false);
  for (std::size_t i = 0; i < members.items.size(); ++i) {
    const std::string& key = *members.items[i].first;
    const Value value = members.items[i].second;
    if (const auto f = find_field(record, key)) {
      // Tested before the value is looked at: `{"fps": 1, "fps": tru}` reports the duplicate, not
      // the broken literal.
      if (seen[*f] && record.repeats == Repeats::Refuse)
        return std::unexpected(container.error_at(members.key_ends[i], fmt::format("duplicate field `{}`", key)));
      seen[*f] = true;
      if (auto ok = value.check(); !ok) return ok;
      if (auto ok = record.fields[*f].read(value); !ok)
        return std::unexpected(place_late_error(container, i, std::move(ok.error())));
    } else if (record.other) {
      if (auto ok = value.check(); !ok) return ok;
      if (auto ok = record.other(key, value); !ok)
        return std::unexpected(place_late_error(container, i, std::move(ok.error())));
    } else {
      if (auto ok = skip(value); !ok) return ok;
    }
  }
  // Must come before the missing-field loop, or a cut object such as `{"fps": 1` would be blamed
  // for a field that its lost part might have held.
  if (!complete) return std::unexpected(container.syntax_error());
  for (std::size_t f = 0; f < record.fields.size(); ++f)
    if (record.fields[f].required && !seen[f])
      return std::unexpected(container.error_at(container.end(), fmt::format("missing field `{}`", record.fields[f].key)));
  return {};
}

// The items point at the raw items' own key strings, so the result must not outlive them.
Members members_of(Value v) {
  Members m{v, {}, {}};
  m.items.reserve(v.size());
  m.key_ends.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    m.items.emplace_back(&v.raw_item(i).key, v.item(i));
    m.key_ends.push_back(v.raw_item(i).key_end);
  }
  return m;
}

Read<void> read_by_position(Value v, const Record& record) {
  const std::size_t n = record.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < v.size()) {
      const Value element = v.item(i);
      if (auto ok = element.check(); !ok) return ok;
      if (auto ok = record.fields[i].read(element); !ok)
        return std::unexpected(place_late_error(v, i, std::move(ok.error())));
      continue;
    }
    if (!v.complete()) return std::unexpected(v.syntax_error());
    // The length reported is the index of the first absent required field, not the array's size:
    // `[30]` read as eight fields with only the last required gives "invalid length 7". Absent
    // optional fields are passed over.
    if (record.fields[i].required)
      return std::unexpected(
          v.error_at(v.end(), fmt::format("invalid length {}, expected {} with {} elements", i, record.expected, n)));
  }
  return finish_positional(v, n);
}

}  // namespace

Read<void> finish_positional(Value v, std::size_t n) {
  if (v.size() > n) {
    // The offset just after the extra element's first byte: in `[0, 0, 1, 2, 3]` with n = 4 that
    // element begins at offset 13, giving column 14.
    if (v.positioned() && v.document().positioned())
      return std::unexpected(v.error_at(v.item(n).begin() + 1, "trailing characters"));
    return std::unexpected(v.error_at(v.end(), fmt::format("invalid length {}, expected fewer elements in array", v.size())));
  }
  if (!v.complete()) {
    JsonError error = v.syntax_error();
    // With exactly n elements and a break after the comma, the fault lies in a surplus element, so
    // the wording changes but the position stays. A trailing comma keeps its own message.
    if (v.size() == n && v.cut_after_comma() && error.message != "trailing comma") error.message = "trailing characters";
    return std::unexpected(std::move(error));
  }
  return {};
}

JsonError place_late_error(Value container, std::size_t index, JsonError error) {
  // An error that already has a position passes through unchanged, so the innermost placement
  // holds while it travels out through nested containers.
  if (error.position || !container.positioned() || !container.document().positioned()) return error;
  std::uint32_t offset;
  // In `{"targets": [{"kind": "a"}]}` the missing `id` lands on the `]`, column 27. With `, ` and
  // a second element after the first, it lands on column 28, just before that element.
  const bool last = index + 1 >= container.size();
  if (last && container.complete()) {
    offset = container.end();
  } else if (container.is_array() && !last) {
    offset = container.item(index + 1).begin();
  } else {
    offset = container.raw_item(index).after;
  }
  error.position = container.document().position_of(offset);
  return error;
}

Read<void> read_record(Value v, const Record& record) {
  if (auto ok = v.check(); !ok) return ok;
  if (v.is_object() || (v.is_array() && record.by_position))
    if (auto ok = v.enter(); !ok) return ok;
  if (v.is_object()) return read_members(v, members_of(v), record, v.complete());
  if (v.is_array() && record.by_position) return read_by_position(v, record);
  return std::unexpected(v.invalid_type(record.expected));
}

Read<void> read_record(const Members& members, const Record& record) {
  // Passing `true` relies on read_tagged having refused an incomplete object before it hands the
  // members on.
  return read_members(members.container, members, record, true);
}

std::string expected_variants(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace {

// The comparison is exact, case included. `at` only places the error, at the offset the caller
// picks: the end of a string or of a key.
Read<std::size_t> find_variant(Value at, std::uint32_t offset, const std::string& spelling,
                               std::span<const std::string_view> names) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == spelling) return k;
  return std::unexpected(
      at.error_at(offset, fmt::format("unknown variant `{}`, expected {}", spelling, expected_variants(names))));
}

}  // namespace

Read<std::size_t> read_variant(Value v, std::span<const std::string_view> names) {
  if (auto ok = v.check(); !ok) return std::unexpected(ok.error());
  const bool stream = v.positioned() && v.document().positioned();
  if (v.is_string()) return find_variant(v, v.end(), v.as_string(), names);
  if (v.is_object()) {
    if (auto ok = v.enter(); !ok) return std::unexpected(ok.error());
    if (v.size() == 0) {
      if (!v.complete()) return std::unexpected(v.syntax_error());
      if (stream) return std::unexpected(v.error_at(v.end(), "expected value"));
      return std::unexpected(v.error_here("invalid value: map, expected map with a single key"));
    }
    // A parsed value with two keys is refused at once. For text the first key and its value are
    // judged first, so `{"High": null, "low": null}` reports the unknown variant.
    if (!stream && v.size() > 1) return std::unexpected(v.error_here("invalid value: map, expected map with a single key"));
    const auto variant = find_variant(v, v.raw_item(0).key_end, v.key(0), names);
    if (!variant) return variant;
    const Value unit = v.item(0);
    if (auto ok = unit.check(); !ok) return std::unexpected(ok.error());
    if (!unit.is_null()) return std::unexpected(unit.invalid_type("unit"));
    if (v.size() > 1) return std::unexpected(v.error_at(v.raw_item(0).after, "expected value"));
    if (!v.complete()) return std::unexpected(v.syntax_error());
    return variant;
  }
  if (stream) return std::unexpected(v.error_at(v.begin() + 1, "expected value"));
  return std::unexpected(v.invalid_type("string or map"));
}

Read<void> read_tagged(Value v, const Tagged& tagged, const std::function<Read<void>(std::size_t, const Members&)>& body) {
  if (auto ok = v.check(); !ok) return ok;
  if (!v.is_object()) return std::unexpected(v.invalid_type(tagged.expected));
  if (auto ok = v.enter(); !ok) return ok;
  // Dropping positions here makes errors from `body` arrive without one, which is what lets
  // place_late_error put them in the outer container.
  Members rest{v.unpositioned(), {}, {}};
  std::optional<std::size_t> variant;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Value value = v.item(i);
    if (v.key(i) == tagged.tag) {
      if (variant) return std::unexpected(v.error_at(v.raw_item(i).key_end, fmt::format("duplicate field `{}`", tagged.tag)));
      if (auto ok = value.check(); !ok) return ok;
      if (!value.is_string()) return std::unexpected(value.invalid_type("variant identifier"));
      const auto found = find_variant(value, value.end(), value.as_string(), tagged.variants);
      if (!found) return std::unexpected(found.error());
      variant = *found;
    } else {
      // Syntax is checked now, while the value still has its position; the copy kept in `rest` has
      // none.
      if (auto ok = skip(value); !ok) return ok;
      rest.items.emplace_back(&v.raw_item(i).key, value.unpositioned());
      rest.key_ends.push_back(v.raw_item(i).key_end);
    }
  }
  if (!v.complete()) return std::unexpected(v.syntax_error());
  if (!variant) return std::unexpected(v.error_at(v.end(), fmt::format("missing field `{}`", tagged.tag)));
  return body(*variant, rest);
}

Read<void> skip(Value v) { return v.check_complete(); }

Read<void> read_json(Value v, bool& out) {
  if (auto ok = v.check(); !ok) return ok;
  if (v.type() != Type::Bool) return std::unexpected(v.invalid_type("a boolean"));
  out = v.as_bool();
  return {};
}

Read<void> read_json(Value v, double& out) {
  if (auto ok = v.check(); !ok) return ok;
  switch (v.type()) {
    // Integers are accepted too; beyond 2^53 they may round, as 9007199254740993 becomes
    // 9007199254740992.
    case Type::Unsigned: out = static_cast<double>(v.as_unsigned()); return {};
    case Type::Signed: out = static_cast<double>(v.as_signed()); return {};
    case Type::Float: out = v.as_float(); return {};
    default: return std::unexpected(v.invalid_type("f64"));
  }
}

Read<void> read_string(Value v, std::string& out, std::string_view expected) {
  if (auto ok = v.check(); !ok) return ok;
  if (!v.is_string()) return std::unexpected(v.invalid_type(expected));
  out = v.as_string();
  return {};
}

Read<void> read_json(Value v, std::string& out) { return read_string(v, out, "a string"); }

Read<void> read_json(Value v, std::filesystem::path& out) {
  std::string text;
  if (auto ok = read_string(v, text, "path string"); !ok) return ok;
  out = std::filesystem::path(std::move(text));
  return {};
}

Read<void> read_json(Value v, nlohmann::json& out) {
  auto value = v.to_nlohmann();
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

}  // namespace zavo::json
