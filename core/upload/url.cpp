/*
 * Turns URL text into a Url of ready-encoded pieces and joins such pieces back into text.
 * parse_url cuts the scheme, then either keeps the remainder nearly raw or splits it into tail,
 * credentials, host and port, encoding or normalising each piece as it is stored. parse_host picks
 * the IPv6, IPv4 or domain route, and special_path resolves the path. The first fault ends the
 * parse and is returned as text. Url::serialize encodes nothing, so fields set by hand must
 * already be encoded.
 */
#include "core/upload/url.hpp"

#include "core/base/ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace zavo::upload {

namespace {

using Fault = std::unexpected<std::string>;

bool is_alpha(char c) { return is_ascii_alnum(c) && !is_ascii_digit(c); }
bool is_hex(char c) { return ascii_hex_value(c) >= 0; }

// Having a value here also selects the route in parse_url: these schemes get the full authority
// and path parsing, the rest do not.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// "file" is special without having a port, so its query uses the SpecialQuery set although its
// remainder is not split into host and path.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// The percent-encode sets of the URL rules.
enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };
// "%" is in none of the sets, so an escape already in the input passes unchanged: "%20" stays
// "%20" and does not become "%2520".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything above "~"
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment: return any(" \"<>`");
    case Set::Query: return any(" \"#<>");
    case Set::SpecialQuery: return any(" \"#<>'");
    case Set::Path: return any(" \"#<>?^`{}");
    case Set::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}
void encode_into(std::string& out, std::string_view text, Set set) {
  for (char ch : text) {
    // The unsigned cast keeps bytes from 0x80 up positive where char is signed. Each byte of a
    // UTF-8 sequence gets its own escape, so "é" becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set))
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
}
std::string encoded(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so "%4" and "%zz" come out
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(ascii_hex_value(s[i + 1]) * 16 + ascii_hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Reached by a bare "0x", whose prefix has been removed: it counts as zero. A plain "0" is too
  // short for the octal branch and is read as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c))
      d = ascii_hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * radix + d;
    // Stopping here keeps a very long number from wrapping round to a small, acceptable one. The
    // bound is about 2^40, while parse_ipv4 accepts at most 2^32 - 1, so the returned value is
    // still refused there.
    if (value > 0xFFFFFFFFull * 256) return value;  // far out of range; stays out of range
  }
  return value;
}

// Decides whether a host must be an IPv4 address, by its last part alone. All-digit parts count
// even when they are no valid number: "a.09" goes to parse_ipv4 and is refused instead of passing
// as a domain.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4". An empty host has a single empty
  // part and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fault("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return Fault("invalid IPv4 address");
    auto n = ipv4_number(p);
    if (!n) return Fault("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Fault("invalid IPv4 address");
  // With n parts the last may span 5 - n bytes: one number may reach 2^32 - 1, the last of four
  // only 255.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return Fault("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return Fault("invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // The longest run of two or more zero pieces is compressed (the first of equals).
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from a length of 1, the strict comparison skips single zero pieces and keeps the
    // earlier of two equal runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so only one more is needed; a
      // run at the start has to write both. Thus 1,0,0,0,0,0,0,2 gives "[1::2]" and all zeros give
      // "[::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Fault("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks so that an escaped delimiter cannot slip through: "a%2Fb"
  // becomes "a/b" and is refused.
  const std::string decoded = percent_decode(input);
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return Fault("international domain names are not supported");
  }
  std::string ascii = ascii_lower(decoded);
  if (ascii.empty()) return Fault("empty host");
  for (char ch : ascii) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return Fault("invalid domain character");
  }
  // Must see the decoded, lower-cased text, since escaped digits also make an IPv4 address.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: "\" counts as "/", dot segments are resolved.
std::string special_path(std::string_view p) {
  std::vector<std::string> segments;
  std::string buffer;
  std::size_t i = (!p.empty() && (p[0] == '/' || p[0] == '\\')) ? 1 : 0;
  for (;; ++i) {
    const bool end = i >= p.size();
    const char c = end ? '\0' : p[i];
    if (end || c == '/' || c == '\\') {
      // The buffer is compared in its encoded form, which is why the dot tests also accept "%2e"
      // spellings. Going up from the root does nothing.
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." gives "/a/" and "/a/." gives "/a/".
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
    } else {
      encode_into(buffer, std::string_view(&p[i], 1), Set::Path);
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::path_and_query() const { return query ? path + "?" + *query : path; }

std::expected<Url, std::string> parse_url(std::string_view raw) {
  // C0 controls and spaces around the URL go; tabs and line breaks inside it too.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  std::size_t colon = 0;
  // The emptiness test must come first, as input[0] is read right after it.
  if (input.empty() || !is_alpha(input[0])) return Fault("relative URL without a base");
  while (colon < input.size() &&
         (is_alpha(input[colon]) || is_ascii_digit(input[colon]) || input[colon] == '+' || input[colon] == '-' ||
          input[colon] == '.'))
    ++colon;
  if (colon >= input.size() || input[colon] != ':') return Fault("relative URL without a base");
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Fragment and query come off the end first.
  auto split_tail = [&](std::string_view& part) {
    // The fragment is cut before the query is looked for, since a "?" after "#" belongs to the
    // fragment: "a#b?c" has the fragment "b?c" and no query.
    if (const std::size_t hash = part.find('#'); hash != std::string_view::npos) {
      url.fragment = encoded(part.substr(hash + 1), Set::Fragment);
      part = part.substr(0, hash);
    }
    if (const std::size_t q = part.find('?'); q != std::string_view::npos) {
      url.query = encoded(part.substr(q + 1), url.special ? Set::SpecialQuery : Set::Query);
      part = part.substr(0, q);
    }
  };

  // Has to be set before split_tail runs, which reads it to choose the query's encode set.
  url.special = is_special(url.scheme);
  if (!default_port(url.scheme)) {
    // "file" and the non-special schemes: kept as they stand.
    split_tail(rest);
    url.path = std::string(rest);
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view remaining = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  split_tail(remaining);

  // The last "@" ends the credentials; earlier ones belong to them and are encoded as "%40". The
  // first ":" inside separates user name from password, so a password may contain more colons.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t c = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, c), Set::Userinfo);
    if (c != std::string_view::npos) url.password = encoded(userinfo.substr(c + 1), Set::Userinfo);
    authority = authority.substr(at + 1);
    if (authority.empty()) return Fault("invalid credentials: the host is missing");
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // Brackets are handled first because the colons inside an IPv6 address would otherwise be taken
  // for the start of a port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fault("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fault("invalid port number");
      port_text = after.substr(1);
    }
  } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (host_text.empty()) return Fault("empty host");
  // An empty port, as in "example.com:", is accepted and leaves port unset.
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return Fault("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so value cannot overflow however many digits follow; leading
      // zeros are harmless.
      if (value > 65535) return Fault("invalid port number");
    }
    if (value != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }
  auto host = parse_host(host_text);
  if (!host) return Fault(host.error());
  url.host = std::move(*host);
  // split_tail has already taken query and fragment off remaining. When nothing is left,
  // special_path still yields "/".
  url.path = special_path(remaining);
  return url;
}

}  // namespace zavo::upload
