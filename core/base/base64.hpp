// Base64 (RFC 4648) in the two forms the program uses:
//   standard   alphabet A-Z a-z 0-9 + /, padded with "=" (data URLs of previews)
//   URL-safe   alphabet A-Z a-z 0-9 - _, no padding (request signing, tokens)
//
// Decoding is strict: only the form's own alphabet, the padding exactly as the
// form writes it, no white space, and unused low bits of the last character
// zero, so every byte string has one text. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavo {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zavo
