/*
 * Connects four page commands to the credential store, three of them thin wrappers that read a
 * target id and make one store call. The fourth reads the stored key and puts it on the clipboard,
 * retrying while the clipboard is busy. All handlers share one immutable `SecretFacilities`, which
 * lives as long as any of them does.
 */
#include "apps/desktop/work/commands/secret_commands.hpp"

#include <thread>

#include "core/upload/secrets.hpp"

namespace zavo::commands {

namespace {

using shell::Reply;

// Looks for the key before touching the clipboard, so a failed read or an absent key returns
// without taking the lock or using up an attempt.
Result<void> copy_key(const SecretFacilities& s, std::string_view target_id) {
  auto key = TRY(upload::read_secret(*s.credentials, target_id));
  if (!key) return fail(CoreError::invalid("No Zavo key is stored on this computer."));
  if (!s.clipboard.copy_text) return fail(CoreError::unsupported("Copying to the clipboard is not available."));
  // Declared outside the `if` so that the lock, when there is one, is held across every attempt
  // and the pauses between them, until the function returns.
  std::unique_lock<std::mutex> lock;
  if (s.clipboard.lock) lock = s.clipboard.lock();
  // The loop has no condition of its own; it ends by a return on placement, on failure or after
  // the last busy attempt.
  for (int attempt = 1;; ++attempt) {
    switch (s.clipboard.copy_text(*key)) {
      case ClipboardTry::Placed:
        return {};
      case ClipboardTry::Failed:
        return fail(CoreError::invalid(
            "Could not copy to the clipboard: Unknown error while interacting with the clipboard: Could not place the "
            "specified text to the clipboard"));
      case ClipboardTry::Busy:
        // Leaves only the switch; the code below then decides between giving up and waiting.
        break;
    }
    // Tested before the pause, so no wait follows the final attempt: six busy answers cost five
    // pauses, 25 ms in all.
    if (attempt == kClipboardAttempts)
      return fail(CoreError::invalid(
          "Could not copy to the clipboard: The native clipboard is not accessible due to being held by another party."));
    if (s.pause)
      s.pause(kClipboardRetry);
    else
      std::this_thread::sleep_for(kClipboardRetry);
  }
}

}  // namespace

void register_secret_commands(shell::CommandRegistry& registry, BlockingPool& pool, SecretFacilities facilities) {
  if (!facilities.credentials) return;
  auto s = std::make_shared<const SecretFacilities>(std::move(facilities));
  add_task(registry, pool, "target_set_secret", [s](const Args& a) -> Reply {
    auto id = a.required<std::string>("targetId");
    if (!id) return Reply::reject(id.error());
    auto secret = a.required<std::string>("secret");
    if (!secret) return Reply::reject(secret.error());
    return reply_null(upload::store_secret(*s->credentials, *id, *secret));
  });
  add_task(registry, pool, "target_has_secret", [s](const Args& a) -> Reply {
    auto id = a.required<std::string>("targetId");
    if (!id) return Reply::reject(id.error());
    auto secret = upload::read_secret(*s->credentials, *id);
    if (!secret) return command_error(secret.error());
    // An absent secret is a normal answer of false; only a failed read is an error.
    return Reply::resolve(secret->has_value());
  });
  add_task(registry, pool, "target_clear_secret", [s](const Args& a) -> Reply {
    auto id = a.required<std::string>("targetId");
    if (!id) return Reply::reject(id.error());
    return reply_null(upload::clear_secret(*s->credentials, *id));
  });
  add_task(registry, pool, "zavo_copy_key", [s](const Args& a) -> Reply {
    auto id = a.required<std::string>("targetId");
    if (!id) return Reply::reject(id.error());
    return reply_null(copy_key(*s, *id));
  });
}

}  // namespace zavo::commands
