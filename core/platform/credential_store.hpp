// CredentialStore: secrets of the program in the desktop's secure storage,
// one text per (service, account) pair.
//
// The store itself only gets, sets and removes; `CredentialEntry` in front of
// it checks the lengths first (the account at most 513 bytes, the secret at
// most 2560 bytes as UTF-16), so every store refuses the same texts. Each
// failure carries the text that follows "Keychain error: " in the messages:
//   no storage access  "Couldn't access platform secure storage: {}"
//   any other failure  "Platform secure storage failure: {}"
//   a value not UTF-8  "Data is not UTF-8 encoded"
//   too long           "Attribute '{}' is longer than platform limit of {} chars"
// A missing entry is `NoEntry` (no text): readers turn it into "none".
//
// The Linux store is the Secret Service (libsecret): items with the
// attributes "service" and "account", matched on those alone, labelled
// "{account}.{service}", in the default collection. A fake stands in tests.
//
// Threads: every call blocks (D-Bus round trips); callers run them on the
// blocking pool. A store may be used from several threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavo::platform {

enum class CredentialFault { NoEntry, NoAccess, Failure, BadEncoding, TooLong };

struct CredentialError {
  CredentialFault fault = CredentialFault::Failure;
  std::string text;  // what follows "Keychain error: "; empty for NoEntry
  bool operator==(const CredentialError&) const = default;

  static CredentialError no_entry() { return {CredentialFault::NoEntry, {}}; }
  static CredentialError no_access(std::string_view why);
  static CredentialError failure(std::string_view why);
  static CredentialError bad_encoding();
  static CredentialError too_long(std::string_view attribute, std::size_t limit);
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialResult<std::string> get(std::string_view service, std::string_view account) = 0;
  // Replaces any earlier secret of the pair.
  virtual CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // A missing entry counts as removed.
  virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

inline constexpr std::size_t kAccountLimit = 513;  // bytes
inline constexpr std::size_t kSecretLimit = 2560;  // bytes as UTF-16

// The length of a UTF-8 text in UTF-16 code units.
std::size_t utf16_units(std::string_view text);

// One (service, account) pair of a store, opened with the account checked.
class CredentialEntry {
 public:
  static CredentialResult<CredentialEntry> open(CredentialStore& store, std::string service, std::string account);
  CredentialResult<std::string> get() const { return store_->get(service_, account_); }
  CredentialResult<void> set(std::string_view secret) const;
  CredentialResult<void> remove() const { return store_->remove(service_, account_); }
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  CredentialEntry(CredentialStore& store, std::string service, std::string account)
      : store_(&store), service_(std::move(service)), account_(std::move(account)) {}
  CredentialStore* store_;
  std::string service_;
  std::string account_;
};

// The desktop keyring through libsecret.
std::shared_ptr<CredentialStore> secret_service_store();

}  // namespace zavo::platform
