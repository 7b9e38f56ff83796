/*
 * Keeps one secret per upload target in the credential store the caller passes in. Reading,
 * storing and clearing open their entry through one helper that trims the id and refuses a blank
 * one, so they agree on the account name. The migration reads the former service's entry directly
 * but writes through the normal store routine, so an old secret meets the same trimming and blank
 * check as a new one.
 */
#include "core/upload/secrets.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/unicode.hpp"

namespace zavo::upload {

CoreError keychain_error(const platform::CredentialError& error) {
  return CoreError::invalid(fmt::format("Keychain error: {}", error.text));
}

Result<platform::CredentialEntry> secret_entry(platform::CredentialStore& store, std::string_view service,
                                               std::string_view target_id) {
  const std::string id = trim_unicode(target_id);
  // The check has to come before the prefix is added: "target:" alone is not empty and would pass
  // as an account name.
  if (id.empty()) return fail(CoreError::invalid("Missing upload target id."));
  auto entry = platform::CredentialEntry::open(store, std::string(service), "target:" + id);
  if (!entry) return fail(keychain_error(entry.error()));
  return std::move(*entry);
}

Result<std::optional<std::string>> read_secret(platform::CredentialStore& store, std::string_view target_id) {
  const auto entry = TRY(secret_entry(store, kSecretService, target_id));
  auto secret = entry.get();
  if (secret) return std::optional<std::string>(std::move(*secret));
  // Callers have two levels to test: the Result for a store failure, then the optional for a
  // secret.
  if (secret.error().fault == platform::CredentialFault::NoEntry) return std::optional<std::string>();
  return fail(keychain_error(secret.error()));
}

Result<void> store_secret(platform::CredentialStore& store, std::string_view target_id, std::string_view secret) {
  const std::string trimmed = trim_unicode(secret);
  if (trimmed.empty()) return fail(CoreError::invalid("The secret is empty."));
  const auto entry = TRY(secret_entry(store, kSecretService, target_id));
  if (auto ok = entry.set(trimmed); !ok) return fail(keychain_error(ok.error()));
  return {};
}

Result<void> clear_secret(platform::CredentialStore& store, std::string_view target_id) {
  const auto entry = TRY(secret_entry(store, kSecretService, target_id));
  auto removed = entry.remove();
  if (!removed && removed.error().fault != platform::CredentialFault::NoEntry)
    return fail(keychain_error(removed.error()));
  return {};
}

void migrate_secrets(platform::CredentialStore& store, const std::vector<std::string>& target_ids) {
  std::size_t copied = 0;
  for (const auto& id : target_ids) {
    auto present = read_secret(store, id);
    // A failed read skips the target as well, since it leaves unknown whether a current secret
    // would be overwritten.
    if (!present || *present) continue;
    auto old_entry = secret_entry(store, kFormerSecretService, id);
    if (!old_entry) continue;
    auto old_secret = old_entry->get();
    if (!old_secret) continue;
    // A former secret of spaces alone is refused here, so its target stays without a current entry
    // and warns again on the next run.
    if (auto stored = store_secret(store, id, *old_secret); !stored) {
      log::warn("zavo_lib::secrets", "could not migrate secret for {}: {}", id, stored.error().fmt());
      continue;
    }
    ++copied;
  }
  if (copied > 0)
    log::info("zavo_lib", "migration: copied {} upload secret(s) from the old keychain entries", copied);
}

}  // namespace zavo::upload
