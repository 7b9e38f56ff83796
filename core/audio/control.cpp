/*
 * Both ends share one ControlState, which lives until the last of them lets go. Its flags are set
 * under the mutex and never cleared, so a wait that begins after the signal returns at once.
 */
#include "core/audio/control.hpp"

namespace zavo::audio {

void ControlSender::send() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->message = true;
  }
  state_->changed.notify_all();
}

void ControlSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
  // Without the state, a second close or a later send does nothing.
  state_.reset();
}

bool ControlReceiver::wait_for(std::chrono::nanoseconds timeout) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed || state_->message; });
}

void ControlReceiver::wait() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->closed || state_->message; });
}

std::pair<ControlSender, ControlReceiver> make_control_channel() {
  auto state = std::make_shared<detail::ControlState>();
  return {ControlSender(state), ControlReceiver(state)};
}

}  // namespace zavo::audio
