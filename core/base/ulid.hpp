// ULIDs: the identifiers of library items, snapshots, sessions and store
// tokens. 26 characters of Crockford base32 (digits and upper-case letters
// without I, L, O and U): 48 bits of milliseconds since the Unix epoch, then
// 80 random bits. Texts of ULIDs made at later milliseconds sort after
// earlier ones.
//
// Any thread. The random bits come from the system's random source
// (getrandom); the functions cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zavo {

// A fresh ULID text: the current system time and 80 new random bits.
std::string new_ulid();

// The ULID text for a time (only its lower 48 bits are used) and the given
// 10 bytes of randomness, first byte most significant.
std::string ulid_at(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& randomness);

// True when the text is a ULID: exactly 26 Crockford base32 digits (a digit,
// or a letter other than I, L, O and U), in either case.
bool is_ulid(std::string_view text);

// Fills the bytes from the system's random source (getrandom, with
// /dev/urandom behind it).
void fill_system_random(std::span<std::uint8_t> bytes);

}  // namespace zavo
