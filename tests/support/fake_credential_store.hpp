// FakeCredentialStore: the credential store in memory, for tests. Values are
// kept as raw bytes (`put_raw` can plant one that is not UTF-8, which `get`
// then refuses as the real store does). Each operation can be made to fail
// with a given error, always or for the next n calls; `read_back` makes
// every get after a set of that pair answer another text. Calls are counted.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/credential_store.hpp"

namespace zavo::test {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  enum class Op { Get, Set, Remove };

  platform::CredentialResult<std::string> get(std::string_view service, std::string_view account) override;
  platform::CredentialResult<void> set(std::string_view service, std::string_view account,
                                       std::string_view secret) override;
  platform::CredentialResult<void> remove(std::string_view service, std::string_view account) override;

  // Fails `op` with `error` for the next `times` calls (0: every call).
  void fail(Op op, platform::CredentialError error, int times = 0);
  void heal();
  // A get after a set answers this text instead of what was set.
  void read_back(std::string text) {
    std::lock_guard lock(mutex_);
    read_back_ = std::move(text);
  }

  void put_raw(std::string_view service, std::string_view account, std::string bytes);
  std::optional<std::string> raw(std::string_view service, std::string_view account) const;
  std::size_t size() const;
  int calls(Op op) const;

 private:
  struct Failure {
    platform::CredentialError error;
    int remaining;  // 0: always
  };
  std::optional<platform::CredentialError> failing(Op op);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  std::map<Op, Failure> failures_;
  std::map<Op, int> calls_;
  std::optional<std::string> read_back_;
};

}  // namespace zavo::test
