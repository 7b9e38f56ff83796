// The device key: this installation's Ed25519 key, kept in the credential
// store (service "io.zavo.app", account "device-key"), else in "device.key"
// in the local data folder ($XDG_DATA_HOME/io.zavo.app, 0700; the file 0600),
// else made new and stored. A private key never goes into the configuration
// folder, which users keep in dotfile repositories and sync between machines. The first success of a process fills the cache; later calls
// hand out the same key. A failure is never cached: the next call starts over.
//
// Threads: `load_or_create_device_key` blocks (store and file work; blocking
// pool only) and holds the cache's lock across the whole load or creation, so
// calls that arrive meanwhile wait and then take the cached key: a process
// makes at most one new key per failed-free run. Log records go to
// "zavo_lib::device_key"; nothing of the key itself is ever logged, only the
// file's path.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/error.hpp"
#include "core/platform/credential_store.hpp"
#include "core/upload/clip_server.hpp"
#include "core/upload/secrets.hpp"

namespace zavo::upload {

inline constexpr std::string_view kDeviceKeyAccount = "device-key";
inline constexpr std::string_view kDeviceKeyFile = "device.key";

class DeviceKeyCache {
 public:
  std::mutex mutex;
  std::shared_ptr<const DeviceKey> key;
};

// The cache of the running program.
DeviceKeyCache& process_device_key_cache();

// `data_dir`: the program's local data folder (platform::local_dir());
// Invalid "No app data directory: unknown path" when it is not an absolute path.
Result<std::shared_ptr<const DeviceKey>> load_or_create_device_key(DeviceKeyCache& cache,
                                                                   platform::CredentialStore& store,
                                                                   const std::filesystem::path& data_dir);

// The program's key: the process cache and the local data folder
// (platform::local_dir()), for the commands.
Result<std::shared_ptr<const DeviceKey>> device_key(platform::CredentialStore& store);

inline constexpr std::string_view kReplacedDamagedKeyText =
    "The stored device key was damaged, so Zavo made a new one. Sign in again to link this computer.";

// For a new sign-in or registration, the one way out of a damaged key: as
// `load_or_create_device_key`, but a stored key that does not decode is set
// aside, never deleted, and a new key is made, stored as a first key would be
// and cached. A damaged "device.key" is renamed to the first free name of
// "device.key.damaged", "device.key.damaged.1" …; a damaged keychain entry's
// text is first copied into such a file (0600, beside "device.key") and the
// entry then takes the new key (when the keychain will not take it, the
// entry is removed and the file holds the new key). The call that replaced a
// key fails with Invalid "The stored device key was damaged, so Zavo made a
// new one. Sign in again to link this computer." (the new key is not yet
// known to any server); the next call hands out the new key. Logged at warn
// with the paths only.
Result<std::shared_ptr<const DeviceKey>> load_or_replace_device_key(DeviceKeyCache& cache,
                                                                    platform::CredentialStore& store,
                                                                    const std::filesystem::path& data_dir);
// The same with the process cache and the local data folder.
Result<std::shared_ptr<const DeviceKey>> device_key_for_sign_in(platform::CredentialStore& store);

// At start, before any key is needed: a "device.key" that an earlier version
// left in the configuration folder moves to the data folder (made 0700; the
// file 0600), logged at info. When the data folder has one already, that one
// is used and the other stays where it is, with a warn record naming both
// paths. A failed move is a warn record; nothing else happens.
void move_device_key_file(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir);

// The key, or none after logging "device key unavailable: {}" (error,
// "zavo_lib::commands"): for requests that may go out unsigned.
std::shared_ptr<const DeviceKey> device_key_or_log(const Result<std::shared_ptr<const DeviceKey>>& key);

}  // namespace zavo::upload
