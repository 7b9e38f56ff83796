// A test's own D-Bus bus: its configuration (no service activation; anyone
// on it may own any name and talk to anyone), and `PrivateBus`, a
// dbus-daemon with it listening on a socket in a temporary folder.
//
// `PrivateBus` can be stopped (its clients see the bus close) and started
// again on the same socket, as a session bus that restarts. The daemon is
// killed and reaped when the bus goes. One thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

// The bus.conf text for a dbus-daemon listening on the unix socket `socket`.
std::string private_bus_config(const std::string& socket);

class PrivateBus {
 public:
  // A running bus; none (with the reason in `why`) when dbus-daemon cannot
  // be run or ends before it listens.
  static std::unique_ptr<PrivateBus> start(std::string* why = nullptr);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=…" without the daemon's GUID, so that a client given it also
  // reaches a daemon started again on the same socket.
  const std::string& address() const { return address_; }
  // Ends the daemon and waits for its end.
  void stop();
  // A new daemon on the same socket, once the last one was stopped.
  Result<void> start_again();

 private:
  PrivateBus() = default;
  TempDir dir_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
};

}  // namespace zavo::test
