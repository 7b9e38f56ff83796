// The page's commands for upload-target secrets: `target_set_secret`,
// `target_has_secret`, `target_clear_secret` and `zavo_copy_key`. Each runs
// its body on the blocking pool (the credential store blocks).
//
// `zavo_copy_key` puts the stored key on the clipboard as text: under the
// process-wide clipboard lock (the one `clipboard_copy_file` takes), up to six
// attempts 5 ms apart while another program holds the clipboard. The
// clipboard comes in through `TextClipboard`; without one the command answers
// "unsupported". Without a credential store none of these commands is
// registered (they answer "unsupported" from the dispatcher).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/platform/credential_store.hpp"

namespace zavo::commands {

enum class ClipboardTry { Placed, Busy, Failed };

struct TextClipboard {
  // Takes the process-wide clipboard lock.
  std::function<std::unique_lock<std::mutex>()> lock;
  // One attempt to put `text` on the clipboard as text, replacing what is there.
  std::function<ClipboardTry(const std::string& text)> copy_text;
};

// Where the upload-target secret commands keep the secrets, and how they copy
// a key to the clipboard.
struct SecretFacilities {
  std::shared_ptr<platform::CredentialStore> credentials;
  TextClipboard clipboard;
  // The wait between clipboard attempts; empty: sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
};

inline constexpr int kClipboardAttempts = 6;
inline constexpr std::chrono::milliseconds kClipboardRetry{5};

void register_secret_commands(shell::CommandRegistry& registry, BlockingPool& pool, SecretFacilities facilities);

}  // namespace zavo::commands
