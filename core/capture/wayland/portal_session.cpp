/*
 * Runs a screen-cast session with the desktop portal over D-Bus; a separate probe asks what can be
 * shared, on its own connection. A session goes through open, start and open_pipewire_remote in
 * that order. These block the calling thread, while a portal thread runs a GLib main loop that
 * receives the signals. Both meet in State, where a mutex guards the awaited answer and the end
 * flags and a condition variable wakes the waiter. Whatever ends the session sets the flags first
 * and then cancels the calls in flight.
 */
#include "core/capture/wayland/portal_session.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/wayland/portal_paths.hpp"

namespace zavo::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Bounds the wait for a D-Bus reply only. The user's choice comes later, as a Response signal, so
// a dialog may stay open longer than these 30 seconds.
constexpr int kCallTimeoutMs = 30000;

// SelectSources' values: monitors, and a grant that lasts until it is
// revoked (or none at all).
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kSourceWindow = 2;
constexpr std::uint32_t kPersistNone = 0;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Consumes the error: the caller's pointer must not be used or freed afterwards. A null error
// gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

bool cancelled_error(const GError* error) {
  return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Owns one GVariant reference. The constructor adopts the reference as it is and does not sink a
// floating one, so a freshly built variant needs g_variant_ref_sink first, as in request. A move
// leaves null behind, so the reference is dropped once.
struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* value) : v(value) {}
  VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  VariantRef& operator=(VariantRef&& o) noexcept {
    if (this != &o) {
      if (v != nullptr) g_variant_unref(v);
      v = std::exchange(o.v, nullptr);
    }
    return *this;
  }
  ~VariantRef() {
    if (v != nullptr) g_variant_unref(v);
  }
};

// Whether a session bus is named (its address, or the socket in the runtime
// folder): without one GLib would try to launch a bus of its own.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// Opens a private connection instead of GLib's shared one, so that its owner can close it. On
// failure it returns null and puts the cause in reason.
GDBusConnection* connect_session_bus(GMainContext* context, GCancellable* cancellable, std::string& reason) {
  if (!session_bus_named()) {
    reason = "no session bus is named";
    return nullptr;
  }
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (address == nullptr) {
    reason = error_text(error);
    return nullptr;
  }
  // GLib delivers the connection's closed signal in the context that is the thread's default at
  // creation. The context is popped again right after, because the portal thread has to acquire it
  // to run its loop.
  if (context != nullptr) g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  if (context != nullptr) g_main_context_pop_thread_default(context);
  g_free(address);
  if (bus == nullptr) {
    reason = error_text(error);
    return nullptr;
  }
  // With this flag on, GLib would end the process with SIGTERM when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

void end_connection(GDBusConnection* bus) {
  // What was sent without waiting (a Session.Close) goes out first.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

// The D-Bus errors that say for sure that no screen-cast portal answers
// there: no such name, object, interface or property.
bool no_portal_there(const GError* error) {
  // A timeout is a local error, not one sent over the bus, and proves nothing about the portal, so
  // it gives false.
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return false;
  gchar* name = g_dbus_error_get_remote_error(error);
  const std::string_view n = name != nullptr ? name : "";
  const bool sure = n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                    n == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
                    n == "org.freedesktop.DBus.Error.UnknownMethod" ||
                    n == "org.freedesktop.DBus.Error.UnknownObject" ||
                    n == "org.freedesktop.DBus.Error.UnknownInterface" ||
                    n == "org.freedesktop.DBus.Error.UnknownProperty" || n == "org.freedesktop.DBus.Error.InvalidArgs";
  g_free(name);
  return sure;
}

}  // namespace

// The embedded pointer wins when both bits are set. With neither bit the result is empty, and
// start then leaves the cursor_mode option out.
std::optional<std::uint32_t> cursor_mode_for(std::uint32_t offered) {
  if ((offered & kCursorEmbedded) != 0) return kCursorEmbedded;
  if ((offered & kCursorMetadata) != 0) return kCursorMetadata;
  return std::nullopt;
}

ShareCancel::ShareCancel() : cancellable_(g_cancellable_new()) {}
ShareCancel::~ShareCancel() { g_object_unref(cancellable_); }
// Connected handlers run inside this call, on the calling thread, so State::close runs here for a
// session opened with this object. The cancelled state stays: a later open with the same object
// fails as cancelled.
void ShareCancel::cancel() { g_cancellable_cancel(cancellable_); }
bool ShareCancel::cancelled() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

ScreenCastProbe::~ScreenCastProbe() {
  if (bus_ != nullptr) end_connection(bus_);
}

// Both questions read the same bits: an answer of 3 holds monitor (1) and window (2), so both are
// true. A portal that could not be asked counts as offering nothing.
bool ScreenCastProbe::offers_monitors(std::chrono::milliseconds limit) {
  return (source_types(limit) & kSourceMonitor) != 0;
}

bool ScreenCastProbe::offers_windows(std::chrono::milliseconds limit) {
  return (source_types(limit) & kSourceWindow) != 0;
}

// The mutex is held through the bus call, so a second caller waits and then finds the answer, if
// one was kept. Kept are a received answer and the 0 of an error that proves there is no portal. A
// missing bus or a timeout returns 0 without keeping it, so the next call asks again.
std::uint32_t ScreenCastProbe::source_types(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  if (bus_ != nullptr && g_dbus_connection_is_closed(bus_)) {
    // The bus went away (it restarted, the session ended): a new bus may
    // have a portal that the old one lacked.
    g_object_unref(bus_);
    bus_ = nullptr;
    answer_.reset();
  }
  if (answer_) return *answer_;
  if (bus_ == nullptr) {
    std::string reason;
    bus_ = connect_session_bus(nullptr, nullptr, reason);
    if (bus_ == nullptr) return 0;
  }
  GError* error = nullptr;
  VariantRef reply(g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", kScreenCast, "AvailableSourceTypes"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<int>(limit.count()), nullptr, &error));
  if (reply.v == nullptr) {
    // A portal that is slow to start says nothing yet: asked again next time.
    if (no_portal_there(error)) answer_ = 0;
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply.v, "(v)", &boxed);
  std::uint32_t types = 0;
  if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) types = g_variant_get_uint32(boxed);
  if (boxed != nullptr) g_variant_unref(boxed);
  answer_ = types;
  return types;
}

// Shared by the calling thread, the portal thread and a cancelling thread. The mutex guards
// session_handle and the fields after it, though the handle is written once, in open, and read
// without the lock afterwards. ~PortalSession releases the bus, loop and context, since the thread
// must be joined first.
struct PortalSession::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::string unique_name;
  std::string owner;  // the portal's unique name: the sender of every signal that counts
  guint session_closed_sub = 0;
  guint portal_owner_sub = 0;
  gulong bus_closed_handler = 0;
  // Ends every call in flight: cancelled by `close`.
  GCancellable* calls = g_cancellable_new();
  std::shared_ptr<ShareCancel> cancel;  // the share's, when given
  gulong cancel_handler = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::string session_handle;
  std::string pending;  // the request path whose Response is awaited
  // The Response's code and results. There is one slot, as for pending, so requests on a session
  // must not overlap.
  std::optional<std::pair<std::uint32_t, VariantRef>> answer;
  bool ended = false;
  bool closed_by_us = false;
  bool close_sent = false;
  std::optional<std::string> failure;  // why it ended under its owner, when it failed
  std::function<void()> ended_callback;

  ~State() { g_object_unref(calls); }

  // The session is over without `close`: `why` when it failed, none when
  // the desktop closed it. Any thread.
  void end_from_desktop(std::optional<std::string> why) {
    // The callback is moved out under the lock and called after its release, so it may call ended
    // or close, which take the same non-recursive mutex. The first end wins: a later one returns
    // early and the first reason is kept.
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      failure = std::move(why);
      callback = std::move(ended_callback);
    }
    changed.notify_all();
    // Comes after the flags: a call that fails as cancelled goes to ended_error, which must
    // already find the cause there.
    g_cancellable_cancel(calls);
    if (callback) callback();
  }

  // `close`: marks the end, wakes every wait and call, and sends
  // Session.Close once a session exists. Any thread.
  void close() {
    std::string handle;
    {
      std::lock_guard lock(mutex);
      // A close after the desktop's own end leaves closed_by_us false, so callers still get the
      // first cause and not a cancelled error.
      if (!ended) closed_by_us = true;
      ended = true;
      if (!close_sent) handle = session_handle;
      // Close is sent once, and only with a handle. If close comes during CreateSession, the
      // handle is empty, nothing is sent and close_sent stays false. open then stores the handle,
      // finds the session ended and calls close again, which sends it.
      close_sent = close_sent || !session_handle.empty();
      ended_callback = nullptr;
    }
    changed.notify_all();
    g_cancellable_cancel(calls);
    if (!handle.empty()) {
      // No answer is awaited: a portal that does not answer holds up nothing.
      g_dbus_connection_call(bus, owner.c_str(), handle.c_str(), kSession, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }

  // The error of a call that found the session ended.
  CoreError ended_error() {
    std::lock_guard lock(mutex);
    if (closed_by_us) return CoreError::cancelled();
    return CoreError::device(share_failed_text(failure.value_or("the desktop closed the screen-cast session")));
  }

  // The error of a call that failed with `error` (consumed).
  CoreError call_error(GError* error, std::string_view what) {
    // Only close and end_from_desktop cancel these calls, so the session is over and its stored
    // cause is reported instead of GLib's text.
    if (cancelled_error(error)) {
      g_error_free(error);
      return ended_error();
    }
    return CoreError::device(share_failed_text(fmt::format("{}: {}", what, error_text(error))));
  }

  static void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    // The bus filters by sender too; an answer from anyone but the portal
    // is never taken.
    if (sender == nullptr || self->owner != sender) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    std::uint32_t code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    {
      std::lock_guard lock(self->mutex);
      // pending is empty between requests, so a late Response to an earlier one matches nothing. A
      // second Response to the same request is dropped too. results holds a reference of its own,
      // which has to be released by hand on this way out.
      if (self->pending != path || self->answer) {
        g_variant_unref(results);
        return;
      }
      self->answer.emplace(code, VariantRef(results));
    }
    self->changed.notify_all();
  }

  static void on_session_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                GVariant*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (sender == nullptr || self->owner != sender) return;
    log::info("zavo_lib", "the desktop closed the screen-cast session");
    self->end_from_desktop(std::nullopt);
  }

  static void on_portal_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (new_owner != nullptr && *new_owner != '\0') return;
    log::warn("zavo_lib", "the screen-sharing portal left the session bus");
    static_cast<State*>(data)->end_from_desktop("the screen-sharing portal left the session bus");
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    log::warn("zavo_lib", "the session bus went away under the screen-cast session");
    static_cast<State*>(data)->end_from_desktop("the session bus went away");
  }

  // Runs on the cancelling thread, or inside g_cancellable_connect when the share is cancelled
  // already. bus may still be null then; close uses it only once a session handle exists.
  static void on_cancelled(GCancellable*, gpointer data) { static_cast<State*>(data)->close(); }

  // Runs `body` on the portal thread and returns its value: a signal is
  // delivered in the context that was the thread's default when it was
  // subscribed, and only the portal thread may make its context the default.
  template <typename F>
  auto on_portal_thread(F body) {
    using Value = decltype(body());
    struct Call {
      F* body;
      Value value{};
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
    } call{&body};
    // The caller blocks until body has run, so body may capture locals by reference. Call this
    // without holding State's mutex: a handler on the portal thread may be waiting for it, and
    // body would never get its turn. The portal thread must have been started.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          Value value = (*c->body)();
          {
            std::lock_guard lock(c->mutex);
            c->value = value;
            c->done = true;
          }
          c->done_changed.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mutex);
    call.done_changed.wait(lock, [&] { return call.done; });
    return call.value;
  }

  // One portal call that answers through a Request: subscribed before it
  // is made, its answer awaited here. `on_slow` runs once after `grace`
  // without an answer (none: no such notice).
  // After `limit` more without an answer the session is closed and the
  // call fails with share_failed_text(`no_answer`).
  Result<VariantRef> request(const char* method, GVariant* parameters_with_token, const std::string& token,
                             std::optional<std::chrono::milliseconds> grace = std::nullopt,
                             const std::function<void()>& on_slow = {},
                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                             const std::string& no_answer = {}) {
    // The arguments arrive floating. Sinking them makes the reference ours, so an early return
    // frees them and the D-Bus call does not consume them.
    g_variant_ref_sink(parameters_with_token);
    VariantRef parameters(parameters_with_token);
    const std::string expected = request_path(unique_name, token);
    if (ended_now()) return fail(ended_error());
    {
      // Set before the subscription, since the Response can arrive before the method's own reply.
      // It then sits in answer, and the loop below finds it without waiting.
      std::lock_guard lock(mutex);
      pending = expected;
      answer.reset();
    }
    const guint sub = on_portal_thread([&] {
      return g_dbus_connection_signal_subscribe(bus, owner.c_str(), kRequest, "Response", expected.c_str(), nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, &on_response, this, nullptr);
    });
    // The match rule is added by hand so that the subscription is in force
    // on the bus before the call goes out.
    const std::string rule = fmt::format("type='signal',sender='{}',interface='{}',member='Response',path='{}'",
                                         owner, kRequest, expected);
    GError* error = nullptr;
    VariantRef added(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, calls, &error));
    // Each return below calls this first, with the mutex released, because it takes it again.
    // RemoveMatch is sent without the calls cancellable, so it goes out after a cancel too.
    const auto finish = [&] {
      g_dbus_connection_signal_unsubscribe(bus, sub);
      if (added.v != nullptr) {
        // Not waited for: the rule goes with the connection at the latest.
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RemoveMatch", g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               -1, nullptr, nullptr, nullptr);
      }
      std::lock_guard lock(mutex);
      pending.clear();
    };
    if (added.v == nullptr) {
      finish();
      return fail(call_error(error, "the portal could not be asked"));
    }
    // Sent to the portal's unique name, so the instance that gets the call is the one whose
    // signals on_response accepts.
    VariantRef handle(g_dbus_connection_call_sync(bus, owner.c_str(), kPortalPath, kScreenCast, method,
                                                  parameters.v, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, calls, &error));
    if (handle.v == nullptr) {
      finish();
      return fail(call_error(error, fmt::format("the portal refused {}", method)));
    }
    std::unique_lock lock(mutex);
    // The deadlines are absolute, so early wake-ups and the time on_slow takes do not extend them.
    // With a grace of 2 s and a limit of 60 s, on_slow runs at 2 s and the wait is given up at 62
    // s. Without a grace the limit counts from now; without a limit the wait lasts until an answer
    // or the session's end.
    const auto slow_at = std::chrono::steady_clock::now() + grace.value_or(std::chrono::milliseconds(0));
    const auto give_up_at = slow_at + limit.value_or(std::chrono::milliseconds(0));
    bool slow_told = !grace;
    bool gave_up = false;
    while (!answer && !ended) {
      if (!slow_told) {
        if (changed.wait_until(lock, slow_at) == std::cv_status::timeout && !answer && !ended) {
          // Marked first so that it runs once, and called unlocked so that it may use the session.
          // An answer that comes meanwhile is caught by the loop condition once the lock is held
          // again.
          slow_told = true;
          lock.unlock();
          if (on_slow) on_slow();
          lock.lock();
        }
      } else if (limit) {
        if (changed.wait_until(lock, give_up_at) == std::cv_status::timeout && !answer && !ended) {
          gave_up = true;
          break;
        }
      } else {
        changed.wait(lock);
      }
    }
    if (gave_up) {
      lock.unlock();
      finish();
      log::warn("zavo_lib", "the portal gave no answer to {}: {}", method, no_answer);
      close();
      return fail(CoreError::device(share_failed_text(no_answer)));
    }
    // An answer stands though the desktop closed the session after it (a
    // refused Start closes it at once); after our own close it is not taken.
    if (!answer || closed_by_us) {
      answer.reset();
      lock.unlock();
      finish();
      return fail(ended_error());
    }
    const std::uint32_t code = answer->first;
    VariantRef results = std::move(answer->second);
    answer.reset();
    lock.unlock();
    finish();
    // The portal's codes are 0 for success, 1 for a refusal by the user and 2 for another end. A
    // refusal gets its own text, kShareRefused.
    if (code == 1) return fail(CoreError::device(std::string(kShareRefused)));
    if (code != 0)
      return fail(CoreError::device(share_failed_text(fmt::format("the portal answered {} with a failure", method))));
    return results;
  }

  bool ended_now() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

PortalSession::PortalSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The session object exists before the first step that can fail, so each early return, through TRY
// as well, runs ~PortalSession on what was set up so far. The cancel is connected before the bus
// is reached, so it also stops the connection attempt.
Result<std::unique_ptr<PortalSession>> PortalSession::open(std::shared_ptr<ShareCancel> cancel) {
  auto state = std::make_shared<State>();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  std::unique_ptr<PortalSession> session(new PortalSession(state));
  if (cancel) {
    state->cancel = cancel;
    // Runs at once when it is cancelled already.
    state->cancel_handler = g_cancellable_connect(cancel->cancellable(), G_CALLBACK(&State::on_cancelled),
                                                  state.get(), nullptr);
  }
  std::string reason;
  state->bus = connect_session_bus(state->context, state->calls, reason);
  if (state->bus == nullptr) {
    if (state->ended_now()) return fail(state->ended_error());
    return fail(CoreError::device(fmt::format("The session bus could not be reached: {}", reason)));
  }
  state->unique_name = g_dbus_connection_get_unique_name(state->bus);
  state->bus_closed_handler = g_signal_connect(state->bus, "closed", G_CALLBACK(&State::on_bus_closed), state.get());
  try {
    // The lambda copies two bare pointers without a reference; they stay valid because
    // ~PortalSession joins the thread before releasing them.
    state->thread = std::thread([context = state->context, loop = state->loop] {
      name_this_thread("screen-portal");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  } catch (const std::system_error& e) {
    return fail(CoreError::device(fmt::format("The screen-sharing portal could not be used: {}", e.what())));
  }

  // The portal's owner now (started first where the bus starts it on
  // demand): only its signals count from here on.
  GError* error = nullptr;
  VariantRef started(g_dbus_connection_call_sync(state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "StartServiceByName",
                                                 g_variant_new("(su)", kPortal, 0u), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, state->calls, &error));
  if (error != nullptr) g_clear_error(&error);  // one that runs already, or none to start: GetNameOwner tells
  VariantRef owner(g_dbus_connection_call_sync(state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kPortal),
                                               G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                               state->calls, &error));
  if (owner.v == nullptr) return fail(state->call_error(error, "the screen-sharing portal is not on the session bus"));
  const gchar* owner_name = nullptr;
  g_variant_get(owner.v, "(&s)", &owner_name);
  state->owner = owner_name;
  state->portal_owner_sub = state->on_portal_thread([&] {
    return g_dbus_connection_signal_subscribe(state->bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                              "NameOwnerChanged", "/org/freedesktop/DBus", kPortal,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &State::on_portal_owner, state.get(),
                                              nullptr);
  });

  // The first token names the request object and also goes to request, so both sides arrive at the
  // same path; the second names the session object.
  const std::string token = next_token();
  const std::string session_token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  VariantRef created = TRY(state->request("CreateSession", g_variant_new("(a{sv})", &options), token));
  const gchar* handle = nullptr;
  if (!g_variant_lookup(created.v, "session_handle", "&s", &handle) || handle == nullptr)
    return fail(CoreError::device(share_failed_text("the portal answered no session")));
  const std::string session_handle = handle;
  state->session_closed_sub = state->on_portal_thread([&] {
    return g_dbus_connection_signal_subscribe(state->bus, state->owner.c_str(), kSession, "Closed",
                                              session_handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              &State::on_session_closed, state.get(), nullptr);
  });
  bool closed_meanwhile = false;
  {
    std::lock_guard lock(state->mutex);
    // Stored and checked under one lock: an end is either seen here or comes later and finds the
    // handle.
    state->session_handle = session_handle;
    closed_meanwhile = state->ended;
  }
  // A close that came while the session was made closes it now.
  if (closed_meanwhile) {
    state->close();
    return fail(state->ended_error());
  }
  return session;
}

// Blocks until the portal has answered. SelectSources has to be answered before Start goes out,
// since it settles what Start shares. on_dialog runs on the calling thread, at most once.
Result<PortalStarted> PortalSession::start(const SourceRequest& request, const std::function<void()>& on_dialog) {
  State& s = *state_;
  // The pointer modes the portal offers; one that does not say (an older
  // portal) is asked for the pointer in the picture, as it always was.
  std::uint32_t offered = kCursorEmbedded;
  {
    GError* error = nullptr;
    VariantRef reply(g_dbus_connection_call_sync(s.bus, s.owner.c_str(), kPortalPath, "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                 s.calls, &error));
    if (reply.v != nullptr) {
      GVariant* boxed = nullptr;
      g_variant_get(reply.v, "(v)", &boxed);
      if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) offered = g_variant_get_uint32(boxed);
      if (boxed != nullptr) g_variant_unref(boxed);
    } else {
      if (cancelled_error(error) || s.ended_now()) {
        if (error != nullptr) g_error_free(error);
        return fail(s.ended_error());
      }
      if (error != nullptr) g_error_free(error);
    }
  }
  // The caller can narrow the choice: if the portal offers both modes and the caller takes
  // metadata alone, metadata is used. If nothing is left, cursor_mode is not sent and the portal's
  // default applies.
  if (request.cursor_modes) offered &= *request.cursor_modes;
  const std::optional<std::uint32_t> cursor_mode = cursor_mode_for(offered);
  {
    const std::string token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types",
                          g_variant_new_uint32(request.window ? kSourceWindow : kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(request.multiple));
    if (cursor_mode) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(*cursor_mode));
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(request.persist ? kPersistUntilRevoked : kPersistNone));
    if (request.restore_token)
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(request.restore_token->c_str()));
    TRY(s.request("SelectSources", g_variant_new("(oa{sv})", s.session_handle.c_str(), &options), token));
  }
  const std::string token = next_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // Without a token the dialog shows at once; with one it shows only when
  // the desktop does not know the token, which a slow answer tells.
  if (!request.restore_token && on_dialog) on_dialog();
  // Without a restore token the grace is empty, so request does not run on_dialog a second time,
  // and there is no limit on the user's decision. With one, on_dialog waits for kDialogGrace, and
  // answer_limit, when given, counts after that.
  VariantRef results =
      TRY(s.request("Start", g_variant_new("(osa{sv})", s.session_handle.c_str(), "", &options), token,
                    request.restore_token ? std::optional<std::chrono::milliseconds>(kDialogGrace) : std::nullopt,
                    on_dialog, request.restore_token ? request.answer_limit : std::nullopt, request.no_answer));
  PortalStarted started;
  started.pointer_as_metadata = cursor_mode == kCursorMetadata;
  const gchar* restore = nullptr;
  if (g_variant_lookup(results.v, "restore_token", "&s", &restore) && restore != nullptr && *restore != '\0')
    started.restore_token = restore;
  GVariant* streams = g_variant_lookup_value(results.v, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams != nullptr) {
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* props = nullptr;
    // Unlike g_variant_iter_loop, this hands out a new props reference on each pass, which the
    // body has to release.
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
      PortalStream stream{.node = node, .place = std::nullopt};
      gint32 x = 0, y = 0, w = 0, h = 0;
      const bool has_size = g_variant_lookup(props, "size", "(ii)", &w, &h);
      const bool has_position = g_variant_lookup(props, "position", "(ii)", &x, &y);
      // A stream without a usable size is kept, just without a place. A size of 1920x1080 and no
      // position gives a place at 0,0; a size of 0x1080 gives none. The test also keeps negative
      // values out of the unsigned casts.
      if (has_size && w > 0 && h > 0) {
        stream.place = StreamPlace{.x = has_position ? x : 0,
                                   .y = has_position ? y : 0,
                                   .width = static_cast<std::uint32_t>(w),
                                   .height = static_cast<std::uint32_t>(h)};
      }
      started.streams.push_back(stream);
      g_variant_unref(props);
    }
    g_variant_unref(streams);
  }
  if (started.streams.empty()) return fail(CoreError::device(share_failed_text("the portal shared no screen")));
  return started;
}

Result<UniqueFd> PortalSession::open_pipewire_remote() {
  State& s = *state_;
  if (s.ended_now()) return fail(s.ended_error());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  VariantRef reply(g_dbus_connection_call_with_unix_fd_list_sync(
      s.bus, s.owner.c_str(), kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", s.session_handle.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, s.calls, &error));
  if (reply.v == nullptr) return fail(s.call_error(error, "the portal gave no PipeWire connection"));
  gint32 index = -1;
  g_variant_get(reply.v, "(h)", &index);
  // The reply holds an index into the descriptor list, not a descriptor. g_unix_fd_list_get
  // returns a duplicate, so the list can be released at once and the UniqueFd owns the result.
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0)
    return fail(CoreError::device(share_failed_text(fmt::format(
        "the portal gave no PipeWire connection: {}", error != nullptr ? error_text(error) : "no descriptor"))));
  return UniqueFd(fd);
}

void PortalSession::close() { state_->close(); }

bool PortalSession::ended() const { return state_->ended_now(); }

bool PortalSession::closed_by_us() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed_by_us;
}

// Decided under the lock, so an end cannot slip in between. Before the end, the callback is stored
// in place of an earlier one and later runs on the portal thread. After an end from the desktop it
// runs now, on the calling thread. After our own close it is dropped.
void PortalSession::on_ended(std::function<void()> callback) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ended) {
      state_->ended_callback = std::move(callback);
      return;
    }
    if (state_->closed_by_us) return;
  }
  if (callback) callback();
}

// Must not run on the portal thread, and so not from a callback that thread is running, because it
// joins that thread. A failed open comes here half set up, so null pointers and ids that are still
// 0 are skipped.
PortalSession::~PortalSession() {
  State& s = *state_;
  // No cancel of the share reaches this session any more.
  if (s.cancel_handler != 0) g_cancellable_disconnect(s.cancel->cancellable(), s.cancel_handler);
  if (s.bus != nullptr) s.close();
  if (s.bus != nullptr) {
    if (s.session_closed_sub != 0) g_dbus_connection_signal_unsubscribe(s.bus, s.session_closed_sub);
    if (s.portal_owner_sub != 0) g_dbus_connection_signal_unsubscribe(s.bus, s.portal_owner_sub);
    if (s.bus_closed_handler != 0) g_signal_handler_disconnect(s.bus, s.bus_closed_handler);
  }
  if (s.thread.joinable()) {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s.loop, nullptr);
    g_source_attach(quit, s.context);
    g_source_unref(quit);
    s.thread.join();
  }
  // After the join no handler uses State any more. The flush in here sends the Session.Close that
  // close only queued.
  if (s.bus != nullptr) end_connection(s.bus);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
}

}  // namespace zavo::wayland
