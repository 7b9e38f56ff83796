/*
 * Turns the text of a segment list into Segment values, using std::from_chars so that the
 * program's locale can't change how a decimal point is read. parse_segment_list cuts the text into
 * lines, parse_segment_line cuts a line into name and times, and parse_segment_index checks the
 * name. A failure at a lower level returns nullopt, which drops that line alone.
 */
#include "core/pipeline/segments.hpp"

#include <charconv>

#include "core/base/unicode.hpp"

namespace zavo {
namespace {

std::optional<double> parse_seconds(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  std::string_view s = trimmed;
  if (s.empty()) return std::nullopt;
  // Decimal numbers only: from_chars would also take "inf" and "nan".
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return std::nullopt;
  // from_chars accepts a minus but no plus, so one plus is removed here. A second sign is refused,
  // or "+-1" would pass as -1.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops quietly at the first character it can't use: "1.5-2" yields 1.5 with end at
  // the second minus, so leftover text must count as failure.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_segment_index(std::string_view name) {
  if (name.size() < 7 || !name.starts_with("seg_") || !name.ends_with(".ts")) return std::nullopt;
  std::string_view digits = name.substr(4, name.size() - 7);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Segment> parse_segment_line(std::string_view line) {
  const std::string trimmed = trim_unicode(line);
  std::string_view rest = trimmed;
  // Fields are split off from the right, so extra commas stay in the name, where the index check
  // refuses them.
  const auto last_comma = rest.rfind(',');
  if (last_comma == std::string_view::npos) return std::nullopt;
  const auto end = parse_seconds(rest.substr(last_comma + 1));
  if (!end) return std::nullopt;
  rest = rest.substr(0, last_comma);
  const auto middle_comma = rest.rfind(',');
  if (middle_comma == std::string_view::npos) return std::nullopt;
  const auto start = parse_seconds(rest.substr(middle_comma + 1));
  if (!start) return std::nullopt;
  const std::string name_trimmed = trim_unicode(rest.substr(0, middle_comma));
  std::string_view name = name_trimmed;
  while (name.starts_with('"')) name.remove_prefix(1);
  while (name.ends_with('"')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  const auto index = parse_segment_index(name);
  if (!index) return std::nullopt;
  return Segment{.name = std::string(name), .index = *index, .start = *start, .end = *end, .size = 0};
}

std::vector<Segment> parse_segment_list(std::string_view text) {
  std::vector<Segment> out;
  const auto last = text.rfind('\n');
  if (last == std::string_view::npos) return out;
  std::string_view body = text.substr(0, last);
  while (true) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto segment = parse_segment_line(line)) out.push_back(std::move(*segment));
    // This must come before remove_prefix: npos + 1 wraps to 0, and the loop would repeat the last
    // line forever.
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace zavo
