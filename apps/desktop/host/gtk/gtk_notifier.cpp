// The notifier thread, and the shell's notifications handed to it.
#include "apps/desktop/host/gtk/gtk_notifier.hpp"

#include <libnotify/notify.h>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"
#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"

namespace zavo::shell {

Notifier::Notifier(std::string app_name, std::string icon) : app_name_(std::move(app_name)), icon_(std::move(icon)) {
  thread_ = std::thread([this] { run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

void Notifier::show(std::string title, std::string body) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(title), std::move(body));
  }
  ready_.notify_one();
}

void Notifier::run() {
  name_this_thread("zavo-notify");
  bool ready = false;
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!ready) ready = notify_init(app_name_.c_str());
    if (!ready) {
      log::warn("zavo_lib", "notification failed: {}", "the notification service cannot be reached");
      continue;
    }
    NotifyNotification* n = notify_notification_new(next.first.c_str(), next.second.c_str(),
                                                   icon_.empty() ? nullptr : icon_.c_str());
    notify_notification_set_app_name(n, app_name_.c_str());
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      log::warn("zavo_lib", "notification failed: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
    }
    g_object_unref(n);
  }
  if (ready) notify_uninit();
}

Result<void> GtkShell::notify(std::string_view title, std::string_view body) {
  if (!impl_->notifier) return fail(CoreError::invalid("The shell has stopped."));
  impl_->notifier->show(std::string(title), std::string(body));
  return {};
}

}  // namespace zavo::shell
