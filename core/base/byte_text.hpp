// Bytes written as text, through libsodium's encoders:
//   standard Base64   alphabet A-Z a-z 0-9 + /, padded with "=" (data URLs of previews)
//   URL-safe Base64   alphabet A-Z a-z 0-9 - _, no padding (request signing, tokens)
//   hex               two lower-case digits a byte (digests, random tokens)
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

std::string hex_encode(std::string_view bytes);

}  // namespace zavo
