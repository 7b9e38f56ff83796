/*
 * Plays the logind or the screen saver service for a test: one D-Bus connection exports the
 * objects, a private thread answers the calls on them, and the test flips the lock state. `start`
 * exports first, then runs the loop, then asks for the well-known name, so a client that sees the
 * name can already be answered. The atomics `locked_` and `asked_` carry the state between the
 * serving thread and the test's threads. Destruction ends the loop before it lets go of the
 * objects and the connection.
 */
#include "tests/support/session_lock_double.hpp"

#include <gio/gio.h>

namespace zavo::test {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kSaverPath = "/org/freedesktop/ScreenSaver";

constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)";
constexpr const char* kSessionXml = R"(<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
  </interface>
</node>)";
constexpr const char* kSaverXml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
    <signal name="ActiveChanged"><arg type="b"/></signal>
  </interface>
</node>)";

std::string take_error(GError* error, const std::string& what) {
  std::string text = what + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// The service's D-Bus callbacks, on the fixture's thread.
struct LockCalls {
  // GDBus passes on only the methods declared in the XML, so what is not GetActive is GetSession
  // or GetSessionByPID. Their arguments are ignored: whichever id or PID is asked for, the answer
  // is the one session.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SessionLockDouble*>(data);
    // Lookups and state reads share this count: a client that calls GetSession and then reads
    // LockedHint raises it by 2.
    ++self->asked_;
    if (g_strcmp0(method, "GetActive") == 0)
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", gboolean(self->locked_.load())));
    else
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer data) {
    auto* self = static_cast<SessionLockDouble*>(data);
    ++self->asked_;
    return g_variant_new_boolean(self->locked_.load());
  }
};

std::unique_ptr<SessionLockDouble> SessionLockDouble::start(Kind kind, const std::string& address, std::string* why) {
  auto self = std::unique_ptr<SessionLockDouble>(new SessionLockDouble());
  self->kind_ = kind;
  auto failed = [&](std::string text) -> std::unique_ptr<SessionLockDouble> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  GError* error = nullptr;
  // The message bus flag makes GIO say Hello to the bus, which a client must do before it can own
  // a name.
  self->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!self->connection_) return failed(take_error(error, "could not connect to the bus"));
  g_dbus_connection_set_exit_on_close(self->connection_, FALSE);

  self->context_ = g_main_context_new();
  self->loop_ = g_main_loop_new(self->context_, FALSE);
  // GDBus delivers an object's calls to the context that is the thread default when it is
  // registered, hence the push around the exports.
  g_main_context_push_thread_default(self->context_);
  struct Export {
    const char* xml;
    const char* path;
  };
  // Logind needs two objects, the Manager and the session it hands out; the screen saver needs
  // one, and its empty second slot is skipped below.
  const Export exports[2] = {kind == Kind::Logind ? Export{kManagerXml, kManagerPath} : Export{kSaverXml, kSaverPath},
                             kind == Kind::Logind ? Export{kSessionXml, kSessionPath} : Export{nullptr, nullptr}};
  static const GDBusInterfaceVTable vtable = {LockCalls::method, LockCalls::property, nullptr, {}};
  bool exported = true;
  for (int i = 0; i < 2 && exported; ++i) {
    if (!exports[i].xml) continue;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(exports[i].xml, &error);
    if (node) {
      self->object_ids_[i] = g_dbus_connection_register_object(self->connection_, exports[i].path, node->interfaces[0],
                                                               &vtable, self.get(), nullptr, &error);
      g_dbus_node_info_unref(node);
    }
    // An id of 0 covers both XML that did not parse and a refused registration; either leaves
    // `error` set for the message after the loop.
    exported = self->object_ids_[i] != 0;
  }
  g_main_context_pop_thread_default(self->context_);
  if (!exported) return failed(take_error(error, "could not export the lock service"));
  self->thread_ = std::thread([context = self->context_, loop = self->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  const char* name = kind == Kind::Logind ? kLogindName : kSaverName;
  GVariant* reply = g_dbus_connection_call_sync(
      self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
      &error);
  if (!reply) return failed(take_error(error, "could not own the lock service's name"));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1 means this connection is now the name's primary owner; with queuing off, a name held by
  // someone else gives another answer.
  if (answer != 1) return failed("the lock service's name is taken on the bus");
  return self;
}

SessionLockDouble::~SessionLockDouble() {
  // The thread uses the raw loop and context pointers, so it is joined before they are released.
  // The null checks let this run on a half-built object when `start` fails.
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    for (unsigned id : object_ids_)
      if (id) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) {
    // Unregistering and closing can leave jobs queued on this context, and no loop runs it any
    // more, so they are run here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void SessionLockDouble::set_locked(bool locked) {
  // Stored before the signal goes out, so a client that reads the state on hearing the signal gets
  // the new value.
  locked_ = locked;
  if (kind_ == Kind::ScreenSaver) {
    g_dbus_connection_emit_signal(connection_, nullptr, kSaverPath, kSaverName, "ActiveChanged",
                                  g_variant_new("(b)", gboolean(locked)), nullptr);
  } else {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The builder is used up here, and the null gives an empty list of invalidated properties: the
    // new value travels in the signal itself.
    g_dbus_connection_emit_signal(connection_, nullptr, kSessionPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kSessionInterface, &changed, nullptr), nullptr);
  }
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace zavo::test
