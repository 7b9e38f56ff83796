// Connection: one connected PulseAudio context on a threaded main loop of its
// own, shared by the device layer and the program captures. Members are used
// with the loop lock held, except construction and destruction. Every wait
// ends at the deadline given to open().
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zavo::audio::pulse {

using Deadline = std::chrono::steady_clock::time_point;

// A connected context on a running threaded main loop. Members are used with
// the loop lock held, except construction and destruction.
class Connection {
 public:
  ~Connection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_timer();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects to the default server; fails with the server's error text, or
  // with an empty text when the deadline passed.
  static std::expected<std::unique_ptr<Connection>, std::string> open(Deadline deadline) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(std::string("out of memory"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Zavo");
    if (!c->context_) return std::unexpected(std::string("out of memory"));
    pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(deadline.time_since_epoch()).count();
    c->timer_ = pa_context_rttime_new(c->context_, static_cast<pa_usec_t>(std::max<long long>(usec, 1)),
                                      &Connection::on_deadline, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(std::string(pa_strerror(pa_context_errno(c->context_))));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(std::string("no main loop thread"));
    pa_threaded_mainloop_lock(c->loop_);
    c->wait([&] {
      const auto s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    const auto state = pa_context_get_state(c->context_);
    std::expected<std::unique_ptr<Connection>, std::string> out;
    if (state != PA_CONTEXT_READY) {
      out = std::unexpected(c->timed_out_ ? std::string() : std::string(pa_strerror(pa_context_errno(c->context_))));
    }
    pa_threaded_mainloop_unlock(c->loop_);
    if (!out) return out;
    return c;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool timed_out() const { return timed_out_; }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // Waits (lock held) until `done` or the deadline.
  template <class Done>
  void wait(Done&& done) {
    while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
  }

  // Runs one operation to its end (lock held); false when it could not run
  // or the deadline passed.
  bool run(pa_operation* op) {
    if (!op) return false;
    wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  // The deadline no longer matters once the stream runs (lock held).
  void drop_timer() {
    if (timer_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
      timer_ = nullptr;
    }
  }

  // Called from the loop thread for a context that failed after the start.
  std::function<void(const std::string&)> on_lost;

 private:
  Connection() = default;

  static void on_context_state(pa_context* context, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    const auto state = pa_context_get_state(context);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->on_lost) {
      self->on_lost(pa_strerror(pa_context_errno(context)));
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    self->timed_out_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool timed_out_ = false;
};

}  // namespace zavo::audio::pulse
