// LoopbackSocket: one TCP connection of a test to a server on 127.0.0.1,
// closed when dropped. For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zavo::test {

class LoopbackSocket {
 public:
  // A read waits at most `patience` (zero: as long as it takes).
  explicit LoopbackSocket(std::uint16_t port, std::chrono::seconds patience = std::chrono::seconds(0));
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends every byte the server takes; false when it stops taking them (never
  // a SIGPIPE).
  bool send(std::string_view bytes);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace zavo::test
