#include "core/platform/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace zavo::platform {

namespace {

// /proc/net/tcp writes an IPv4 address as the 32-bit value in host byte order
// in hexadecimal, then ":" and the port in hexadecimal.
bool same_endpoint(const std::string& field, const sockaddr_in& addr) {
  unsigned int ip = 0, port = 0;
  // Whole hexadecimal numbers only: no locale changes how they are read.
  if (std::sscanf(field.c_str(), "%X:%X", &ip, &port) != 2) return false;
  return ip == addr.sin_addr.s_addr && port == ntohs(addr.sin_port);
}

}  // namespace

Result<uid_t> loopback_peer_uid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail(CoreError::from_errno(errno));
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return fail(CoreError::from_errno(errno));
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return fail(CoreError::invalid("The connection is not an IPv4 loopback connection."));
  }

  std::ifstream table("/proc/net/tcp");
  if (!table) return fail(CoreError::from_errno(errno ? errno : ENOENT));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned int uid = 0;
    // Words and one whole number: no locale changes how they are read.
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %u", sl, loc, rem, st, queues, timer, retr,
                    &uid) != 8) {
      continue;
    }
    // The peer's own socket: its local end is our peer, its remote end is us.
    if (same_endpoint(loc, peer) && same_endpoint(rem, local)) return static_cast<uid_t>(uid);
  }
  return fail(CoreError::invalid("The peer of the connection is not a local socket."));
}

bool loopback_peer_is_own_user(int fd) {
  auto uid = loopback_peer_uid(fd);
  return uid && *uid == geteuid();
}

}  // namespace zavo::platform
