// Locked<T>: one value behind a mutex of its own, for the engine's slots
// ("no field is guarded by another field's lock").
//
// Every access is a short copy, swap or a call of a small function with the
// lock held; nothing that may block (FFmpeg, a pipeline start, the event sink)
// is to run inside `with`. Any thread.
#pragma once

#include <mutex>
#include <utility>

namespace zavo {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Gives the value and leaves an empty one.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Puts `value` in and gives the one that was there.
  T replace(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Calls f(value) with the lock held and gives its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zavo
