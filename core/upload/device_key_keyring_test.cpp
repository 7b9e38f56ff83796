// The device key over the real keyring (gnome-keyring on a private bus): a
// damaged entry is set aside by a new sign-in and the entry takes a new key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/upload/device_key.hpp"
#include "tests/support/keyring_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

TEST(DeviceKeyKeyring, ADamagedEntryIsCopiedAsideAndTakesANewKeyAtTheNextSignIn) {
  std::string why;
  auto session = test::KeyringSession::start(&why);
  ASSERT_TRUE(session) << why;
  auto store = platform::secret_service_store();
  ASSERT_TRUE(store->set("io.zavo.app", "device-key", "padded=").has_value());
  test::TempDir dir;
  const auto data = dir.path() / "io.zavo.app";

  // Reported as damaged wherever the key is only used.
  DeviceKeyCache cache;
  auto used = load_or_create_device_key(cache, *store, data);
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error(), CoreError::invalid("The stored device key is damaged."));

  // A sign-in sets it aside and makes a new key.
  auto signing_in = load_or_replace_device_key(cache, *store, data);
  ASSERT_FALSE(signing_in.has_value());
  EXPECT_EQ(signing_in.error(), CoreError::invalid(std::string(kReplacedDamagedKeyText)));
  EXPECT_EQ(test::read_file(data / "device.key.damaged"), "padded=");
  struct stat st {};
  ASSERT_EQ(::stat((data / "device.key.damaged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto next = load_or_replace_device_key(cache, *store, data);
  ASSERT_TRUE(next.has_value()) << next.error().fmt();
  EXPECT_EQ(store->get("io.zavo.app", "device-key").value(), (*next)->stored_form());
  EXPECT_FALSE(std::filesystem::exists(data / "device.key"));

  // A later start reads the new key from the keyring.
  DeviceKeyCache later;
  auto reloaded = load_or_create_device_key(later, *store, data);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().fmt();
  EXPECT_EQ((*reloaded)->stored_form(), (*next)->stored_form());
}

}  // namespace
}  // namespace zavo::upload
