/*
 * Plays a desktop's tray for a test: a watcher object on a private bus takes registrations from
 * tray items, and the test reads and clicks those items as a host would. Registrations and lost
 * names arrive on the fixture's own thread, which updates `items_` under `mutex_` and wakes the
 * waiting calls through `changed_`. The reading calls go the other way, as blocking D-Bus calls
 * from the test's thread to the item. A test normally waits for an item and then passes it to
 * those calls.
 */
#include "tests/support/status_notifier_host.hpp"

#include "tests/support/private_bus.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <ctime>

namespace zavo::test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// Takes over `error` and frees it, so the pointer must not be used again. A null error still gives
// a text.
CoreError from_gerror(GError* error, std::string_view what) {
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return CoreError::invalid(std::move(text));
}

// The form used in the watcher's list and signals: service ":1.5" and path "/StatusNotifierItem"
// give ":1.5/StatusNotifierItem".
std::string entry_name(const StatusNotifierHost::Item& item) { return item.service + item.path; }

}  // namespace

// The watcher's D-Bus callbacks, on the fixture's thread.
struct WatcherCalls {
  static void method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    const gchar* what = nullptr;
    // Both methods take a single string, so it can be read before the method is known. It is
    // borrowed from `parameters`.
    g_variant_get(parameters, "(&s)", &what);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      host->item_registered(sender ? sender : "", what ? what : "");
    } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
      g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierHostRegistered",
                                    nullptr, nullptr);
    }
    // Sent after the item is listed, so an application whose registration call has returned is
    // already in `items_`.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                            gpointer data) {
    auto* host = static_cast<StatusNotifierHost*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      for (const auto& n : host->item_names()) g_variant_builder_add(&b, "s", n.c_str());
      return g_variant_builder_end(&b);
    }
    // The fixture counts as the host too, so an item need not wait for one to register.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // GDBus needs the error set when a getter returns null, and sends it to the client as the
    // reply.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  static void owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    static_cast<StatusNotifierHost*>(data)->owner_changed(name ? name : "", new_owner ? new_owner : "");
  }
};

std::unique_ptr<StatusNotifierHost> StatusNotifierHost::start(std::string* why, bool watcher) {
  auto host = std::unique_ptr<StatusNotifierHost>(new StatusNotifierHost());
  auto failed = [&](std::string text) -> std::unique_ptr<StatusNotifierHost> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  host->bus_ = PrivateBus::start(why);
  // `why` was handed to PrivateBus above, so its text is not written over here.
  if (!host->bus_) return nullptr;
  host->address_ = host->bus_->address();

  GError* error = nullptr;
  host->connection_ = g_dbus_connection_new_for_address_sync(
      host->address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!host->connection_) return failed(from_gerror(error, "could not connect to the private bus").fmt());
  g_dbus_connection_set_exit_on_close(host->connection_, FALSE);

  // The object's calls and the signal are served on the fixture's own context.
  host->context_ = g_main_context_new();
  host->loop_ = g_main_loop_new(host->context_, FALSE);
  g_main_context_push_thread_default(host->context_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  if (node) {
    static const GDBusInterfaceVTable vtable = {WatcherCalls::method, WatcherCalls::property, nullptr, {}};
    host->object_id_ = g_dbus_connection_register_object(host->connection_, kWatcherPath, node->interfaces[0], &vtable,
                                                         host.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  // The argument filter is null, so this hears of every name on the bus: an item may register
  // under any unique or well-known name. Like the object above, it is tied to the pushed context,
  // so both kinds of callback run on the one thread.
  host->owner_watch_ = g_dbus_connection_signal_subscribe(
      host->connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, WatcherCalls::owner_changed, host.get(), nullptr);
  g_main_context_pop_thread_default(host->context_);
  if (host->object_id_ == 0) return failed(from_gerror(error, "could not export the watcher").fmt());
  host->thread_ = std::thread([context = host->context_, loop = host->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  // Without `watcher` the object is exported and the thread runs, but the well-known name is not
  // requested. Clients then find a desktop that has no tray watcher.
  if (!watcher) return host;
  GVariant* reply = g_dbus_connection_call_sync(
      host->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      int(kCallLimit.count()), nullptr, &error);
  if (!reply) return failed(from_gerror(error, "could not own the watcher's name").fmt());
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // 1 means this connection became the primary owner. As queuing is off, a name held by another
  // gives a different answer instead of a place in line.
  if (answer != 1) return failed("the watcher's name is taken on the private bus");
  return host;
}

StatusNotifierHost::~StatusNotifierHost() {
  end_bus();
  bus_.reset();
}

// Brings back the daemon only. `end_bus` has dropped the connection and the watcher object, and
// they are not made again here, so the new bus starts without this fixture's watcher.
Result<void> StatusNotifierHost::start_bus_again() { return bus_->start_again(); }

// Can run twice, as when a test ends the bus and the destructor follows: the pointers are set to
// null, so the second run skips what is gone. The thread is joined first, because its callbacks
// use the connection and its loop uses the context. The daemon is stopped last, after the
// connection has closed in order.
void StatusNotifierHost::end_bus() {
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (connection_) {
    if (owner_watch_) g_dbus_connection_signal_unsubscribe(connection_, owner_watch_);
    if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (context_) {
    // Lets the released callbacks' last jobs run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
  if (bus_) bus_->stop();  // kills and reaps the daemon
  {
    std::lock_guard lock(mutex_);
    // With the connection closed no NameOwnerChanged can come to empty the list, so it is emptied
    // here, and the notify below lets `wait_for_no_item` return.
    items_.clear();
  }
  changed_.notify_all();
}

// Applications register in different forms. From sender ":1.5", "/org/app/Item" means that path on
// ":1.5"; "org.app.Tray" means that name with the default path; "org.app.Tray/Item" is split at
// the first slash into the name and "/Item".
void StatusNotifierHost::item_registered(const std::string& sender, const std::string& what) {
  Item item;
  if (!what.empty() && what.front() == '/') {
    item = {sender, what};
  } else {
    // A bus name, possibly followed by the object path.
    const auto slash = what.find('/');
    item = slash == std::string::npos ? Item{what, "/StatusNotifierItem"} : Item{what.substr(0, slash), what.substr(slash)};
  }
  {
    std::lock_guard lock(mutex_);
    // An item that registers again is kept once, at its first place, but the signal below is sent
    // each time.
    if (std::find(items_.begin(), items_.end(), item) == items_.end()) items_.push_back(item);
  }
  changed_.notify_all();
  g_dbus_connection_emit_signal(connection_, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                g_variant_new("(s)", entry_name(item).c_str()), nullptr);
}

void StatusNotifierHost::owner_changed(const std::string& name, const std::string& new_owner) {
  // An empty new owner means the name has left the bus. A name that appears or changes hands
  // leaves the list as it is.
  if (!new_owner.empty()) return;
  std::vector<Item> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      // The match is with the service as registered: an item listed under a well-known name goes
      // when that name is released, and one listed under a unique name goes when its connection
      // ends. One name may hold several items, so the loop runs on to the end.
      if (it->service == name) {
        gone.push_back(*it);
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
  changed_.notify_all();
  // The removed items were copied out, so their signals can be sent without holding the lock.
  for (const auto& item : gone)
    g_dbus_connection_emit_signal(connection_, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemUnregistered",
                                  g_variant_new("(s)", entry_name(item).c_str()), nullptr);
}

std::vector<std::string> StatusNotifierHost::item_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& item : items_) out.push_back(entry_name(item));
  return out;
}

// Gives a copy of the item that has been listed longest, at once if there is one. The condition is
// tested under the lock, so a registration that came before the call is not missed.
std::optional<StatusNotifierHost::Item> StatusNotifierHost::wait_for_item(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

// True at once when the list is empty, also when nothing has registered yet. To see an item leave,
// wait for it to appear first.
bool StatusNotifierHost::wait_for_no_item(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return items_.empty(); });
}

namespace {

// The value of one property of `interface` on the item's object.
Result<GVariant*> get_property(GDBusConnection* connection, const StatusNotifierHost::Item& item,
                               const char* interface, std::string_view name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, std::string(name).c_str()), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      int(StatusNotifierHost::kCallLimit.count()), nullptr, &error);
  if (!reply) return fail(from_gerror(error, "reading " + std::string(name)));
  GVariant* value = nullptr;
  // The value taken out of its box has a reference of its own, so it outlives the reply, and the
  // caller must unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

Result<std::string> StatusNotifierHost::item_text(const Item& item, std::string_view property) const {
  auto value = get_property(connection_, item, kItemInterface, property);
  if (!value) return fail(value.error());
  // Texts such as Title are strings while Menu is an object path, and g_variant_get_string reads
  // both. For any other type `text` holds the type string for the error message. Either way it is
  // copied before the value is freed.
  const bool is_text = g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(*value, G_VARIANT_TYPE_OBJECT_PATH);
  const std::string text = is_text ? g_variant_get_string(*value, nullptr) : g_variant_get_type_string(*value);
  g_variant_unref(*value);
  if (!is_text) return fail(CoreError::invalid(std::string(property) + " is of type " + text));
  return text;
}

Result<std::string> StatusNotifierHost::tooltip(const Item& item) const {
  auto value = get_property(connection_, item, kItemInterface, "ToolTip");
  if (!value) return item_text(item, "Title");  // what a host shows when there is no ToolTip
  std::string text;
  // Checked before a child is taken, since only this shape has the title at index 2, after the
  // icon name and the pixmaps. The longer text at index 3 is not returned.
  const bool ok = g_variant_is_of_type(*value, G_VARIANT_TYPE("(sa(iiay)ss)"));
  if (ok) {
    GVariant* title = g_variant_get_child_value(*value, 2);
    text = g_variant_get_string(title, nullptr);
    g_variant_unref(title);
  }
  // Copied before the unref, because the type string belongs to the value and the error below
  // still needs it.
  const std::string type = g_variant_get_type_string(*value);
  g_variant_unref(*value);
  if (!ok) return fail(CoreError::invalid("ToolTip is of type " + type));
  return text;
}

Result<std::string> StatusNotifierHost::menu_path(const Item& item) const { return item_text(item, "Menu"); }

Result<std::vector<StatusNotifierHost::MenuEntry>> StatusNotifierHost::menu(const Item& item) const {
  auto path = menu_path(item);
  if (!path) return fail(path.error());
  GError* error = nullptr;
  // Parent 0 is the root of the menu, depth 1 asks for its direct children only, and the empty
  // name list asks for all properties. Entries of submenus are therefore not listed.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.service.c_str(), path->c_str(), kMenuInterface, "GetLayout",
      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, int(kCallLimit.count()), nullptr, &error);
  if (!reply) return fail(from_gerror(error, "reading the menu"));
  std::vector<MenuEntry> out;
  // The reply is a revision number and the root entry; the root is its id, its properties and its
  // children, so the children are child 2 of child 1.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    // The children are an array of variants, so each is unboxed before its fields can be read.
    // Every g_variant_get_ call here gives a new reference, which is why the loop ends with as
    // many unrefs.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    gint32 id = 0;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
    entry.id = id;
    const gchar* text = nullptr;
    // The label is only borrowed from `props`, so it is copied before `props` is released. A
    // property that is missing or of another type leaves the entry's field at its default.
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    flag = TRUE;
    if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) entry.separator = g_strcmp0(type, "separator") == 0;
    out.push_back(std::move(entry));
    g_variant_unref(grandchildren);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Reads the menu afresh, so the label is looked up in what the application shows now. The label
// must match exactly, and the first enabled and visible entry with it is taken; a disabled or
// hidden one counts as not there.
Result<void> StatusNotifierHost::click(const Item& item, std::string_view label) const {
  auto entries = menu(item);
  if (!entries) return fail(entries.error());
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const MenuEntry& e) { return e.label == label && e.enabled && e.visible; });
  if (it == entries->end()) return fail(CoreError::invalid("the menu has no usable entry " + std::string(label)));
  auto path = menu_path(item);
  if (!path) return fail(path.error());
  GError* error = nullptr;
  const auto timestamp = static_cast<guint32>(std::time(nullptr));
  // The event is named by the entry's id, with a 0 as data that the click does not need. No reply
  // type is demanded, and success means the application answered the call, not that the action
  // behind the entry has finished.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, item.service.c_str(), path->c_str(), kMenuInterface, "Event",
      g_variant_new("(isvu)", it->id, "clicked", g_variant_new_int32(0), timestamp), nullptr, G_DBUS_CALL_FLAGS_NONE,
      int(kCallLimit.count()), nullptr, &error);
  if (!reply) return fail(from_gerror(error, "clicking " + std::string(label)));
  g_variant_unref(reply);
  return {};
}

}  // namespace zavo::test
