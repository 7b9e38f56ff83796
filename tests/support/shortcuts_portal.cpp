/*
 * Runs the real portal frontend as a child process over a backend served from this process, so a
 * client's shortcut requests pass through the frontend to the backend, and the test's signals pass
 * back the same way. `start` puts the backend on the bus and writes the file that names it before
 * it launches the frontend, which looks for its backends as it starts. The D-Bus callbacks record
 * sessions and binds on the backend's thread, and the test's calls read them under `mutex_`.
 * Signals from the test go to the session of the newest bind, so a client must have bound
 * something first.
 */
#include "tests/support/shortcuts_portal.hpp"

#include <gio/gio.h>

#include <chrono>
#include <filesystem>

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.zavotest";
constexpr const char* kDesktop = "zavotest";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kSessionInterface = "org.freedesktop.impl.portal.Session";

constexpr const char* kShortcutsXml = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>
    </method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";
constexpr const char* kSessionXml = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// Takes over `error` and frees it, so the caller's pointer is dead afterwards. A null error still
// gives a text.
std::string take_error(GError* error, const std::string& what) {
  std::string text = what + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// The XML must parse and hold an interface, since the node is used straight away. The interface
// gets its own reference before the node is dropped, and the caller owns that reference.
GDBusInterfaceInfo* interface_of(const char* xml) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  GDBusInterfaceInfo* info = g_dbus_interface_info_ref(node->interfaces[0]);
  g_dbus_node_info_unref(node);
  return info;
}

// A call that fails, or is not answered within 5 seconds, reads as no owner.
bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Returns a floating value, which the builder or tuple it is put into takes over. A preferred
// trigger of CTRL+k is sent as "Press CTRL+k"; the preferred trigger is not sent as a property of
// its own.
GVariant* shortcuts_variant(const std::vector<ShortcutsPortal::Shortcut>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& s : shortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
    g_variant_builder_add(&props, "{sv}", "trigger_description",
                          g_variant_new_string(("Press " + s.preferred_trigger).c_str()));
    g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

struct ShortcutsPortal::Calls {
  // Close is the only method in the session's XML, so the method name is not looked at. Every
  // session object shares this callback, and the object path tells which session is meant.
  static void session_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ShortcutsPortal*>(data);
    {
      std::lock_guard lock(self->mutex_);
      // Only a session still in the list is counted. Once `close_newest_session` has taken it out,
      // a late Close finds nothing and leaves `sessions_closed_` as it was.
      for (auto it = self->sessions_.begin(); it != self->sessions_.end(); ++it)
        if (it->first == path) {
          g_dbus_connection_unregister_object(self->connection_, it->second);
          self->sessions_.erase(it);
          ++self->sessions_closed_;
          break;
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* version(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                           gpointer) {
    return g_variant_new_uint32(1);
  }

  static void method(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ShortcutsPortal*>(data);
    const std::string_view name = method;
    if (name == "CreateSession") {
      const char* session = nullptr;
      // The & formats lend strings that belong to `parameters` and last as long as the call, so
      // the path is copied into `sessions_` below. The nulls skip arguments that are not needed.
      g_variant_get(parameters, "(&o&o&s@a{sv})", nullptr, &session, nullptr, nullptr);
      static const GDBusInterfaceVTable vtable = {session_method, version, nullptr, {}};
      static GDBusInterfaceInfo* info = interface_of(kSessionXml);
      // The caller chooses the session's path, so the object is exported there before the reply;
      // the caller can then use Close as soon as it has its answer.
      const unsigned id = g_dbus_connection_register_object(connection, session, info, &vtable, self, nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->sessions_.emplace_back(session, id);
      }
      ++self->sessions_made_;
      // In the portal protocol a response of 0 means success.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@a{sv})", 0u, g_variant_new("a{sv}", nullptr)));
      return;
    }
    if (name == "BindShortcuts") {
      const char* session = nullptr;
      GVariant* asked = nullptr;
      g_variant_get(parameters, "(&o&o@a(sa{sv})&s@a{sv})", nullptr, &session, &asked, nullptr, nullptr);
      // `bind` records all that was asked, refused ids included, while `bound` is what the
      // frontend is told. With a and b asked for and b refused, `binds` shows both and the answer
      // lists only a.
      Bind bind{session, {}};
      std::vector<Shortcut> bound;
      GVariantIter iter;
      g_variant_iter_init(&iter, asked);
      const char* id = nullptr;
      GVariant* props = nullptr;
      std::lock_guard lock(self->mutex_);
      // g_variant_iter_loop frees `props` before each new round and at the end, so nothing here
      // unrefs it; a break out of the loop would have to.
      while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &props)) {
        Shortcut s{id, {}, {}};
        const char* text = nullptr;
        if (g_variant_lookup(props, "description", "&s", &text)) s.description = text;
        if (g_variant_lookup(props, "preferred_trigger", "&s", &text)) s.preferred_trigger = text;
        bind.shortcuts.push_back(s);
        if (!self->refused_.contains(s.id)) bound.push_back(s);
      }
      g_variant_unref(asked);
      // Recorded before the reply is sent, so a test that sees the client's bind answered finds it
      // in `binds`.
      self->binds_.push_back(bind);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts_variant(bound));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", 0u, &results));
      return;
    }
    // ListShortcuts: the newest bind.
    std::lock_guard lock(self->mutex_);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts",
                          shortcuts_variant(self->binds_.empty() ? std::vector<Shortcut>{} : self->binds_.back().shortcuts));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", 0u, &results));
  }
};

std::unique_ptr<ShortcutsPortal> ShortcutsPortal::start(const std::string& address, std::string* why) {
  auto failed = [&](std::string text) -> std::unique_ptr<ShortcutsPortal> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  // Checked before anything is opened, so a machine without the frontend gets its reason at once.
  if (!std::filesystem::exists(kFrontend)) return failed(std::string("needs ") + kFrontend + " (xdg-desktop-portal)");
  auto self = std::unique_ptr<ShortcutsPortal>(new ShortcutsPortal());
  self->address_ = address;
  GError* error = nullptr;
  self->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!self->connection_) return failed(take_error(error, "could not connect to the bus"));
  g_dbus_connection_set_exit_on_close(self->connection_, FALSE);

  self->context_ = g_main_context_new();
  self->loop_ = g_main_loop_new(self->context_, FALSE);
  // The backend object's calls go to the context that is the thread default at registration, so
  // the push must come before it and the pop after.
  g_main_context_push_thread_default(self->context_);
  static const GDBusInterfaceVTable vtable = {Calls::method, Calls::version, nullptr, {}};
  // Parsed once and kept for the life of the process, so later fixtures register with the same
  // description.
  static GDBusInterfaceInfo* info = interface_of(kShortcutsXml);
  self->object_id_ =
      g_dbus_connection_register_object(self->connection_, kPortalPath, info, &vtable, self.get(), nullptr, &error);
  g_main_context_pop_thread_default(self->context_);
  if (!self->object_id_) return failed(take_error(error, "could not export the shortcuts backend"));
  self->thread_ = std::thread([context = self->context_, loop = self->loop_] {
    // Needed beyond the loop itself: CreateSession registers session objects from this thread, and
    // GDBus ties them to the thread's default context. Without the push their Close calls would go
    // to the global context, which this thread does not run.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  GVariant* reply = g_dbus_connection_call_sync(
      self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kBackendName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr, &error);
  if (!reply) return failed(take_error(error, "could not own the backend's name"));
  g_variant_unref(reply);

  // The frontend picks a backend whose UseIn matches XDG_CURRENT_DESKTOP. `start_frontend` sets
  // that variable from the same `kDesktop`, and the two must stay equal for this backend to be
  // chosen.
  write_file(self->dir_.path() / "portals" / "zavotest.portal",
             std::string("[portal]\nDBusName=") + kBackendName + "\nInterfaces=" + kShortcutsInterface +
                 ";\nUseIn=" + kDesktop + "\n");
  std::filesystem::create_directories(self->dir_.path() / "run");
  if (auto started = self->start_frontend(); !started) return failed(started.error().fmt());
  return self;
}

Result<void> ShortcutsPortal::start_frontend() {
  // A second start needs `stop_frontend` first; `start` has already made the first one.
  if (frontend_) return fail(CoreError::invalid("the portal's frontend runs already"));
  // The address puts the frontend on the test's bus, and the portal and runtime folders are the
  // fixture's own. The memory backend keeps GSettings away from the user's stored settings, and
  // the local VFS keeps GIO from using gvfs.
  auto child = ChildProcess::spawn({kFrontend,
                                    {},
                                    {},
                                    {{"DBUS_SESSION_BUS_ADDRESS", address_},
                                     {"XDG_DESKTOP_PORTAL_DIR", (dir_.path() / "portals").string()},
                                     {"XDG_CURRENT_DESKTOP", kDesktop},
                                     {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                                     {"GSETTINGS_BACKEND", "memory"},
                                     {"GIO_USE_VFS", "local"}}},
                                   {ChildStream::Null, ChildStream::Null, ChildStream::Null});
  if (!child) return fail(CoreError::invalid("the portal's frontend could not be started: " + child.error().fmt()));
  frontend_.emplace(std::move(*child));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Owning the public name is the sign that the frontend is ready. Each round also asks whether
  // the child has ended, so a frontend that dies early is reported with its exit at once, not
  // after the 60 seconds.
  while (!has_owner(connection_, "org.freedesktop.portal.Desktop")) {
    auto ended = frontend_->try_wait();
    if (ended && *ended) {
      frontend_.reset();
      return fail(CoreError::invalid("the portal's frontend ended before it owned its name: " + (*ended)->describe()));
    }
    // Looked at between probes only, and one probe can itself take up to 5 seconds, so the wait
    // may run somewhat past the limit.
    if (std::chrono::steady_clock::now() > deadline) return fail(CoreError::invalid("the portal's frontend did not start"));
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Only the frontend goes. The backend keeps its name, its open sessions and its recorded binds, so
// after a restart the newest bind is still the old one until a client binds again.
void ShortcutsPortal::stop_frontend() {
  frontend_.reset();  // killed and reaped
  // The bus may drop a dead client's name a moment after the process is gone. Without this wait a
  // `start_frontend` right after could see the old owner and return before the new frontend is
  // ready.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (has_owner(connection_, "org.freedesktop.portal.Desktop") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
}

ShortcutsPortal::~ShortcutsPortal() {
  // The frontend goes first, so that it makes no more calls on a backend that is being taken down.
  frontend_.reset();
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    // Read without the lock, since the serving thread has been joined and no callback can change
    // the list.
    for (const auto& [path, id] : sessions_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) {
    // Runs what unregistering and closing left queued on the context, which no loop serves any
    // more.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void ShortcutsPortal::refuse(std::set<std::string> ids) {
  std::lock_guard lock(mutex_);
  // Replaces the earlier set and does not add to it, so an empty set lets every id be bound again.
  // Binds already answered stay as they were.
  refused_ = std::move(ids);
}

std::vector<ShortcutsPortal::Bind> ShortcutsPortal::binds() const {
  std::lock_guard lock(mutex_);
  return binds_;
}

bool ShortcutsPortal::newest_session_open() const {
  std::lock_guard lock(mutex_);
  // Without a bind the answer is false, even if a client has made a session.
  if (binds_.empty()) return false;
  for (const auto& [path, id] : sessions_)
    if (path == binds_.back().session) return true;
  return false;
}

// Sends to every listener, as no destination is given. A floating `parameters` is taken over by
// the signal, and null stands for a signal without arguments. The flush returns once the message
// is written out, not when a client has handled it.
void ShortcutsPortal::emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, parameters, nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Does nothing before the first bind, and does not check that `id` was bound. The times are
// milliseconds written into the signals, which go out back to back without any sleep. With
// `repeats` 2 and `now` 1000, Activated carries 1000, 1030 and 1060, and Deactivated 1110.
void ShortcutsPortal::press(const std::string& id, int repeats) {
  const std::string session = binds().empty() ? std::string() : binds().back().session;
  if (session.empty()) return;
  const auto now = std::uint64_t(g_get_monotonic_time() / 1000);
  for (int i = 0; i <= repeats; ++i)
    emit(kPortalPath, kShortcutsInterface, "Activated",
         g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(now + 30 * i), g_variant_new("a{sv}", nullptr)));
  emit(kPortalPath, kShortcutsInterface, "Deactivated",
       g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(now + 30 * repeats + 50),
                     g_variant_new("a{sv}", nullptr)));
}

// The list sent holds only `id`, with only its trigger description. `binds_` is not touched, so
// `binds` and ListShortcuts go on giving what the client asked for.
void ShortcutsPortal::change_trigger(const std::string& id, const std::string& described) {
  const std::string session = binds().empty() ? std::string() : binds().back().session;
  if (session.empty()) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(described.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
  emit(kPortalPath, kShortcutsInterface, "ShortcutsChanged", g_variant_new("(oa(sa{sv}))", session.c_str(), &list));
}

void ShortcutsPortal::close_newest_session() {
  std::string session;
  {
    // Held for the bookkeeping only. The signal is sent after the block, so the serving thread,
    // which takes the same mutex, is not held up by the flush.
    std::lock_guard lock(mutex_);
    if (binds_.empty()) return;
    session = binds_.back().session;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->first == session) {
        // `sessions_closed_` is left alone, as it counts only the sessions a client closed.
        g_dbus_connection_unregister_object(connection_, it->second);
        sessions_.erase(it);
        break;
      }
  }
  emit(session.c_str(), kSessionInterface, "Closed", nullptr);
}

}  // namespace zavo::test
