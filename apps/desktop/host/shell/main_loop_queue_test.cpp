/*
 * Drives a real queue through GLib's default main context, which the test thread iterates itself,
 * so jobs run only while a test pumps.
 */
#include "apps/desktop/host/shell/main_loop_queue.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zavo::shell {
namespace {

// Iterates the default main context until `done` holds.
template <class F>
void pump_until(F done) {
  for (int i = 0; i < 1'000'000 && !done(); ++i) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainLoopQueue, RunsJobsFromOtherThreadsOnTheLoopInPostingOrder) {
  MainLoopQueue queue;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i) queue.post([&ran, i] { ran.push_back(i); });
  });
  // Joining first puts all 500 jobs in the queue before the loop runs, and `ran` is then touched
  // by this thread alone.
  poster.join();
  pump_until([&] { return ran.size() == 500; });
  ASSERT_EQ(ran.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(ran[i], i);
}

TEST(MainLoopQueue, AJobPostedByAJobRunsAfterThoseAlreadyQueued) {
  MainLoopQueue queue;
  std::vector<std::string> ran;
  queue.post([&] {
    ran.push_back("a");
    queue.post([&] { ran.push_back("c"); });
  });
  // Queued before the first job runs, so the "c" posted from inside that job lands behind "b".
  queue.post([&] { ran.push_back("b"); });
  pump_until([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MainLoopQueue, AClosedQueueDropsItsJobsAndRefusesNewOnes) {
  MainLoopQueue queue;
  bool ran = false;
  EXPECT_TRUE(queue.post([&] { ran = true; }));
  queue.close();
  EXPECT_FALSE(queue.post([&] { ran = true; }));
  // Iterates without blocking until no source is dispatched, giving a job that survived `close`
  // its chance to run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zavo::shell
