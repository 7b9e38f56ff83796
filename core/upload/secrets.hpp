// Upload-target secrets in the credential store: one entry per target under
// the service "io.zavo.app", account "target:{id}" with the id trimmed (so
// " a" and "a" name one entry), the secret stored trimmed and never empty.
//
// Every routine blocks on the store (blocking pool only) and keeps no state;
// a failure leaves the store as it was. Store failures become Invalid
// "Keychain error: {}" with the store's text; a missing entry is "none".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/platform/credential_store.hpp"

namespace zavo::upload {

inline constexpr std::string_view kSecretService = "io.zavo.app";
inline constexpr std::string_view kFormerSecretService = "io.hushreels.desktop";

CoreError keychain_error(const platform::CredentialError& error);

// Invalid "Missing upload target id." for an id blank after trimming.
Result<platform::CredentialEntry> secret_entry(platform::CredentialStore& store, std::string_view service,
                                               std::string_view target_id);
Result<std::optional<std::string>> read_secret(platform::CredentialStore& store, std::string_view target_id);
// Invalid "The secret is empty." (checked before the id) for a blank secret.
Result<void> store_secret(platform::CredentialStore& store, std::string_view target_id, std::string_view secret);
// Removing an entry that does not exist succeeds.
Result<void> clear_secret(platform::CredentialStore& store, std::string_view target_id);

// At start: for each target without a secret under the current service,
// the secret of the former service's entry is stored (trimmed); the old
// entry stays. Logs a failed store (warn, "zavo_lib::secrets") and the count.
void migrate_secrets(platform::CredentialStore& store, const std::vector<std::string>& target_ids);

}  // namespace zavo::upload
