/*
 * Opens a TCP connection to the loopback address in the constructor and keeps its descriptor until
 * the destructor closes it. The outcome of the connect is kept for connected() instead of being
 * thrown.
 */
#include "tests/support/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zavo::test {

LoopbackSocket::LoopbackSocket(std::uint16_t port, std::chrono::seconds patience) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (patience.count() > 0) {
    const timeval limit{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackSocket::~LoopbackSocket() { ::close(fd_); }

bool LoopbackSocket::send(std::string_view bytes) {
  // One send may take only part of the bytes, so each round drops what went out and offers the
  // rest.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zavo::test
