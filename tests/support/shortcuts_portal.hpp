// ShortcutsPortal: the desktop's shortcuts portal on a test's bus: the real
// xdg-desktop-portal frontend (/usr/libexec/xdg-desktop-portal) over a
// backend of ours that implements org.freedesktop.impl.portal.GlobalShortcuts
// (and the impl Session of its sessions) and that the test drives.
//
// The backend owns "org.freedesktop.impl.portal.desktop.zavotest" and is
// found by the frontend through a "zavotest.portal" file in a folder of the
// fixture (XDG_DESKTOP_PORTAL_DIR) whose UseIn is the frontend's
// XDG_CURRENT_DESKTOP. It binds every shortcut asked for (its trigger
// description being "Press " and the preferred trigger) except those whose
// ids are refused, records each bind, and on the test's word activates a
// shortcut, changes its trigger or closes the newest session, as a desktop
// would.
//
// Threads: the backend serves on a thread of its own with a GMainContext of
// its own; every public call may come from any thread. The frontend can be
// stopped and started again (the portal leaving the bus and coming back).
// The destructor ends the frontend and the backend.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "tests/support/temp_dir.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace zavo::test {

class ShortcutsPortal {
 public:
  struct Shortcut {
    std::string id;
    std::string description;
    std::string preferred_trigger;
    bool operator==(const Shortcut&) const = default;
  };
  struct Bind {
    std::string session;
    std::vector<Shortcut> shortcuts;
  };

  // The backend and the frontend on the bus at `address`; none, with the
  // reason in `why`, when either cannot start (no frontend installed).
  static std::unique_ptr<ShortcutsPortal> start(const std::string& address, std::string* why = nullptr);
  ~ShortcutsPortal();
  ShortcutsPortal(const ShortcutsPortal&) = delete;
  ShortcutsPortal& operator=(const ShortcutsPortal&) = delete;

  // Ids the backend leaves unbound from now on.
  void refuse(std::set<std::string> ids);
  // Every bind so far, oldest first.
  std::vector<Bind> binds() const;
  // Sessions made and sessions closed by their client.
  int sessions_made() const { return sessions_made_; }
  int sessions_closed() const { return sessions_closed_; }
  // Whether the newest bind's session is still open.
  bool newest_session_open() const;

  // Activated then Deactivated of `id` on the newest bind's session; with
  // `repeats`, Activated that many times more in between, as a desktop may
  // send while the keys are held.
  void press(const std::string& id, int repeats = 0);
  // ShortcutsChanged on the newest bind's session: `id` has the trigger `described`.
  void change_trigger(const std::string& id, const std::string& described);
  // Closed of the newest bind's session, as when the desktop ends it.
  void close_newest_session();

  // The frontend leaves the bus, and comes back.
  void stop_frontend();
  Result<void> start_frontend();

  struct Calls;  // the D-Bus callbacks

 private:
  ShortcutsPortal() = default;
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters);

  std::string address_;
  TempDir dir_;
  std::optional<ChildProcess> frontend_;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::set<std::string> refused_;
  std::vector<Bind> binds_;
  std::vector<std::pair<std::string, unsigned>> sessions_;  // open sessions: path, object id
  std::atomic<int> sessions_made_{0};
  std::atomic<int> sessions_closed_{0};
};

}  // namespace zavo::test
