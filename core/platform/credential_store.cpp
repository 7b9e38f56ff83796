/*
 * Builds the credential errors and checks size limits before anything reaches the store.
 * CredentialEntry::open checks the account, set checks the secret, and only then does the store
 * get the call.
 */
#include "core/platform/credential_store.hpp"

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace zavo::platform {

CredentialError CredentialError::no_access(std::string_view why) {
  return {CredentialFault::NoAccess, fmt::format("Couldn't access platform secure storage: {}", why)};
}
CredentialError CredentialError::failure(std::string_view why) {
  return {CredentialFault::Failure, fmt::format("Platform secure storage failure: {}", why)};
}
CredentialError CredentialError::bad_encoding() { return {CredentialFault::BadEncoding, "Data is not UTF-8 encoded"}; }
CredentialError CredentialError::too_long(std::string_view attribute, std::size_t limit) {
  return {CredentialFault::TooLong, fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

// Needs the decoder to report a length of at least 1 each time, or the loop would not end.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    // Code points above 0xFFFF take a surrogate pair in UTF-16, so "a" and one emoji make 3 units.
    units += c.value > 0xFFFF ? 2 : 1;
    i += c.length;
  }
  return units;
}

CredentialResult<CredentialEntry> CredentialEntry::open(CredentialStore& store, std::string service,
                                                        std::string account) {
  // Counts UTF-8 bytes, so a non-ASCII character uses up more than one.
  if (account.size() > kAccountLimit) return std::unexpected(CredentialError::too_long("user", kAccountLimit));
  return CredentialEntry(store, std::move(service), std::move(account));
}

CredentialResult<void> CredentialEntry::set(std::string_view secret) const {
  // Each unit is two bytes: "é" counts as 2, an emoji as 4. A secret of exactly the limit passes.
  if (utf16_units(secret) * 2 > kSecretLimit)
    return std::unexpected(CredentialError::too_long("password encoded as UTF-16", kSecretLimit));
  return store_->set(service_, account_, secret);
}

}  // namespace zavo::platform
