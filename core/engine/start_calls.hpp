// StartCalls: the starts of capture asked for, and the requests to end them.
//
// A start (the user's, a long recording's, auto-capture's, a restart's) asks
// for a ticket before it waits for the engine's control lock and gives it
// back when it has ended. A stop calls off every start asked for until then,
// one that waits for the lock as well as the one that runs; a start asked
// for after the stop is not touched. The end (the quit, the engine's end)
// calls off every start, those asked for later too. The request outlives the
// moment it is made: a start looks at its ticket at each of its steps,
// however late it comes to them.
//
// Any thread; one mutex, held only for a look or a change.
#pragma once

#include <cstdint>
#include <mutex>

namespace zavo {

class StartCalls {
 public:
  // One start asked for; given back when it goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    std::uint64_t number() const { return number_; }

   private:
    friend class StartCalls;
    Ticket(StartCalls* calls, std::uint64_t number) : calls_(calls), number_(number) {}
    StartCalls* calls_;
    std::uint64_t number_;
  };

  Ticket ask();
  // Calls off every start asked for so far; whether one of them had not
  // ended yet.
  bool call_off();
  // Calls off every start, now and from now on.
  void end();
  // Whether the start of ticket `number` is called off (number 0, no
  // ticket: only by the end).
  bool called_off(std::uint64_t number) const;
  // The starts asked for that have not ended (the first ticket is 1).
  std::uint64_t open() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t asked_ = 0;
  std::uint64_t off_through_ = 0;  // every ticket up to this one is called off
  std::uint64_t open_ = 0;         // tickets not given back
  bool ended_ = false;
};

}  // namespace zavo
