// The clip-server target a command names by id, and a ready client for it:
// the target's address, the key stored for it and the device key.
//
// Threads: `client_for_target` blocks on the credential store and the device
// key (blocking pool only); it keeps nothing between calls. Nothing is logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/platform/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "core/upload/clip_server.hpp"

namespace zavo::upload {

struct ServerTarget {
  std::string label;
  std::string base_url;
  bool operator==(const ServerTarget&) const = default;
};

// The first target whose id equals `id` byte for byte, when it is a clip
// server; else Invalid "That Zavo server is no longer set up.".
Result<ServerTarget> find_server_target(const Settings& settings, std::string_view id);

using DeviceKeySource = std::function<Result<std::shared_ptr<const DeviceKey>>()>;

// The target, its stored key (Invalid "Sign in to {label} first." without
// one), the client, then the device key attached: its failure fails the call.
Result<ClipServerClient> client_for_target(const Settings& settings, std::string_view id,
                                           platform::CredentialStore& store, const DeviceKeySource& device_key,
                                           const Clock& clock = real_clock(), HttpLimits limits = {});

}  // namespace zavo::upload
