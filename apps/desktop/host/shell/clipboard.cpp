/*
 * Hands an offer to the desktop by posting a job to the main loop and blocking the calling thread
 * on a future for the answer. The retrying function holds one process-wide lock across its
 * attempts and pauses, so two callers cannot interleave.
 */
#include "apps/desktop/host/shell/clipboard.hpp"

#include <future>
#include <memory>
#include <thread>

namespace zavo::shell {

std::mutex& clipboard_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<ClipboardAnswer, std::string> offer_to_clipboard_once(MainLoop& loop, Clipboard& clipboard,
                                                                    const ClipboardOffer& offer,
                                                                    std::chrono::milliseconds answer_limit) {
  // Shared with the job, because the job may run after the wait below has timed out and this frame
  // is gone. For the same reason the offer is copied, while the clipboard is captured by reference
  // and must outlive the job.
  auto answer = std::make_shared<std::promise<Result<ClipboardAnswer>>>();
  std::future<Result<ClipboardAnswer>> future = answer->get_future();
  loop.post([&clipboard, offer, answer] { answer->set_value(clipboard.set_clipboard(offer)); });
  if (future.wait_for(answer_limit) != std::future_status::ready)
    return std::unexpected(std::string("the desktop did not answer in time"));
  Result<ClipboardAnswer> got = future.get();
  if (!got) return std::unexpected(got.error().fmt());
  return *got;
}

std::expected<void, std::string> put_on_clipboard(MainLoop& loop, Clipboard& clipboard, const ClipboardOffer& offer,
                                                  const ClipboardRetry& retry) {
  std::lock_guard hold(clipboard_lock());
  for (int attempt = 1;; ++attempt) {
    std::expected<ClipboardAnswer, std::string> got =
        offer_to_clipboard_once(loop, clipboard, offer, retry.answer_limit);
    if (!got) return std::unexpected(got.error());
    if (*got == ClipboardAnswer::Done) return {};
    // Checked after the attempt, so at least one is made; the default 5 attempts have 4 pauses
    // between them.
    if (attempt >= retry.attempts) return std::unexpected(std::string("another program is holding the clipboard"));
    std::this_thread::sleep_for(retry.pause);
  }
}

}  // namespace zavo::shell
