// Notifier: shows the shell's desktop notifications (org.freedesktop.Notifications
// on the session bus) on a thread of its own, "zavo-notify": showing one is a
// D-Bus call that waits for the notification service, which must not hold up
// the main loop. The thread has a bus connection of its own, sent to the
// service's name (so a service that starts again, or another one, gets the
// next notification), and opened again on the session bus there is then
// once its bus went (GIO's shared connection stays closed for good).
//
// Each notification carries the "desktop-entry" hint, so that the service
// files it under the program's menu entry and icon. The body is plain text:
// where the service takes markup in it ("body-markup" among its
// capabilities, asked before each notification since the service may have
// changed), it is escaped, so that "Tom & Jerry <3" shows as written.
//
// Threads: `show` from any thread; the notifications are shown in the order
// they were queued. A failure is a warn record. The destructor shows what is
// queued and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zavo::shell {

class Notifier {
 public:
  // `app_name` names the program to the service; `icon` is an icon file, or
  // empty for none; `desktop_entry` is the name of the program's desktop
  // entry without ".desktop".
  Notifier(std::string app_name, std::string icon, std::string desktop_entry);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void show(std::string title, std::string body);

 private:
  void run();

  std::string app_name_;
  std::string icon_;
  std::string desktop_entry_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zavo::shell
