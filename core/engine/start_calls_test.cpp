// The starts asked for and their calling off: a stop reaches the starts
// asked for before it, however late they look, and no later one; the end
// reaches every start.
#include "core/engine/start_calls.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(StartCalls, AStopCallsOffTheStartsAskedBeforeItAndNoLaterOne) {
  StartCalls calls;
  EXPECT_FALSE(calls.call_off());  // nothing to call off
  StartCalls::Ticket waiting = calls.ask();
  StartCalls::Ticket running = calls.ask();
  EXPECT_EQ(calls.open(), 2u);
  EXPECT_FALSE(calls.called_off(waiting.number()));
  EXPECT_TRUE(calls.call_off());
  StartCalls::Ticket later = calls.ask();
  // The request stays for the starts it was made for.
  EXPECT_TRUE(calls.called_off(waiting.number()));
  EXPECT_TRUE(calls.called_off(running.number()));
  EXPECT_FALSE(calls.called_off(later.number()));
  EXPECT_FALSE(calls.called_off(0));  // a start with no ticket
  {
    StartCalls::Ticket gone = std::move(later);
  }
  EXPECT_EQ(calls.open(), 2u);
}

TEST(StartCalls, TheEndCallsOffEveryStartThoseAskedLaterToo) {
  StartCalls calls;
  StartCalls::Ticket before = calls.ask();
  calls.end();
  StartCalls::Ticket after = calls.ask();
  EXPECT_TRUE(calls.called_off(before.number()));
  EXPECT_TRUE(calls.called_off(after.number()));
  EXPECT_TRUE(calls.called_off(0));
}

TEST(StartCalls, AStopAfterEveryStartEndedHasNothingToCallOff) {
  StartCalls calls;
  {
    StartCalls::Ticket ended = calls.ask();
  }
  EXPECT_EQ(calls.open(), 0u);
  EXPECT_FALSE(calls.call_off());
}

}  // namespace
}  // namespace zavo
