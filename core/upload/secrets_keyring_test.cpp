/*
 * Runs the secret routines and the migration against the store from secret_service_store(), within
 * a keyring session started for the process. The first test is one sequence over a single store,
 * where steps rely on entries left by earlier ones, so their order matters. The second starts the
 * session without a keyring and checks the error text that reaches the caller.
 */
#include <gtest/gtest.h>

#include "core/platform/credential_store.hpp"
#include "core/upload/secrets.hpp"
#include "tests/support/keyring_session.hpp"

namespace zavo::platform {
namespace {

// One session per process (libsecret keeps its first bus); each test runs
// as a process of its own under ctest.
test::KeyringSession* keyring(bool with_keyring = true) {
  static std::string why;
  // The static is initialised by the first call alone, so with_keyring has no effect on a later
  // call in the same process.
  static std::unique_ptr<test::KeyringSession> session = test::KeyringSession::start(&why, with_keyring);
  if (!session) ADD_FAILURE() << why;
  return session.get();
}

TEST(SecretServiceStore, TheSecretsTable) {
  if (!keyring()) return;
  auto store = secret_service_store();
  using upload::read_secret;
  using upload::store_secret;
  using upload::clear_secret;
  EXPECT_EQ(read_secret(*store, "a").value(), std::nullopt);
  ASSERT_TRUE(store_secret(*store, " a ", "  s3cret \n").has_value());
  EXPECT_EQ(read_secret(*store, "a").value(), "s3cret");
  EXPECT_EQ(store->get("io.zavo.app", "target:a").value(), "s3cret");
  ASSERT_TRUE(store_secret(*store, "a", "änother ✓").has_value());
  EXPECT_EQ(read_secret(*store, " a").value(), "änother ✓");
  // Another service, the same account: an entry of its own.
  EXPECT_EQ(store->get("io.hushreels.desktop", "target:a").error().fault, CredentialFault::NoEntry);
  ASSERT_TRUE(store->set("io.hushreels.desktop", "target:a", "old").has_value());
  EXPECT_EQ(store->get("io.hushreels.desktop", "target:a").value(), "old");
  EXPECT_EQ(read_secret(*store, "a").value(), "änother ✓");
  // The limit is counted in bytes of UTF-16: 1281 ASCII characters take 2562 bytes and are
  // refused, while 1280 take exactly 2560 and are stored below.
  EXPECT_EQ(store_secret(*store, "a", std::string(1281, 'x')).error(),
            CoreError::invalid("Keychain error: Attribute 'password encoded as UTF-16' is longer than platform limit "
                               "of 2560 chars"));
  ASSERT_TRUE(store_secret(*store, "a", std::string(1280, 'x')).has_value());
  EXPECT_EQ(read_secret(*store, "a").value(), std::string(1280, 'x'));
  ASSERT_TRUE(clear_secret(*store, "a").has_value());
  ASSERT_TRUE(clear_secret(*store, "a").has_value());
  EXPECT_EQ(read_secret(*store, "a").value(), std::nullopt);
  // The former entry has to survive both clears, because the migration copies from it. The current
  // entry has to be gone by then, or the migration would skip the target.
  EXPECT_EQ(store->get("io.hushreels.desktop", "target:a").value(), "old");

  // The migration over the real store.
  upload::migrate_secrets(*store, {"a"});
  EXPECT_EQ(read_secret(*store, "a").value(), "old");
}

TEST(SecretServiceStore, WithoutASecretService) {
  if (!keyring(false)) return;
  auto store = secret_service_store();
  auto read = upload::read_secret(*store, "a");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().fmt(), "Keychain error: Couldn't access platform secure storage: The name "
                                "org.freedesktop.secrets was not provided by any .service files");
}

}  // namespace
}  // namespace zavo::platform
