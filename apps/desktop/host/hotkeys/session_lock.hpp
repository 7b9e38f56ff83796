// SessionLock: whether the user's session is locked, asked before a hotkey
// press acts. Since the hotkeys hear raw key events (so that they work while
// a game holds the keyboard), a locker's keyboard grab does not stop them:
// this tells the lock apart from a game's grab.
//
// The session counts as locked while any of these says so:
//   - systemd-logind's `LockedHint` of this process's session (the system
//     bus; the session is logind's "auto" one: the caller's, or the user's
//     display session), followed through its PropertiesChanged;
//   - `GetActive` of org.freedesktop.ScreenSaver or org.gnome.ScreenSaver
//     (the session bus), followed through their `ActiveChanged`;
//   - a standalone locker of this user on this display (i3lock, slock,
//     xsecurelock, xtrlock, xlock, physlock): looked for in /proc at each
//     question, so that a press right after the locker ended acts.
// The X screen saver's own state is the key facility's (PressFilter). A
// service that is missing counts as unlocked; a change of each D-Bus state is
// logged, so a log tells why a press did nothing.
//
// Neither bus connection ends the process when its bus goes (GIO's shared
// connections would raise SIGTERM); a closed session bus leaves its
// screen-saver states unlocked, and a connection of its own to the session
// bus's address is tried every second until a new bus answers, where the
// screen savers are followed again (GIO's shared connection stays closed for
// good).
//
// Main thread only, after gtk_init: the D-Bus answers and signals arrive on
// the main loop. The destructor cancels what is pending and drops the
// watches.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/host/shell/outlets.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusProxy GDBusProxy;
typedef struct _GCancellable GCancellable;
typedef struct _GError GError;

namespace zavo::desktop {

// Whether two X display names ("[host]:number[.screen]") name one server:
// the screen is left aside, and "", "unix" and "localhost" are this machine.
bool same_x_display(std::string_view a, std::string_view b);

// The name of a standalone screen locker among the processes under `proc`
// (a /proc tree) that belongs to `uid` and runs on `display`: its command
// name or executable is one of the known lockers, it is no zombie, and its
// environment's DISPLAY, where that is readable and set, names `display`.
std::optional<std::string> find_screen_locker(const std::filesystem::path& proc, uid_t uid,
                                              std::string_view display);

class SessionLock {
 public:
  // Starts following the session's lock state. `display` is the X display
  // the hotkeys listen on; `log` takes the state changes.
  static std::shared_ptr<SessionLock> watch(std::string display, Logger log);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  // What says the session is locked now ("logind", "org.freedesktop.ScreenSaver",
  // "org.gnome.ScreenSaver" or the locker's name); none while it is unlocked.
  std::optional<std::string> locked_by() const;

 private:
  SessionLock(std::string display, Logger log);
  void set(const std::string& source, bool locked);
  // Logs that `whose` lock state is not followed, with `error`'s text; frees it.
  void not_followed(std::string_view whose, GError* error);
  // Asks GIO for the system or the session bus without waiting; `on_bus`
  // takes it on the main loop, and a bus that cannot be had is logged as
  // `whose` lock state not followed.
  void ask_for_bus(bool system_bus, void (SessionLock::*on_bus)(GDBusConnection*), const char* whose);
  void on_session_bus(GDBusConnection* bus);
  // The session bus went: its watches are dropped and reconnecting begins.
  void on_session_bus_closed();
  // One try to connect to the session bus's address; another a second after
  // a failure.
  void reconnect_session_bus();
  void reconnect_later();
  void on_system_bus(GDBusConnection* bus);
  void on_login_session(const std::string& path);
  void on_login_proxy(GDBusProxy* proxy);
  void read_locked_hint();

  std::string display_;
  Logger log_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
  GDBusConnection* system_bus_ = nullptr;
  GDBusProxy* login_session_ = nullptr;
  unsigned name_watches_[2] = {0, 0};
  unsigned signal_watches_[2] = {0, 0};
  unsigned long closed_handler_ = 0;
  unsigned reconnect_source_ = 0;  // a pending try, or the deferred drop of a closed bus
  bool reconnecting_ = false;      // a connection attempt is under way
  std::map<std::string, bool> states_;  // D-Bus source -> locked
};

}  // namespace zavo::desktop
