// The configuration of a test's own D-Bus session bus: no service
// activation; anyone on it may own any name and talk to anyone.
#pragma once

#include <string>

namespace zavo::test {

// The bus.conf text for a dbus-daemon listening on the unix socket `socket`.
std::string private_bus_config(const std::string& socket);

}  // namespace zavo::test
