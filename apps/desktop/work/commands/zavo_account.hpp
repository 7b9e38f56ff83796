// The page's clip-server account commands: `zavo_device_sign_in`,
// `hushreels_register`, `hushreels_games`, `zavo_status`, `zavo_devices`,
// `zavo_remove_device`, `zavo_set_theme`, `zavo_set_discord_visibility`,
// `zavo_unlink_discord`, `zavo_new_id` and `zavo_clip_views`. Each is a task
// command: its requests block a pool worker.
//
// The seven account commands take their client from `client_for_target`
// (the target in the settings, its stored key, the device key) and only then
// check their own argument. `zavo_status` reads the key itself (none:
// `hasKey` false) and signs with the device key when it can be had (else the
// failure is logged and the request goes unsigned). Sign-in and registration
// return the new key and store nothing: the page stores it.
//
// Without a credential store only `hushreels_games` (which needs no key of
// any kind) is registered; the others answer "unsupported" from the dispatcher.
//
// A damaged stored device key makes every command that needs the key fail;
// signing in or registering again is the way out: it sets the damaged key
// aside, makes a new one and answers "The stored device key was damaged, so
// Zavo made a new one. Sign in again to link this computer.", after which
// the next sign-in goes through with the new key.
#pragma once

#include <functional>
#include <memory>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/platform/credential_store.hpp"
#include "core/settings/settings.hpp"
#include "core/upload/account.hpp"

namespace zavo::commands {

// What the clip-server account commands run with: the keyring, the device
// keys, the settings and the HTTP limits.
struct AccountFacilities {
  std::shared_ptr<platform::CredentialStore> credentials;
  // Empty: the program's device key (the process cache, the data folder).
  upload::DeviceKeySource device_key;
  // The key of a new sign-in or registration. Empty: `device_key` when that
  // is given, else the program's key with a damaged stored one set aside and
  // replaced (`device_key_for_sign_in`).
  upload::DeviceKeySource sign_in_key;
  // Empty: the engine's settings, read anew by every call.
  std::function<Settings()> settings;
  // The account client's limits and the status check's health client.
  upload::StatusOptions status;
  upload::HttpLimits limits;  // sign-in, registration, games and the account commands
};

void register_account_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                               AccountFacilities facilities);

}  // namespace zavo::commands
