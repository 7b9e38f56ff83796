/*
 * Turns a JSON value into text by recursive descent, appending to a single string. The public
 * functions differ only in the flag they hand to render, which starts write at depth 0. From there
 * write picks the output by value type, calls itself one level deeper for array elements and
 * object members, and sends strings and member names through append_quoted.
 */
#include "core/base/json_write.hpp"

#include <cmath>

#include "core/base/json.hpp"

namespace zavo::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, so they would
    // pass the c < 0x20 test and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

template <class J>
void write(std::string& out, const J& v, bool pretty, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // Discarded and binary values have no JSON form, so null keeps the output parseable.
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Read as unsigned because values above the int64_t maximum would turn negative.
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string:
      append_quoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        write(out, element, pretty, depth + 1);
      }
      // If first is still true, no element was written and the bracket stays on the same line;
      // otherwise it returns to the array's own indent.
      if (pretty && !first) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        append_quoted(out, it.key());
        out += pretty ? ": " : ":";
        write(out, it.value(), pretty, depth + 1);
      }
      if (pretty && !first) newline(depth);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string render(const J& v, bool pretty) {
  std::string out;
  write(out, v, pretty, 0);
  return out;
}

}  // namespace

std::string to_pretty(const nlohmann::ordered_json& value) { return render(value, true); }
std::string to_pretty(const nlohmann::json& value) { return render(value, true); }
std::string to_compact(const nlohmann::ordered_json& value) { return render(value, false); }
std::string to_compact(const nlohmann::json& value) { return render(value, false); }

}  // namespace zavo::json
