// KeyringSession: a private D-Bus session bus (no service activation, so
// nothing starts by itself) with, unless asked otherwise, a gnome-keyring
// daemon serving the Secret Service on it: `gnome-keyring-daemon --foreground
// --unlock --components=secrets`, its password fed on standard input, its
// HOME, data and runtime folders in a temporary folder, so its "login"
// keyring is made afresh and unlocked and is the default collection.
//
// libsecret keeps the first session bus it meets for the whole process, so
// `start` sets DBUS_SESSION_BUS_ADDRESS for this process before any libsecret
// call, and a second session in the same process is refused (a test run by
// ctest is a process of its own). The daemon and the bus are killed when the
// session goes, and also end with the test process (parent-death signal).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::test {

class KeyringSession {
 public:
  // None, with the reason in `why`, when a program cannot be run or the
  // Secret Service does not appear on the bus in time.
  static std::unique_ptr<KeyringSession> start(std::string* why = nullptr, bool with_keyring = true);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& address() const { return address_; }

 private:
  KeyringSession() = default;
  TempDir dir_;
  std::string address_;
  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> keyring_;
};

}  // namespace zavo::test
