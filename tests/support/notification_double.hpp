// NotificationDouble: a desktop-notification service for a program under
// test, on a private session bus that the test runs already (such as a
// KeyringSession's): it owns "org.freedesktop.Notifications" with the object
// "/org/freedesktop/Notifications" (Notify, CloseNotification,
// GetCapabilities, GetServerInformation) and keeps every notification it is
// sent, in order, instead of showing it. GetCapabilities answers the
// capabilities it was started with ("body" unless told otherwise; a server
// that takes markup in the body adds "body-markup").
//
// Threads: the calls are served on a thread of the fixture's own with a
// GMainContext of its own; `shown` and `wait_for` may be called from any
// thread. The destructor stops that thread and closes the connection, which
// gives up the name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace zavo::test {

class NotificationDouble {
 public:
  struct Shown {
    std::string app_name;
    std::string summary;  // the title
    std::string body;
    std::string desktop_entry;  // the "desktop-entry" hint; empty when none came
    bool operator==(const Shown&) const = default;
  };

  // Serves on the bus at `address`; none (with the reason in `why`) when the
  // bus cannot be reached or the name is taken.
  static std::unique_ptr<NotificationDouble> start(const std::string& address, std::string* why = nullptr,
                                                   std::vector<std::string> capabilities = {"body"});
  ~NotificationDouble();
  NotificationDouble(const NotificationDouble&) = delete;
  NotificationDouble& operator=(const NotificationDouble&) = delete;

  std::vector<Shown> shown() const;
  // Waits up to `limit` until `done` holds for the notifications shown so far.
  bool wait_for(const std::function<bool(const std::vector<Shown>&)>& done, std::chrono::milliseconds limit) const;

 private:
  NotificationDouble() = default;
  void add(Shown shown);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned object_id_ = 0;
  std::thread thread_;
  std::vector<std::string> capabilities_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Shown> shown_;

  friend struct NotificationCalls;
};

}  // namespace zavo::test
