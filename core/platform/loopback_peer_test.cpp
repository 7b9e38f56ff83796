/*
 * Checks the peer lookup on a real loopback connection whose two ends both belong to this process,
 * and on a socket that has no peer.
 */
#include "core/platform/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zavo::platform {
namespace {

TEST(LoopbackPeer, AConnectionFromThisProcessIsOurOwnUser) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof addr;
  // The port was left 0 for the kernel to choose; this call writes the chosen one into `addr`,
  // which connect then uses.
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the handshake into the listen queue, so connect returns before accept4
  // runs and one thread can play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  auto uid = loopback_peer_uid(accepted);
  ASSERT_TRUE(uid.has_value()) << uid.error().fmt();
  EXPECT_EQ(*uid, geteuid());
  EXPECT_TRUE(loopback_peer_is_own_user(accepted));
  // The client's view works the same way.
  EXPECT_TRUE(loopback_peer_is_own_user(client));

  close(accepted);
  close(client);
  close(server);
}

TEST(LoopbackPeer, AnUnconnectedSocketIsRefused) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With no connection, getpeername fails and the lookup returns its error.
  EXPECT_FALSE(loopback_peer_uid(s).has_value());
  EXPECT_FALSE(loopback_peer_is_own_user(s));
  close(s);
}

}  // namespace
}  // namespace zavo::platform
