#include "core/upload/server_target.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_credential_store.hpp"

namespace zavo::upload {
namespace {

Settings with_targets() {
  Settings s = Settings::defaults();
  s.targets = {TargetConfig{TargetConfig::S3{.id = "bucket", .label = "Bucket"}},
               TargetConfig{TargetConfig::Zavo{"srv", "My server", "https://clips.example/api"}},
               TargetConfig{TargetConfig::Zavo{"bad", "Bad", "not a url"}}};
  return s;
}

TEST(FindServerTarget, ByTheExactIdOfAClipServerTarget) {
  const Settings s = with_targets();
  EXPECT_EQ(find_server_target(s, "srv").value(), (ServerTarget{"My server", "https://clips.example/api"}));
  for (const char* id : {"bucket", "nothing", "SRV", " srv", "srv ", ""})
    EXPECT_EQ(find_server_target(s, id).error(), CoreError::invalid("That Zavo server is no longer set up.")) << id;
}

TEST(ClientForTarget, EachStepsFailure) {
  const Settings s = with_targets();
  const auto good_key = [] { return decode_device_key("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"); };
  const DeviceKeySource damaged = [] {
    return Result<std::shared_ptr<const DeviceKey>>(fail(CoreError::invalid("The stored device key is damaged.")));
  };
  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> stored;  // the secret under "target:{id}"
    DeviceKeySource device_key;
    std::string error;  // empty: a client
  };
  const std::vector<Case> cases = {
      {"ready", "srv", "key", good_key, ""},
      {"an S3 target", "bucket", "key", good_key, "That Zavo server is no longer set up."},
      {"no key stored", "srv", std::nullopt, good_key, "Sign in to My server first."},
      {"a blank key", "srv", "   ", good_key, "Add a Zavo key for this Zavo server."},
      {"a bad address", "bad", "key", good_key, "Enter a valid URL: relative URL without a base"},
      {"no device key", "srv", "key", damaged, "The stored device key is damaged."},
  };
  for (const auto& c : cases) {
    test::FakeCredentialStore store;
    if (c.stored) store.put_raw("io.zavo.app", "target:" + c.id, *c.stored);
    auto client = client_for_target(s, c.id, store, c.device_key);
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << c.name << ": " << client.error().fmt();
      EXPECT_NE(client->device_key(), nullptr);
      EXPECT_EQ(client->label(), "My server");
      EXPECT_EQ(client->request("GET", "/v1/me").value().url.serialize(), "https://clips.example/api/v1/me");
    } else {
      ASSERT_FALSE(client.has_value()) << c.name;
      EXPECT_EQ(client.error(), CoreError::invalid(c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zavo::upload
