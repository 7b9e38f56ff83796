// The program's uses of the clipboard, from any thread: one process-wide
// lock that takes them in turn, and the hand-over of an offer to the shell's
// clipboard operation on the main loop.
//
// `put_on_clipboard` holds `clipboard_lock` from the first attempt to the
// last answer. Each attempt is a job posted to `loop` that offers to
// `clipboard`; the caller waits for its answer (at most `answer_limit`). A
// Busy answer is tried again after `pause`, at most `attempts` times in all.
// A failure is the facility's text, or "another program is holding the
// clipboard" after the last Busy, or "the desktop did not answer in time".
//
// Threads: never on the main loop itself (it waits for a job posted there).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "apps/desktop/host/shell/shell.hpp"

namespace zavo::shell {

std::mutex& clipboard_lock();

struct ClipboardRetry {
  int attempts = 5;
  std::chrono::milliseconds pause{100};
  std::chrono::milliseconds answer_limit{10'000};
};

// One attempt, without the lock (the caller holds it): the shell's answer, or
// the facility's failure text, or "the desktop did not answer in time".
std::expected<ClipboardAnswer, std::string> offer_to_clipboard_once(MainLoop& loop, Clipboard& clipboard,
                                                                    const ClipboardOffer& offer,
                                                                    std::chrono::milliseconds answer_limit);

// Nothing, or the text of why the offer is not on the clipboard.
std::expected<void, std::string> put_on_clipboard(MainLoop& loop, Clipboard& clipboard, const ClipboardOffer& offer,
                                                  const ClipboardRetry& retry = {});

}  // namespace zavo::shell
