/*
 * Plays the desktop's file manager on a D-Bus bus and records the calls it gets. `start` connects,
 * exports the object, runs a main loop on its own thread and only then claims the well-known name,
 * so whoever finds the name owned can be served. GDBus hands each call to that thread, which
 * stores it under the mutex and wakes `wait_for_calls`. The destructor ends the thread before it
 * touches what the thread used.
 */
#include "tests/support/file_manager_double.hpp"

#include <gio/gio.h>

namespace zavo::test {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

struct FileManagerCalls {
  // `data` is the object given at registration. The iterator belongs to this function and must be
  // freed, while the "&s" strings are borrowed from `parameters` and are copied into the call.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    FileManagerDouble::Call call;
    call.method = method;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    call.startup_id = startup ? startup : "";
    static_cast<FileManagerDouble*>(data)->received(std::move(call), invocation);
  }
};

std::unique_ptr<FileManagerDouble> FileManagerDouble::start(const std::string& address, std::string* why,
                                                            bool answer) {
  auto fm = std::unique_ptr<FileManagerDouble>(new FileManagerDouble());
  fm->answer_ = answer;
  // Consumes the error. Returning from `start` then destroys the half-built object, so the
  // destructor has to cope with a missing connection, loop or thread.
  auto failed = [&](std::string text, GError* error) -> std::unique_ptr<FileManagerDouble> {
    if (why) *why = text + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return nullptr;
  };
  GError* error = nullptr;
  // The message bus flag makes GDBus say Hello to the bus, which must happen before a name can be
  // requested.
  fm->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!fm->connection_) return failed("could not connect to the bus", error);
  // Losing the bus must not end the test process.
  g_dbus_connection_set_exit_on_close(fm->connection_, FALSE);

  fm->context_ = g_main_context_new();
  fm->loop_ = g_main_loop_new(fm->context_, FALSE);
  // GDBus delivers an object's calls in the context that is the thread's default at registration,
  // so the private one is pushed around it. Without this, calls would go to a context that the
  // thread below does not run.
  g_main_context_push_thread_default(fm->context_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  if (node) {
    static const GDBusInterfaceVTable vtable = {FileManagerCalls::method, nullptr, nullptr, {}};
    fm->object_id_ =
        g_dbus_connection_register_object(fm->connection_, kPath, node->interfaces[0], &vtable, fm.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  g_main_context_pop_thread_default(fm->context_);
  // Also covers XML that did not parse, since the id then stays 0 and `error` holds the parser's
  // message.
  if (fm->object_id_ == 0) return failed("could not export the file manager", error);
  fm->thread_ = std::thread([context = fm->context_, loop = fm->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });

  GVariant* reply = g_dbus_connection_call_sync(fm->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kName, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!reply) return failed("could not own the file manager's name", error);
  guint32 owned = 0;
  g_variant_get(reply, "(u)", &owned);
  g_variant_unref(reply);
  // The reply 1 means that this connection is now the primary owner. Without queueing, a name held
  // by another connection gives a different code, and the start fails.
  if (owned != 1) return failed("the file manager's name is taken", nullptr);
  return fm;
}

// The order matters: once the loop has quit and the thread is joined, `unanswered_` can be read
// without a lock. The held calls get their error while the connection is still open.
FileManagerDouble::~FileManagerDouble() {
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  for (GDBusMethodInvocation* call : unanswered_)
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "gone");
  if (connection_) {
    if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) {
    // Runs what is still pending on the context without blocking, now that its thread is gone.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

// Records the call before answering it, so a caller that has its reply can rely on finding the
// call in `calls()`.
void FileManagerDouble::received(Call call, GDBusMethodInvocation* invocation) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
  if (answer_)
    g_dbus_method_invocation_return_value(invocation, nullptr);
  else
    unanswered_.push_back(invocation);  // only the fixture's thread touches it
}

std::vector<FileManagerDouble::Call> FileManagerDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Counts the calls since the start, not new ones, so it returns true at once when `count` have
// already come. False means the limit passed first.
bool FileManagerDouble::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

}  // namespace zavo::test
