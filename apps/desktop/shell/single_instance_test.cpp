/*
 * Checks start-up through acquire: while one holder lives, a later call for the same folder and
 * name ends as HandedOver and its arguments reach the holder; once the holder is gone, a new call
 * becomes the holder.
 */
#include "apps/desktop/shell/single_instance.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <future>

#include "tests/support/temp_dir.hpp"

namespace zavo::shell {
namespace {

using Acquired = std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>;

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheRunningOne) {
  test::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  auto& running = std::get<std::unique_ptr<SingleInstance>>(*first);

  // Runs on its own thread so that this one can wait on listen_fd and take the handover while the
  // second acquire is in progress.
  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::acquire(dir.path(), "io.zavo.app", {"--autostart", "x"});
  });
  pollfd p{running->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  auto args = running->take_handover();
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"--autostart", "x"}));
  auto later = second.get();
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*later));
}

TEST(SingleInstance, TheGuardIsFreeAgainOnceTheRunningOneEndsEvenWithAStaleSocket) {
  test::TempDir dir;
  {
    auto first = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
    ASSERT_TRUE(first);
  }
  // A leftover file under the .sock name must not keep the next acquire from becoming the running
  // one.
  test::write_file(dir / "io.zavo.app.sock", "stale");
  auto again = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

}  // namespace
}  // namespace zavo::shell
