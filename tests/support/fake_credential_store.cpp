/*
 * Keeps secrets in a map keyed by service and account, and lets a test script the errors. Get, set
 * and remove each take the lock, then ask one shared helper whether this call must fail, and only
 * then touch the map. A call told to fail therefore changes no stored value.
 */
#include "tests/support/fake_credential_store.hpp"

#include "core/base/unicode.hpp"

namespace zavo::test {

using platform::CredentialError;

// Must be called with the mutex held. The call is counted before the failure is looked up, so
// failed calls count too.
std::optional<CredentialError> FakeCredentialStore::failing(Op op) {
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  CredentialError e = it->second.error;
  // With times 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third succeeds. A count of 0 is not decremented, so it lasts until heal. The error is copied
  // first because erase destroys it.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return e;
}

platform::CredentialResult<std::string> FakeCredentialStore::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = failing(Op::Get)) return std::unexpected(*e);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::unexpected(CredentialError::no_entry());
  if (!is_valid_utf8(it->second)) return std::unexpected(CredentialError::bad_encoding());
  return it->second;
}

platform::CredentialResult<void> FakeCredentialStore::set(std::string_view service, std::string_view account,
                                                          std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto e = failing(Op::Set)) return std::unexpected(*e);
  // The replacement text is stored at set time, so raw sees it too.
  values_[{std::string(service), std::string(account)}] = read_back_ ? *read_back_ : std::string(secret);
  return {};
}

platform::CredentialResult<void> FakeCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto e = failing(Op::Remove)) return std::unexpected(*e);
  // Removing a pair that is not there also succeeds.
  values_.erase({std::string(service), std::string(account)});
  return {};
}

void FakeCredentialStore::fail(Op op, CredentialError error, int times) {
  std::lock_guard lock(mutex_);
  failures_[op] = {std::move(error), times};
}

void FakeCredentialStore::heal() {
  // Call counts, stored values and the read-back text stay.
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void FakeCredentialStore::put_raw(std::string_view service, std::string_view account, std::string bytes) {
  std::lock_guard lock(mutex_);
  values_[{std::string(service), std::string(account)}] = std::move(bytes);
}

std::optional<std::string> FakeCredentialStore::raw(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find({std::string(service), std::string(account)});
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

int FakeCredentialStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace zavo::test
