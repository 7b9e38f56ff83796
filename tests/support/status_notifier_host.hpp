// StatusNotifierHost: a private D-Bus session bus for one test, with a
// minimal tray on it, so that a program's StatusNotifier tray icon (what
// AppIndicator makes) can be seen and its menu used.
//
// `start` runs a dbus-daemon of its own (a session bus without service
// activation, listening on a socket in a temporary folder) and, on a
// connection to it, owns "org.kde.StatusNotifierWatcher" with the object
// "/StatusNotifierWatcher": RegisterStatusNotifierItem and
// RegisterStatusNotifierHost, the properties RegisteredStatusNotifierItems,
// IsStatusNotifierHostRegistered (always true: this fixture is the host) and
// ProtocolVersion (0), and the Registered/Unregistered signals. An item is
// registered either by its object path (the caller's unique name is its bus
// name) or by a bus name (its object is "/StatusNotifierItem"); an item goes
// when its bus name loses its owner.
//
// Threads: the watcher's calls are served on a thread of the fixture's own
// with a GMainContext of its own; every public method may be called from any
// thread (the item and menu reads are blocking D-Bus calls of at most
// `kCallLimit`). The destructor (or `end_bus`) stops that thread, closes the
// connection and kills the daemon; the daemon also ends with the test process
// (parent-death signal), so a crashed test leaves none behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/process.hpp"
#include "tests/support/private_bus.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zavo::test {

class StatusNotifierHost {
 public:
  static constexpr std::chrono::milliseconds kCallLimit{20000};

  // A registered tray item.
  struct Item {
    std::string service;  // the bus name that serves it
    std::string path;     // its object path
    bool operator==(const Item&) const = default;
  };

  // One entry of an item's menu (com.canonical.dbusmenu), in menu order.
  struct MenuEntry {
    int id = 0;
    std::string label;          // as the menu sends it ("" for a separator)
    bool enabled = true;
    bool visible = true;
    bool separator = false;     // type "separator"
    bool operator==(const MenuEntry&) const = default;
  };

  // Starts the bus and the watcher; none (with the reason in `why`) when
  // dbus-daemon cannot be run or the watcher cannot take its name. Without
  // `watcher` the bus has no watcher on it: a session without a tray.
  static std::unique_ptr<StatusNotifierHost> start(std::string* why = nullptr, bool watcher = true);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The bus address, for DBUS_SESSION_BUS_ADDRESS of a program under test.
  const std::string& address() const { return address_; }

  // Ends the watcher and the bus: the programs on it see their session bus
  // close. Every other call fails from here on.
  void end_bus();
  // A new bus on the same address after `end_bus`, without a watcher: a
  // session bus that started again.
  Result<void> start_bus_again();

  // Waits up to `limit` until an item is registered; the first one.
  std::optional<Item> wait_for_item(std::chrono::milliseconds limit) const;
  // Waits up to `limit` until no item is registered.
  bool wait_for_no_item(std::chrono::milliseconds limit) const;

  // A string property of the item's org.kde.StatusNotifierItem ("Title",
  // "Id", "Status", "IconName", …).
  Result<std::string> item_text(const Item& item, std::string_view property) const;
  // What a host shows as the item's tooltip: the title of its "ToolTip"
  // property, or its "Title" when it has no ToolTip (AppIndicator has none).
  Result<std::string> tooltip(const Item& item) const;
  // The item's "Menu" object path.
  Result<std::string> menu_path(const Item& item) const;
  // The top level of the item's menu, through GetLayout.
  Result<std::vector<MenuEntry>> menu(const Item& item) const;
  // Sends the "clicked" event to the enabled, visible entry with `label`;
  // Invalid when there is none.
  Result<void> click(const Item& item, std::string_view label) const;

 private:
  StatusNotifierHost() = default;
  void item_registered(const std::string& sender, const std::string& what);
  void owner_changed(const std::string& name, const std::string& new_owner);
  std::vector<std::string> item_names() const;

  std::unique_ptr<PrivateBus> bus_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  unsigned owner_watch_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Item> items_;

  friend struct WatcherCalls;
};

}  // namespace zavo::test
