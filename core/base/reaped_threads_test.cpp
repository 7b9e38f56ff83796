// ReapedThreads: who waits for the threads, from where, and what they hold.
#include "core/base/reaped_threads.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/program_home.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// The threads work on their own: a condition is waited for, for up to a minute.
template <class F>
bool eventually(F done) {
  return test::wait_until(done, 60s, 1ms);
}

// A gate the bodies wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  // False when it is still shut after `limit`.
  bool pass_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// What a body holds: counts the holdings not let go yet.
struct Holding {
  explicit Holding(std::atomic<int>& alive) : alive(alive) { ++alive; }
  ~Holding() { --alive; }
  std::atomic<int>& alive;
};

// Where the end of the threads is awaited.
enum class End {
  JoinAll,                // join_all on the test's thread
  Destructor,             // the owner goes on the test's thread
  JoinAllFromOneOfThem,   // the first thread calls join_all
  DestructorOnOneOfThem,  // the first thread holds the owner's last reference
};

TEST(ReapedThreads, EveryThreadIsJoinedButNeverFromItself) {
  struct Case {
    const char* what;
    int started;      // threads the test starts
    int each_starts;  // more threads each of them starts on the same owner
    End end;
  };
  const Case cases[] = {
      {"join_all waits for every thread", 3, 0, End::JoinAll},
      {"join_all waits for threads started while it waits", 2, 2, End::JoinAll},
      {"the destructor joins every thread", 3, 0, End::Destructor},
      {"the destructor joins threads the threads started", 2, 2, End::Destructor},
      {"join_all on one of the threads joins the others and skips that one", 3, 0, End::JoinAllFromOneOfThem},
      {"the destructor on one of the threads joins the others and lets that one go", 3, 0,
       End::DestructorOnOneOfThem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto owner = std::make_shared<ReapedThreads>();
    std::weak_ptr<ReapedThreads> weak_owner = owner;
    Gate gate, finish;
    std::atomic<int> alive{0}, ran{0}, children_started{0};
    std::atomic<bool> first_joined{false};
    // A child starts while join_all waits, except where the destructor is to
    // wait: then it starts before the gate, so that no start overlaps it.
    const bool children_first = c.end == End::Destructor;
    auto start_children = [&, raw = owner.get()] {
      for (int k = 0; k < c.each_starts; ++k) {
        raw->start([&, held = std::make_shared<Holding>(alive)] { ++ran; });
        ++children_started;
      }
    };
    for (int i = 0; i < c.started; ++i) {
      std::shared_ptr<ReapedThreads> keeps_owner;
      if (i == 0 && c.end == End::DestructorOnOneOfThem) keeps_owner = owner;
      owner->start([&, i, raw = owner.get(), keeps_owner, held = std::make_shared<Holding>(alive)] {
        if (children_first) start_children();
        gate.pass();
        if (!children_first) start_children();
        ++ran;
        if (i == 0 && c.end == End::JoinAllFromOneOfThem) {
          raw->join_all();
          first_joined = true;
          finish.pass();
        }
      });
    }
    const int all = c.started * (1 + c.each_starts);
    switch (c.end) {
      case End::JoinAll:
        gate.open();
        owner->join_all();
        EXPECT_EQ(ran.load(), all);
        EXPECT_EQ(alive.load(), 0);
        EXPECT_EQ(owner->count(), 0u);
        break;
      case End::Destructor:
        ASSERT_TRUE(eventually([&] { return children_started.load() == c.started * c.each_starts; }));
        gate.open();
        owner.reset();
        EXPECT_EQ(ran.load(), all);
        EXPECT_EQ(alive.load(), 0);
        break;
      case End::JoinAllFromOneOfThem:
        gate.open();
        ASSERT_TRUE(eventually([&] { return first_joined.load(); }));
        // The others are joined: only the first one's holding is left.
        EXPECT_EQ(ran.load(), all);
        EXPECT_EQ(alive.load(), 1);
        finish.open();
        owner.reset();  // joins the first one
        EXPECT_EQ(alive.load(), 0);
        break;
      case End::DestructorOnOneOfThem:
        owner.reset();
        gate.open();
        ASSERT_TRUE(eventually([&] { return weak_owner.expired() && alive.load() == 0; }));
        EXPECT_EQ(ran.load(), all);
        break;
    }
  }
}

TEST(ReapedThreads, FinishedThreadsAreJoinedWhenTheNextStarts) {
  ReapedThreads threads;
  for (int i = 0; i < 5; ++i) threads.start([] {});
  // Without the joins at each start every thread would stay listed.
  EXPECT_TRUE(eventually([&] {
    threads.start([] {});
    return threads.count() == 1;
  }));
}

// A thread whose holdings are still being let go has not finished: the next
// start must not wait for it (its holding here waits for that start).
TEST(ReapedThreads, AThreadLettingGoOfItsHoldingsIsNotJoinedByTheNextStart) {
  Gate letting_go, started;
  std::atomic<bool> in_holding_end{false};
  struct Slow {
    Gate& gate;
    std::atomic<bool>& flag;
    ~Slow() {
      flag = true;
      gate.pass();
    }
  };
  ReapedThreads threads;
  threads.start([held = std::make_shared<Slow>(letting_go, in_holding_end)] {});
  ASSERT_TRUE(eventually([&] { return in_holding_end.load(); }));
  // Should the start wait after all, the holding is let go after a minute so
  // that the test ends (and fails).
  std::atomic<bool> rescued{false};
  std::thread rescue([&] {
    if (!started.pass_within(60s)) {
      rescued = true;
      letting_go.open();
    }
  });
  std::thread starter([&] {
    threads.start([] {});
    started.open();
  });
  started.pass();
  EXPECT_FALSE(rescued.load());
  letting_go.open();
  starter.join();
  rescue.join();
  threads.join_all();
  EXPECT_EQ(threads.count(), 0u);
}

TEST(ReapedThreads, NamesTheThreadWhenAsked) {
  char parent[16] = {};
  pthread_getname_np(pthread_self(), parent, sizeof parent);
  std::string named, unnamed;
  ReapedThreads threads;
  threads.start("zavo-reaped", [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    named = name;
  });
  threads.start([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    unnamed = name;
  });
  threads.join_all();
  EXPECT_EQ(named, "zavo-reaped");
  EXPECT_EQ(unnamed, parent);
}

}  // namespace
}  // namespace zavo
