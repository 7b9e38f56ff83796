/*
 * Limits page reloads with a sliding time window and turns failed notifications into log lines.
 */
#include "apps/desktop/state/app_state.hpp"

#include <iterator>

#include "core/base/log.hpp"

namespace zavo::app {

bool PageReloads::on_end(MonotonicTime now) {
  while (!reloads_.empty() && now - reloads_.front() >= kWindow) reloads_.pop_front();
  // With loads at 0, 10 and 20 s, an end at 30 s is refused; at 60 s the first has expired.
  if (std::ssize(reloads_) >= kLimit) {
    given_up_ = true;
    return false;
  }
  reloads_.push_back(now);
  given_up_ = false;
  return true;
}

void PageReloads::reset() {
  reloads_.clear();
  given_up_ = false;
}

void notify(App& app, std::string_view title, std::string_view body) {
  if (auto shown = app.shell.notify(title, body); !shown)
    log::warn("zavo_lib", "notification failed: {}", shown.error().fmt());
}

}  // namespace zavo::app
