/*
 * Exports a D-Bus object on a bus connection, answers its calls from a main loop on a separate
 * thread, and records each Notify call. The path is start, which connects, registers the object,
 * starts the loop and then claims the name; after that each call reaches
 * NotificationCalls::method, which stores it through add. The list of notifications is shared
 * between that thread and the test, so it is guarded by one mutex, and a condition variable wakes
 * the waiting tests.
 */
#include "tests/support/notification_double.hpp"

#include <gio/gio.h>

namespace zavo::test {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// GDBus checks the arguments of an incoming call against these signatures before it runs the
// handler, which is why the handler can read the parameters by position without testing their
// types.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Takes ownership of the error and frees it, so a caller must not use it afterwards. A null error
// gives the text with "unknown error".
std::string take_error(GError* error, const std::string& what) {
  std::string text = what + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// The service's D-Bus callbacks, on the fixture's thread.
struct NotificationCalls {
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationDouble*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The "&s" format borrows the string from the parameters instead of copying it. The pointers
      // are turned into std::string below, before the invocation is answered and given up.
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 1, "u", &replaces);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      std::string desktop_entry;
      GVariant* hints = g_variant_get_child_value(parameters, 6);
      // The lookup gives null when the hint is absent or is not a string, which leaves
      // desktop_entry empty. A value that is found is a new reference and has to be released here.
      if (GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING)) {
        desktop_entry = g_variant_get_string(entry, nullptr);
        g_variant_unref(entry);
      }
      g_variant_unref(hints);
      guint32 id = 0;
      {
        // Ids follow the position in the list: the first notification gets 1, the second 2, so 0
        // is never handed out by an empty list. The lock ends with this block because add locks
        // the same mutex, which is not recursive.
        std::lock_guard lock(self->mutex_);
        id = static_cast<guint32>(self->shown_.size() + 1);
      }
      // Stored before the reply goes out, so a client that has its answer can count on the
      // notification being in shown().
      self->add({app ? app : "", summary ? summary : "", body ? body : "", desktop_entry});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      std::vector<const gchar*> caps;
      for (const auto& c : self->capabilities_) caps.push_back(c.c_str());
      // The "^as" format reads the array up to a null pointer: {"body"} is passed as {"body",
      // nullptr}. The list is set before the thread starts and not changed later, so it is read
      // without the lock.
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "zavo-test", "zavo", "1", "1.2"));
    } else {
      // CloseNotification ends here: a null value answers with an empty tuple, and the stored
      // notifications stay as they are.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

std::unique_ptr<NotificationDouble> NotificationDouble::start(const std::string& address, std::string* why,
                                                             std::vector<std::string> capabilities) {
  auto self = std::unique_ptr<NotificationDouble>(new NotificationDouble());
  self->capabilities_ = std::move(capabilities);
  // Returning null from here also drops self, whose destructor undoes whatever steps had been
  // completed.
  auto failed = [&](std::string text) -> std::unique_ptr<NotificationDouble> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  GError* error = nullptr;
  self->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!self->connection_) return failed(take_error(error, "could not connect to the bus"));
  // Keeps the process running when the bus goes away; with the flag set, GDBus would end it.
  g_dbus_connection_set_exit_on_close(self->connection_, FALSE);

  self->context_ = g_main_context_new();
  self->loop_ = g_main_loop_new(self->context_, FALSE);
  // GDBus delivers an object's calls to the context that is the thread default while the object is
  // registered. It is pushed just for that and popped again before the new thread runs the loop on
  // it.
  g_main_context_push_thread_default(self->context_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  if (node) {
    static const GDBusInterfaceVTable vtable = {NotificationCalls::method, nullptr, nullptr, {}};
    self->object_id_ =
        g_dbus_connection_register_object(self->connection_, kPath, node->interfaces[0], &vtable, self.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  g_main_context_pop_thread_default(self->context_);
  // An id of 0 covers both a failed parse of the XML and a failed registration, since either one
  // fills the same error.
  if (self->object_id_ == 0) return failed(take_error(error, "could not export the notification service"));
  self->thread_ = std::thread([context = self->context_, loop = self->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  // The name is claimed last, so whoever sees it on the bus finds the object already exported and
  // the loop thread started.
  GVariant* reply = g_dbus_connection_call_sync(
      self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      &error);
  if (!reply) return failed(take_error(error, "could not own the notification service's name"));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1 means that this connection became the primary owner. As queueing was declined, a name held
  // by another connection gives a different answer at once.
  if (answer != 1) return failed("the notification service's name is taken on the bus");
  return self;
}

NotificationDouble::~NotificationDouble() {
  // The loop is stopped and its thread joined first, so no callback can still use this object
  // while the rest is taken down. After an early failure in start some members are still null,
  // hence the checks.
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) {
    // Runs what is still pending on the context before it is released; this thread can do so
    // because the loop's thread has ended.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void NotificationDouble::add(Shown shown) {
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(shown));
  }
  changed_.notify_all();
}

std::vector<NotificationDouble::Shown> NotificationDouble::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

bool NotificationDouble::wait_for(const std::function<bool(const std::vector<Shown>&)>& done,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must not call shown() or wait_for() on the same
  // object. It is tested before the first wait, so a condition that already holds returns at once.
  return changed_.wait_for(lock, limit, [&] { return done(shown_); });
}

}  // namespace zavo::test
