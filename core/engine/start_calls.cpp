/*
 * Numbers the starts under one mutex and keeps the highest number called off, so one comparison
 * decides for each ticket.
 */
#include "core/engine/start_calls.hpp"

#include <utility>

namespace zavo {

// The ticket moved from keeps a null calls_, so its destructor does nothing and open_ drops once
// per start.
StartCalls::Ticket::Ticket(Ticket&& other) noexcept
    : calls_(std::exchange(other.calls_, nullptr)), number_(other.number_) {}

StartCalls::Ticket::~Ticket() {
  if (calls_ == nullptr) return;
  std::lock_guard lock(calls_->mutex_);
  --calls_->open_;
}

StartCalls::Ticket StartCalls::ask() {
  std::lock_guard lock(mutex_);
  ++open_;
  return Ticket(this, ++asked_);
}

bool StartCalls::call_off() {
  std::lock_guard lock(mutex_);
  // With three starts asked for, tickets 1 to 3 are off and 4 is not.
  off_through_ = asked_;
  return open_ > 0;
}

void StartCalls::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  off_through_ = asked_;
}

bool StartCalls::called_off(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  return ended_ || (number != 0 && number <= off_through_);
}

std::uint64_t StartCalls::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace zavo
