#include "core/upload/server_target.hpp"

#include <fmt/format.h>

#include "core/upload/secrets.hpp"

namespace zavo::upload {

Result<ServerTarget> find_server_target(const Settings& settings, std::string_view id) {
  for (const auto& t : settings.targets) {
    if (t.id() != id) continue;
    if (const auto* server = std::get_if<TargetConfig::Zavo>(&t.value)) return ServerTarget{server->label, server->base_url};
    break;
  }
  return fail(CoreError::invalid("That Zavo server is no longer set up."));
}

Result<ClipServerClient> client_for_target(const Settings& settings, std::string_view id,
                                           platform::CredentialStore& store, const DeviceKeySource& device_key,
                                           const Clock& clock, HttpLimits limits) {
  const ServerTarget target = TRY(find_server_target(settings, id));
  const auto key = TRY(read_secret(store, id));
  if (!key) return fail(CoreError::invalid(fmt::format("Sign in to {} first.", target.label)));
  ClipServerClient client = TRY(ClipServerClient::create(std::string(id), target.label, target.base_url, *key, clock, limits));
  client.attach_device_key(TRY(device_key()));
  return client;
}

}  // namespace zavo::upload
