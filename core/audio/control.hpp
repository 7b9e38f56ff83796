// ControlSender / ControlReceiver: the closeable control channel of one sound
// source (a device thread, a test tone, a program-sound mix).
//
// Nothing is ever sent on it in practice: closing the sender (or destroying
// it) tells the source thread, which holds the receiver, to end. Both ends may
// live on different threads; every member is thread-safe. A receiver whose
// sender is gone sees the channel as closed at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace zavo::audio {

namespace detail {
struct ControlState {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool message = false;
};
}  // namespace detail

class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<detail::ControlState> state) : state_(std::move(state)) {}
  ControlSender(ControlSender&&) noexcept = default;
  ControlSender& operator=(ControlSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ControlSender(const ControlSender&) = delete;
  ControlSender& operator=(const ControlSender&) = delete;
  ~ControlSender() { close(); }

  // Sends the one message the channel knows ("end now").
  void send();
  // Closes the channel; the receiver's waits return. Idempotent.
  void close();
  bool is_open() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ControlState> state_;
};

class ControlReceiver {
 public:
  ControlReceiver() = default;
  explicit ControlReceiver(std::shared_ptr<detail::ControlState> state) : state_(std::move(state)) {}

  // Waits up to `timeout` for a message or the closing of the channel; true
  // when either happened (the source should end), false on a time-out.
  bool wait_for(std::chrono::nanoseconds timeout);
  // Waits without a limit for a message or the closing of the channel.
  void wait();

 private:
  std::shared_ptr<detail::ControlState> state_;
};

// A new channel: the sender for the owner, the receiver for the source thread.
std::pair<ControlSender, ControlReceiver> make_control_channel();

}  // namespace zavo::audio
