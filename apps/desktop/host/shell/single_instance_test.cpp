/*
 * Plays both sides of the guard inside one process: the lock counts per opening of the file, so a
 * second `acquire` on the same folder behaves like a later start. Each test has its own temporary
 * folder, and raw sockets stand in for clients that `hand_over` would never produce. Callbacks run
 * on the guard's thread, so their results come back through a promise or under a mutex. The 30 s
 * waits are upper bounds that turn a hang into a failure.
 */
#include "apps/desktop/host/shell/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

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

  // A promise takes one value only, so the callback below allows exactly one hand-over.
  std::promise<std::vector<std::string>> handed;
  running->serve([&](std::vector<std::string> args) { handed.set_value(std::move(args)); });
  auto later = SingleInstance::acquire(dir.path(), "io.zavo.app", {"--autostart", "x"});
  auto args = handed.get_future();
  ASSERT_EQ(args.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(args.get(), (std::vector<std::string>{"--autostart", "x"}));
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*later));
}

// Connects to the running one's socket and sends `bytes` (none: an idle client).
int connect_to(const std::filesystem::path& socket, std::string_view bytes = {}) {
  // The caller owns the descriptor and closes it. EXPECT is used because gtest's ASSERT macros
  // cannot stand in a function that returns a value.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (!bytes.empty()) EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  return fd;
}

// Whether the running one has closed the connection (within 30 s).
bool closed_by_peer(int fd) {
  // poll also reports plain data, so only a `recv` of 0 counts as closed. An answer such as "ok\n"
  // would return 1 and give false, so this also shows that the client was left unanswered.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30'000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(SingleInstance, IdleOrBrokenConnectionsHoldUpNoHandOverAndAreClosedAfterTheirLimit) {
  test::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
  ASSERT_TRUE(first);
  auto& running = std::get<std::unique_ptr<SingleInstance>>(*first);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> handed;
  running->serve(
      [&](std::vector<std::string> args) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(args));
        changed.notify_all();
      },
      std::chrono::milliseconds(300));
  // The limit of 300 ms above replaces the default of 10 s, so the test sees connections expire
  // quickly.
  const auto socket = dir / "io.zavo.app.sock";
  // Three clients that send nothing, one half a line, one that is no hand-over.
  std::vector<int> idle{connect_to(socket), connect_to(socket), connect_to(socket), connect_to(socket, "[\"--aut")};
  // Valid JSON and a whole line, but an object and no list: `parse_handover` gives none, and the
  // connection is dropped without waiting for the limit.
  const int broken = connect_to(socket, "{}\n");

  // A second start still hands over at once.
  const auto asked = std::chrono::steady_clock::now();
  auto later = SingleInstance::acquire(dir.path(), "io.zavo.app", {"--autostart"});
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*later));
  {
    std::unique_lock lock(mutex);
    // `acquire` returns as soon as "ok" arrives, while the callback runs after that answer is
    // sent, so the entry may not be there yet.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !handed.empty(); }));
    // Exactly one entry: neither the half line nor the object was passed on.
    EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"--autostart"}}));
  }
  // Less than the clients' limit, so the hand-over cannot have waited for the idle ones to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));

  EXPECT_TRUE(closed_by_peer(broken));
  for (int fd : idle) EXPECT_TRUE(closed_by_peer(fd)) << "a connection outlived its limit";
  for (int fd : idle) ::close(fd);
  ::close(broken);
}

TEST(SingleInstance, TheGuardIsFreeAgainOnceTheRunningOneEndsEvenWithAStaleSocket) {
  test::TempDir dir;
  {
    // The guard is destroyed at the end of this block, which releases the lock.
    auto first = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
    ASSERT_TRUE(first);
  }
  // bind fails on a path that exists, so the next `acquire` succeeds only because it removes this
  // file after taking the lock.
  test::write_file(dir / "io.zavo.app.sock", "stale");
  auto again = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

// A command is handed only to a running program that takes it: with none
// there (no socket, a stale one, one that nobody listens on) or one that is
// ending, it is told so at once, and the start never becomes the instance.
TEST(SingleInstance, ACommandGoesOnlyToARunningProgramThatTakesIt) {
  using Delivery = SingleInstance::Delivery;
  const std::vector<std::string> command{"--save-clip"};
  test::TempDir dir;
  const auto socket = dir / "io.zavo.app.sock";
  {
    SCOPED_TRACE("no program ran");
    EXPECT_EQ(SingleInstance::deliver(dir.path(), "io.zavo.app", command), Delivery::NotRunning);
    // `deliver` must not even try the lock: trying it as `acquire` does would have created this
    // file.
    EXPECT_FALSE(std::filesystem::exists(dir / "io.zavo.app.lock"));
  }
  {
    SCOPED_TRACE("a file left where the socket was");
    // Connecting to a plain file gives ECONNREFUSED, unlike the missing file above, which gives
    // ENOENT.
    test::write_file(socket, "stale");
    EXPECT_EQ(SingleInstance::deliver(dir.path(), "io.zavo.app", command), Delivery::NotRunning);
    std::filesystem::remove(socket);
  }
  {
    SCOPED_TRACE("a socket nobody listens on");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // Bound but never listening. Closing the descriptor leaves the socket's file behind, as a
    // program that ended abruptly would.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(SingleInstance::deliver(dir.path(), "io.zavo.app", command), Delivery::NotRunning);
    std::filesystem::remove(socket);
  }

  auto first = SingleInstance::acquire(dir.path(), "io.zavo.app", {});
  ASSERT_TRUE(first);
  auto& running = std::get<std::unique_ptr<SingleInstance>>(*first);
  std::promise<std::vector<std::string>> handed;
  // The refused command further down must not get here: a second `set_value` would throw on the
  // guard's thread.
  running->serve([&](std::vector<std::string> args) { handed.set_value(std::move(args)); });
  EXPECT_EQ(SingleInstance::deliver(dir.path(), "io.zavo.app", command), Delivery::Taken);
  auto args = handed.get_future();
  ASSERT_EQ(args.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(args.get(), command);

  // The guard still holds its lock and its thread still answers, so this is a program about to
  // end, not one that has gone.
  running->refuse_handovers();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(SingleInstance::deliver(dir.path(), "io.zavo.app", command), Delivery::NotRunning);
  // Far below the 30 s of `kQuitWait`, so a wait for the lock like the one in `acquire` would show
  // up here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "waited for the ending program";
}

}  // namespace
}  // namespace zavo::shell
