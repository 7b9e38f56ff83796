// The notifier thread, and the shell's notifications handed to it.
#include "apps/desktop/host/gtk/gtk_notifier.hpp"

#include <gio/gio.h>

#include "apps/desktop/host/gtk/gtk_shell_impl.hpp"
#include "apps/desktop/host/shell/glib_error.hpp"
#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"

namespace zavo::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The limit holds for each call, and a notification makes two, so a service that does not answer
// can hold the queue, and a destructor waiting for it, for 50 seconds per notification.
constexpr int kCallLimitMs = 25000;

// Whether the notification service reads the body as markup.
bool body_is_markup(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
                                                nullptr);
  // A service that does not answer counts as one without markup, and the body is then sent as
  // written.
  if (!reply) return false;
  bool markup = false;
  GVariantIter* caps = nullptr;
  g_variant_get(reply, "(as)", &caps);
  const gchar* cap = nullptr;
  // The "&s" format lends the string from the reply, so nothing is freed per turn, and `cap` must
  // not be used once the reply is released.
  while (g_variant_iter_loop(caps, "&s", &cap))
    if (g_strcmp0(cap, "body-markup") == 0) markup = true;
  g_variant_iter_free(caps);
  g_variant_unref(reply);
  return markup;
}

}  // namespace

Notifier::Notifier(std::string app_name, std::string icon, std::string desktop_entry)
    : app_name_(std::move(app_name)), icon_(std::move(icon)), desktop_entry_(std::move(desktop_entry)) {
  // Started in the constructor's body, when the mutex, the queue and the strings that run reads
  // have all been built.
  thread_ = std::thread([this] { run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread cannot test the flag, miss the change and then sleep
    // through the notify below.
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

// A connection of the notifier's own: GIO's shared one stays closed for the
// rest of the process once its bus went, while this one is opened again, on
// the session bus there is then, for the next notification.
static GDBusConnection* connect_session_bus(std::string& why) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    why = take_error_message(error);
    return nullptr;
  }
  // Both flags are needed: the first makes this side the client in the authentication, the second
  // has it register with the bus. Unlike the connection that g_bus_get returns, one made this way
  // does not end the process when it is closed.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) why = take_error_message(error);
  return bus;
}

void Notifier::run() {
  name_this_thread("zavo-notify");
  GMainContext* context = g_main_context_new();  // the connection's, so that none of it runs on the main loop
  // Must come before the connection is made, because GDBus delivers a connection's signals to the
  // context that was the thread's default at that time.
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = nullptr;
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so whatever was queued before the
      // destructor ran is still shown first.
      if (queue_.empty()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Nothing else runs this context, so the events that gathered during the wait are dispatched
    // here; FALSE keeps the loop from blocking once none is left.
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (bus && g_dbus_connection_is_closed(bus)) g_clear_object(&bus);
    std::string why;
    if (!bus) bus = connect_session_bus(why);
    if (!bus) {
      log::warn("zavo_lib", "notification failed: the notification service cannot be reached ({})", why);
      // This notification is dropped, not queued again; the next one tries to connect anew.
      continue;
    }
    // Both branches return a newly allocated string, so the one g_free below fits either.
    gchar* body = body_is_markup(bus) ? g_markup_escape_text(next.second.c_str(), -1) : g_strdup(next.second.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!desktop_entry_.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    GError* error = nullptr;
    // The 0 asks for a new notification instead of replacing one, the null gives an empty list of
    // actions, and -1 leaves the display time to the service. Building the tuple also uses up
    // `hints`, so the builder needs no clearing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, icon_.c_str(), next.first.c_str(), body, nullptr,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
    g_free(body);
    if (reply)
      g_variant_unref(reply);
    else
      log::warn("zavo_lib", "notification failed: {}", take_error_message(error));
  }
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // Dispatches what the closing left on the context before the context is given up.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

Result<void> GtkShell::notify(std::string_view title, std::string_view body) {
  if (!impl_->notifier) return fail(CoreError::invalid("The shell has stopped."));
  impl_->notifier->show(std::string(title), std::string(body));
  return {};
}

}  // namespace zavo::shell
