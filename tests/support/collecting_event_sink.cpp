/*
 * Stores events under one mutex and wakes waiting tests after each arrival. Readers get copies, so
 * later sends cannot change what they hold.
 */
#include "tests/support/collecting_event_sink.hpp"

namespace zavo::test {

void CollectingEventSink::send(EngineEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken waiter need not block on it at once.
  changed_.notify_all();
}

std::vector<EngineEvent> CollectingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CollectingEventSink::types() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const EngineEvent& e : events_) names.emplace_back(event_type(e));
  return names;
}

std::size_t CollectingEventSink::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool CollectingEventSink::wait_for_count(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count is rechecked under the lock at each wake-up, so events that came before the call
  // count too, while those removed by clear do not.
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

void CollectingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace zavo::test
