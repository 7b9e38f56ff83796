/*
 * Runs a dbus-daemon whose configuration and socket live in one temporary folder. The
 * configuration and the address are written once in start, and every launch goes through
 * start_again, so a restarted daemon is reached at the same address. daemon_ both owns the child
 * and tells whether the bus runs: stop must empty it before start_again accepts another launch.
 */
#include "tests/support/private_bus.hpp"

#include <filesystem>

namespace zavo::test {

std::string private_bus_config(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

std::unique_ptr<PrivateBus> PrivateBus::start(std::string* why) {
  auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
  const std::string socket = (bus->dir_.path() / "bus").string();
  write_file(bus->dir_.path() / "bus.conf", private_bus_config(socket));
  bus->address_ = "unix:path=" + socket;
  if (auto started = bus->start_again(); !started) {
    if (why) *why = started.error().fmt();
    return nullptr;
  }
  return bus;
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  daemon_.reset();  // kills and reaps the daemon
}

Result<void> PrivateBus::start_again() {
  if (daemon_) return fail(CoreError::invalid("the bus runs already"));
  std::error_code ec;
  // A killed daemon can leave its socket file behind, and a unix socket cannot be bound to a path
  // that exists. On the first start there is no file, which is no error.
  std::filesystem::remove(dir_.path() / "bus", ec);  // the last daemon's socket
  // The daemon prints its address once it listens.
  auto child = ChildProcess::spawn({"dbus-daemon",
                                    {"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--nopidfile",
                                     "--print-address=1"},
                                    {},
                                    {}},
                                   {ChildStream::Null, ChildStream::Pipe, ChildStream::Null});
  if (!child) return fail(CoreError::invalid("dbus-daemon could not be started: " + child.error().fmt()));
  daemon_.emplace(std::move(*child));
  ChildPipe out = daemon_->take_stdout();
  std::string line;
  char buf[256];
  // One read may bring only part of the address, so the pieces are gathered up to the newline.
  while (line.find('\n') == std::string::npos) {
    auto n = out.read_some(buf);
    if (!n || *n == 0) {
      // Emptied so that a later start_again can try once more instead of being refused.
      daemon_.reset();
      return fail(CoreError::invalid("dbus-daemon ended before it listened"));
    }
    line.append(buf, *n);
  }
  return {};
}

}  // namespace zavo::test
