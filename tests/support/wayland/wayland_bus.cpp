/*
 * Opens a connection of its own to a message bus, makes blocking calls on it and sorts incoming
 * signals into queues that the caller drains. A call returns its reply directly, while signals go
 * through `context_` and reach a queue only when code here iterates that context. The subscription
 * id ties a GDBus subscription to its entry in `queues_`. The callback holds the queue's bare
 * address, so a queue has to outlive its subscription.
 */
#include "tests/support/wayland/wayland_bus.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {

void VariantUnref::operator()(GVariant* v) const {
  if (v != nullptr) g_variant_unref(v);
}

// Kept behind a unique_ptr so that its address stays the same when the map changes or the
// WaylandBus is moved; `collect` writes through that address.
struct WaylandBus::Queue {
  std::deque<Variant> signals;
};

namespace {

// Takes over `error` and frees it, after its message is copied into the text. A null error is
// allowed.
CoreError dbus_error(GError* error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return CoreError::invalid(std::move(text));
}

// GDBus lends `parameters` for the length of the callback, so the queue takes a reference of its
// own, which the Variant later drops.
void collect(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer data) {
  static_cast<WaylandBus::Queue*>(data)->signals.emplace_back(g_variant_ref(parameters));
}

}  // namespace

Result<WaylandBus> WaylandBus::connect(const WaylandStack& stack) { return connect(stack.get("DBUS_SESSION_BUS_ADDRESS")); }

Result<WaylandBus> WaylandBus::connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return fail(dbus_error(error, "cannot connect to the Wayland stack's bus"));
  // With exit-on-close on, GDBus would end the whole test process when the stack's bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  WaylandBus bus;
  bus.connection_ = connection;
  bus.context_ = g_main_context_new();
  return bus;
}

// The source is left with null pointers, so its destructor does nothing and the connection is
// closed once.
WaylandBus::WaylandBus(WaylandBus&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      queues_(std::move(other.queues_)) {}

WaylandBus::~WaylandBus() {
  if (connection_ != nullptr) {
    // Subscriptions go first, then the connection. The context is drained last, while the queues
    // are still alive, since members are destroyed after this body.
    for (const auto& [id, queue] : queues_) g_dbus_connection_signal_unsubscribe(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_ != nullptr) {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

std::string WaylandBus::unique_name() const {
  const gchar* name = g_dbus_connection_get_unique_name(connection_);
  return name ? name : "";
}

Result<Variant> WaylandBus::call(const char* destination, const char* path, const char* interface, const char* method,
                                 GVariant* args, const char* reply_type, GUnixFDList* fds, GUnixFDList** out_fds) {
  GError* error = nullptr;
  // NO_AUTO_START makes a call to a name without an owner fail instead of having the bus start a
  // service for it.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, destination, path, interface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(WaylandStack::kCallLimit.count()), fds, out_fds, nullptr,
      &error);
  if (reply == nullptr) {
    std::string remote;
    // The remote name has to be read before `dbus_error` frees the error. It ends up in the
    // message, where `screen_cast_grants` looks for "NotFound".
    if (error != nullptr && g_dbus_error_is_remote_error(error)) {
      gchar* name = g_dbus_error_get_remote_error(error);
      remote = name ? name : "";
      g_free(name);
    }
    return fail(dbus_error(error, fmt::format("{}.{} on {} failed{}", interface, method, destination,
                                              remote.empty() ? "" : " (" + remote + ")")));
  }
  return Variant(reply);
}

unsigned WaylandBus::subscribe(const char* sender, const char* interface, const char* member, const char* path) {
  auto queue = std::make_unique<Queue>();
  // GDBus delivers a subscription's signals to the context that is the thread's default when
  // subscribing. Without the push they would go to a context that nothing here runs.
  g_main_context_push_thread_default(context_);
  const unsigned id = g_dbus_connection_signal_subscribe(connection_, sender, interface, member, path, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, collect, queue.get(), nullptr);
  g_main_context_pop_thread_default(context_);
  queues_[id] = std::move(queue);
  // The subscription sends its match rule to the bus without waiting, and
  // the bus routes a signal to us only once it has read that rule: a signal
  // that another connection causes right after this (a name joining the bus)
  // could pass us by. The bus reads our messages in order, so its reply to a
  // call made after the rule tells that the rule is in place.
  (void)call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, "(s)");
  return id;
}

void WaylandBus::unsubscribe(unsigned id) {
  auto it = queues_.find(id);
  if (it == queues_.end()) return;
  g_dbus_connection_signal_unsubscribe(connection_, id);
  dispatch();  // lets the subscription's last callbacks go before its queue
  queues_.erase(it);
}

void WaylandBus::dispatch() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
}

// Signals come out in the order they arrived, one a call. A queued signal is returned even with a
// limit of 0, but an empty queue then fails at once, without running the context. The 100 ms timer
// wakes the loop to look at the deadline, so a wait can overrun its limit by about that much.
Result<Variant> WaylandBus::wait_signal(unsigned id, std::chrono::milliseconds limit) {
  auto it = queues_.find(id);
  if (it == queues_.end()) return fail(CoreError::invalid("no such subscription"));
  Queue& queue = *it->second;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (queue.signals.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(CoreError::io(IoError::make(IoKind::TimedOut, "no signal came in time")));
    }
    // Blocks until a source is ready; a timeout source bounds the wait.
    GSource* timer = g_timeout_source_new(100);
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  Variant v = std::move(queue.signals.front());
  queue.signals.pop_front();
  return v;
}

}  // namespace zavo::test
