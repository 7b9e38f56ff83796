// Url: an absolute URL parsed by the WHATWG URL rules (what browsers and
// Node's `URL` do), and its serialised form.
//
// One parsed form serves both sides of a sharing request: the text handed to
// libcurl is `serialize()`, and the path that a request signature covers is
// `path_and_query()` of the same value, so the path signed is the path sent.
//
// Covered: schemes (lower-cased), the special schemes http, https, ws, wss and
// ftp with their authority (user name and password, host, port with the
// scheme's default dropped), domain hosts (percent-decoded, ASCII lower-cased,
// forbidden code points refused), IPv4 hosts in every numeric form the rules
// allow (decimal, octal, hexadecimal, fewer than four parts), IPv6 hosts,
// paths with "." and ".." segments and "\" as "/", and the percent-encoding of
// paths, queries, fragments and user information. A host with characters
// beyond ASCII is refused (no IDNA here). Other schemes ("file", "mailto",
// "localhost" in "localhost:8080") parse as long as the scheme is well formed;
// their remainder is kept as it stands.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zavo::upload {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host; none for a URL without one
  std::optional<std::uint16_t> port;  // none: the scheme's default (or no port)
  std::string path;  // serialised path ("/" at least for special schemes)
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"
  bool special = false;

  std::string serialize() const;
  // The path, and "?" with the query when there is one (even an empty one):
  // what stands on the request line.
  std::string path_and_query() const;
  bool operator==(const Url&) const = default;
};

// The URL, or the parser's description of the fault ("relative URL without a
// base", "invalid port number", …).
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace zavo::upload
