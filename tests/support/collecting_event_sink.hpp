// CollectingEventSink: an EventSink that keeps every event it is sent, in
// order, for tests. Thread-safe: the engine may send from its own threads
// while the test reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/engine_events.hpp"

namespace zavo::test {

class CollectingEventSink final : public EventSink {
 public:
  void send(EngineEvent event) override;

  std::vector<EngineEvent> events() const;
  // The wire names of the events so far, in order.
  std::vector<std::string> types() const;
  std::size_t count() const;
  // Waits until at least `n` events have come (false when `limit` passed first).
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EngineEvent> events_;
};

}  // namespace zavo::test
