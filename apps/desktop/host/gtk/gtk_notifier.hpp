// Notifier: shows the shell's desktop notifications (libnotify) on a thread
// of its own, "zavo-notify": showing one is a D-Bus call that waits for the
// notification service, which must not hold up the main loop.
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
  // empty for none.
  Notifier(std::string app_name, std::string icon);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void show(std::string title, std::string body);

 private:
  void run();

  std::string app_name_;
  std::string icon_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zavo::shell
