// SessionLockDouble: the lock state of a desktop session as a program reads
// it on D-Bus, served on a test's bus (a PrivateBus) in place of the real
// service, which the test turns locked and unlocked:
//   Logind       "org.freedesktop.login1" on a system bus: the Manager
//                (/org/freedesktop/login1) answers GetSession and
//                GetSessionByPID with one session object whose
//                org.freedesktop.login1.Session property LockedHint follows
//                `set_locked`, each change sent as PropertiesChanged;
//   ScreenSaver  "org.freedesktop.ScreenSaver" on a session bus
//                (/org/freedesktop/ScreenSaver): GetActive, and ActiveChanged
//                at each change.
// Both start unlocked.
//
// Threads: the calls are served on a thread of the fixture's own with a
// GMainContext of its own; `set_locked` and `asked` may be called from any
// thread. The destructor stops that thread and closes the connection, which
// gives up the name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zavo::test {

class SessionLockDouble {
 public:
  enum class Kind : std::uint8_t { Logind, ScreenSaver };

  // Serves on the bus at `address`; none (with the reason in `why`) when the
  // bus cannot be reached or the name is taken.
  static std::unique_ptr<SessionLockDouble> start(Kind kind, const std::string& address, std::string* why = nullptr);
  ~SessionLockDouble();
  SessionLockDouble(const SessionLockDouble&) = delete;
  SessionLockDouble& operator=(const SessionLockDouble&) = delete;

  void set_locked(bool locked);
  // How many times a client asked for the session's object or state.
  int asked() const { return asked_; }

 private:
  SessionLockDouble() = default;

  Kind kind_ = Kind::Logind;
  std::atomic<bool> locked_{false};
  std::atomic<int> asked_{0};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_ids_[2] = {0, 0};
  std::thread thread_;

  friend struct LockCalls;
};

}  // namespace zavo::test
