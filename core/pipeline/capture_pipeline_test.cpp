// The save gate: saves under way hold a stop back, later ones are refused.
#include "core/pipeline/capture_pipeline.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace zavo {
namespace {

using namespace std::chrono_literals;

TEST(SaveGate, AClosingWaitsForEveryTicketAndRefusesNewOnes) {
  auto gate = std::make_shared<SaveGate>();
  SaveTicket first = gate->enter();
  SaveTicket second = gate->enter();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(gate->inside(), 2u);

  auto closing = std::async(std::launch::async, [&] { gate->close(); });
  // The closing goes on only once both saves have let go; a save that comes
  // meanwhile gets no ticket.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  SaveTicket late = gate->enter();
  while (late && std::chrono::steady_clock::now() < deadline) {
    late.reset();
    std::this_thread::sleep_for(1ms);
    late = gate->enter();
  }
  EXPECT_FALSE(late);
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  second.reset();
  EXPECT_EQ(closing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gate->inside(), 0u);
  EXPECT_FALSE(gate->enter());
  gate->close();  // a second closing finds no save
}

}  // namespace
}  // namespace zavo
