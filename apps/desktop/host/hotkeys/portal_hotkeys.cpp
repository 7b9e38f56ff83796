/*
 * Binds a list of hotkeys, one per slot, through the desktop's GlobalShortcuts portal on D-Bus and
 * delivers their presses and releases. A private thread with its own GLib context holds the
 * connection and the session state; public calls post jobs to it, while the handlers and the
 * unreachable reason are shared under a mutex. A new list goes through start_over, CreateSession,
 * its Response, BindShortcuts and its Response, which is told as an Answer. A generation number
 * makes answers to an older list harmless. When the session, the portal or the whole bus goes, the
 * wanted list is kept and bound again later.
 */
#include "apps/desktop/host/hotkeys/portal_hotkeys.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "apps/desktop/host/hotkeys/press_filter.hpp"
#include "apps/desktop/host/shell/glib_error.hpp"
#include "core/capture/wayland/portal_paths.hpp"

namespace zavo::desktop {

namespace {

constexpr std::string_view kTarget = "zavo_lib::hotkeys";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr guint kReopenDelayMs = 1000;
constexpr guint kReconnectDelayMs = 1000;
// The message bus flag makes GDBus say Hello on connecting, which gives the connection the unique
// name that request paths are built from.
constexpr auto kConnectFlags =
    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// Why a bound hotkey does not act while the desktop cannot deliver it.
constexpr std::string_view kBusGone = "the session bus closed; Zavo binds it again once a new one answers";
constexpr std::string_view kPortalGone = "the desktop's shortcuts portal left the session bus; Zavo binds it again once it is back";

using shell::take_error_message;

// The session bus's address: `address`, or the environment's when empty.
std::optional<std::string> bus_address_of(const std::string& address, std::string* why) {
  // A given address is returned as it is; whether a bus answers there shows only on connecting.
  if (!address.empty()) return address;
  GError* error = nullptr;
  gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!found) {
    *why = take_error_message(error);
    return std::nullopt;
  }
  std::string where = found;
  g_free(found);
  return where;
}

// Connects with blocking calls and returns a private connection whose one reference the caller
// owns. On failure it returns null and fills `why`.
GDBusConnection* connect_bus(const std::string& address, std::string* why) {
  const std::optional<std::string> where = bus_address_of(address, why);
  if (!where) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(where->c_str(), kConnectFlags, nullptr, nullptr, &error);
  if (!bus) {
    *why = take_error_message(error);
    return nullptr;
  }
  // With exit-on-close set, GDBus would end the process when the bus goes; here the loss has to be
  // survived and handled.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// A null error counts as not cancelled, so the result of a successful call can be passed too.
bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// Reads the portal interface's version property over a connection of its own. No bus, no portal,
// no such interface or no reply within `timeout` leaves the version at 0, which gives false;
// version 1 or later gives true.
bool has_global_shortcuts_portal(std::chrono::milliseconds timeout) {
  std::string why;
  GDBusConnection* bus = connect_bus({}, &why);
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      int(timeout.count()), nullptr, &error);
  guint32 version = 0;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The property comes boxed in a variant of whatever type the portal chose, and reading another
    // type as uint32 would be a GLib critical error, so the type is checked first.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    g_clear_error(&error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return version >= 1;
}

// Everything the portal thread works with. The context, loop, address and loggers are set before
// the thread starts; handler_mutex guards the handlers and `unreachable`; the session state below
// is touched on the thread alone until the destructor has joined it.
struct PortalHotkeys::Impl {
  HotkeyHandler on_press;
  Logger log;
  std::string address;  // the session bus's, where a new bus is looked for once it closed
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;  // none while a closed bus is being replaced
  std::thread thread;

  std::mutex handler_mutex;
  BindHandler on_news;
  std::function<void()> on_change;
  std::optional<std::string> unreachable;  // why the bound hotkeys cannot come now

  // The thread's own state.
  std::string unique_name;  // the connection's, which the request paths are made of
  std::uint64_t generation = 0;  // one per session made; an answer of an older one is dropped
  std::optional<std::vector<SlotHotkey>> wanted;
  bool portal_present = false;
  bool in_flight = false;        // a session is being made or its list bound
  std::string session;           // the session in use, once made
  guint session_closed = 0;      // its Closed subscription
  std::set<guint> requests;      // the Response subscriptions of the requests not answered yet
  // Timer ids belong to `context`, not to GLib's default context, so they are looked up there to
  // be destroyed. 0 means no timer is pending.
  guint reopen_source = 0;
  guint name_watch = 0;
  // Subscriptions to Activated, Deactivated and ShortcutsChanged, in the order begin() lists them;
  // 0 means not subscribed.
  guint signals[3] = {0, 0, 0};
  gulong closed_handler = 0;
  GCancellable* cancel = nullptr;  // the connection attempt to a new bus; cancelled at the end
  guint reconnect_source = 0;
  bool connecting = false;
  // Each slot's Activated and Deactivated as a key's presses and releases: a
  // desktop that repeats Activated while the keys are held acts once.
  PressFilter filter;
  std::uint32_t events = 0;  // numbers the events for the filter (the desktop's timestamps may all be 0)

  void write_log(LogLevel level, std::string_view text) const {
    if (log) log(level, kTarget, text);
  }

  // Runs `job` on the thread.
  void invoke(std::function<void(Impl&)> job) {
    // Carries the job across threads. GLib's destroy notify deletes it, whether it ran or its
    // source was dropped.
    struct Job {
      Impl* impl;
      std::function<void(Impl&)> run;
    };
    // Called from another thread this queues the job, even before the loop runs; called on the
    // portal thread it runs at once.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          j->run(*j->impl);
          return G_SOURCE_REMOVE;
        },
        new Job{this, std::move(job)}, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  // An answer means the desktop is reachable again.
  void tell(BindNews news) {
    // The handler is copied under the lock and called after it is released, so it may itself call
    // not_in_force or set_bind_handler without a deadlock.
    BindHandler handler;
    {
      std::lock_guard lock(handler_mutex);
      handler = on_news;
      if (news.kind == BindNews::Kind::Answer) unreachable.reset();
    }
    if (handler) handler(news);
  }

  // The bound hotkeys cannot come (`why`), or can again (none).
  void set_unreachable(std::optional<std::string> why) {
    std::function<void()> notify;
    {
      std::lock_guard lock(handler_mutex);
      // The same reason set twice notifies once, for instance when the portal is reported gone
      // again before any answer came.
      if (unreachable == why) return;
      unreachable = std::move(why);
      notify = on_change;
    }
    if (notify) notify();
  }

  // A fresh filter for the list wanted: keys held in a session before are
  // not held in the next.
  void arm_filter() {
    filter = PressFilter{};
    // The slot number serves as the filter's key, the same cast that on_signal makes; the two must
    // agree or presses would find no binding.
    if (wanted)
      for (const auto& h : *wanted) filter.bind(static_cast<std::uint8_t>(h.slot), 0, h.hotkey.id());
  }

  // The hotkey of the slot whose `Hotkeys` key is `id`, in the list bound.
  std::optional<std::pair<int, Hotkey>> listed(std::string_view id) const {
    // An id that is no slot's key, or a slot outside the present list, gives none, and callers
    // skip that shortcut.
    const auto slot = slot_of_key(id);
    if (!slot || !wanted) return std::nullopt;
    for (const auto& h : *wanted)
      if (h.slot == *slot) return std::pair{h.slot, h.hotkey};
    return std::nullopt;
  }


  // Zeroing the id makes a second call harmless. With a nonzero id `bus` must still be set, so
  // this has to come before the connection is released.
  void unsubscribe(guint& id) {
    if (id) g_dbus_connection_signal_unsubscribe(bus, id);
    id = 0;
  }

  // Forgets the session in use, closing it at the portal when `close` holds.
  void drop_session(bool close) {
    // The Closed subscription goes first, so that the end of this session can no longer reach
    // on_session_closed and start another round.
    unsubscribe(session_closed);
    if (close && !session.empty()) close_session(session);
    session.clear();
    in_flight = false;
    // This is what makes pending answers stale: a request sent at generation 4 finds 5 when its
    // Response comes, so its handler is skipped, and a session it made is closed.
    ++generation;
  }

  // A new session for the wanted list, the session before closed.
  void start_over() {
    if (reopen_source) {
      // The lookup finds the source because a timer clears its stored id before it runs its step;
      // a nonzero id is one still pending.
      g_source_destroy(g_main_context_find_source_by_id(context, reopen_source));
      reopen_source = 0;
    }
    // Dropping comes before creating, because the new requests must record the generation that the
    // drop has just raised.
    drop_session(true);
    arm_filter();
    // An empty list therefore only closes the session before. While the portal is absent nothing
    // is sent; the name watch calls this again when the portal appears.
    if (!wanted || wanted->empty() || !portal_present) return;
    create_session();
  }

  // Subscribes to the Response of the request `token` names; `on_response`
  // gets its code and results unless a newer session came meanwhile. A
  // session made for an older list is closed at once. Returns the
  // subscription, which goes with the answer.
  guint await_response(const std::string& token, bool makes_session,
                       std::function<void(Impl&, guint32, GVariant*)> on_response) {
    // Owned by the subscription, which deletes it through its destroy notify. It keeps the
    // generation of the moment the request was made, for comparison when the answer comes.
    struct Waiting {
      Impl* impl;
      std::uint64_t generation;
      bool makes_session;
      std::function<void(Impl&, guint32, GVariant*)> run;
      guint id = 0;
    };
    auto* waiting = new Waiting{this, generation, makes_session, std::move(on_response)};
    // The request path follows from the connection's name and the token, so callers subscribe
    // before they send the call. A portal that responds at once would otherwise be missed.
    const guint id = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kRequestInterface, "Response", wayland::request_path(unique_name, token).c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* w = static_cast<Waiting*>(data);
          // A Response of another shape is ignored and the wait goes on.
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          Impl& impl = *w->impl;
          const bool current = w->generation == impl.generation;
          const bool makes_session = w->makes_session;
          // Copied out because forgetting the request below may free `w` and the function stored
          // in it.
          auto run = w->run;
          impl.forget_request(w->id);  // `w` goes with its subscription
          guint32 code = 2;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
          if (current) {
            run(impl, code, results);
          } else if (makes_session && code == 0) {
            if (auto handle = session_handle_of(results)) impl.close_session(*handle);
          }
          g_variant_unref(results);
        },
        waiting, [](gpointer data) { delete static_cast<Waiting*>(data); });
    // Set in time: the signal is dispatched by this thread's loop, which cannot run before this
    // function returns.
    waiting->id = id;
    requests.insert(id);
    return id;
  }

  void forget_request(guint id) {
    // The set decides who unsubscribes: an id already answered or cleared with the bus is no
    // longer in it, so a late error reply does not unsubscribe it twice.
    if (requests.erase(id)) g_dbus_connection_signal_unsubscribe(bus, id);
  }

  static std::optional<std::string> session_handle_of(GVariant* results) {
    const char* handle = nullptr;
    // Accepts the handle as a string or as an object path, since a lookup with the wrong type
    // simply fails. The text is borrowed from `results`, hence the copy.
    if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
        g_variant_lookup(results, "session_handle", "&o", &handle))
      return std::string(handle);
    return std::nullopt;
  }

  void close_session(const std::string& path) {
    if (!bus) return;
    // No callback is given, so the outcome is not waited for; the session is already forgotten on
    // this side.
    g_dbus_connection_call(bus, kPortalName, path.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // Calls `method` of the portal with `parameters`; an error reply ends the
  // attempt (and the wait for `response`) as a bind of nothing.
  void call(const char* method, GVariant* parameters, guint response) {
    // Owned by the callback, which takes it into a unique_ptr and so frees it on each of its
    // return paths.
    struct Calling {
      Impl* impl;
      std::uint64_t generation;
      std::string method;
      guint response;
    };
    g_dbus_connection_call(
        bus, kPortalName, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Calling> c(static_cast<Calling*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // A reply only says that the request was accepted. Its outcome comes separately in the
          // Response signal, so the subscription stays.
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          const std::string text = take_error_message(error);
          Impl& impl = *c->impl;
          // No Response follows a refused call, so the wait ends even for an older generation.
          // Only a current one goes on to clear in_flight and tell the failure.
          impl.forget_request(c->response);
          if (c->generation != impl.generation) return;
          impl.write_log(LogLevel::Warn, fmt::format("The desktop's shortcuts portal refused {}: {}", c->method, text));
          impl.in_flight = false;
          impl.tell({BindNews::Kind::Answer, {}});
        },
        new Calling{this, generation, method, response});
  }

  // Sends CreateSession with two tokens: one names the request whose Response is awaited, the
  // other the session to be made. The rest happens in on_session.
  void create_session() {
    in_flight = true;
    const std::string token = wayland::next_token();
    const std::string session_token = wayland::next_token();
    const guint response =
        await_response(token, true, [](Impl& impl, guint32 code, GVariant* results) { impl.on_session(code, results); });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    call("CreateSession", g_variant_new("(a{sv})", &options), response);
  }

  void on_session(guint32 code, GVariant* results) {
    const auto handle = code == 0 ? session_handle_of(results) : std::nullopt;
    // A nonzero code and a success without a handle end alike: an Answer with no bound shortcuts,
    // so whoever waits for the bind still hears of it.
    if (!handle) {
      write_log(LogLevel::Warn, fmt::format("The desktop's shortcuts portal made no session (response {})", code));
      in_flight = false;
      tell({BindNews::Kind::Answer, {}});
      return;
    }
    session = *handle;
    session_closed = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSessionInterface, "Closed", session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<Impl*>(data)->on_session_closed();
        },
        this, nullptr);
    // in_flight stays true across both requests and is cleared in on_bound, so the portal's
    // appearance does not start a second session in between.
    bind_shortcuts();
  }

  // Needs a session and a list. Both hold here because `wanted` changes only together with
  // start_over, which raises the generation, so on_session never runs for a replaced list.
  void bind_shortcuts() {
    const std::string token = wayland::next_token();
    const guint response =
        await_response(token, false, [](Impl& impl, guint32 code, GVariant* results) { impl.on_bound(code, results); });
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& h : *wanted) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(std::string(slot_label(h.slot)).c_str()));
      // Only a wish: the desktop may assign other keys, and bound_of reads what it chose from
      // trigger_description.
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(h.hotkey.xdg_trigger().c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", std::string(slot_key(h.slot)).c_str(), &props);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // g_variant_new consumes the builders passed to it, and the call takes over the floating
    // result, so nothing is left to free here.
    call("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), response);
  }

  // The shortcuts of an answer or a ShortcutsChanged that belong to the list.
  std::vector<BindNews::Bound> bound_of(GVariant* shortcuts) const {
    std::vector<BindNews::Bound> bound;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const char* id = nullptr;
    GVariant* props = nullptr;
    // The loop form releases `props` on each turn, so `continue` is fine, but leaving by `break`
    // would leak it.
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &props)) {
      const auto found = listed(id);
      if (!found) continue;
      // Stays empty when the desktop gives no description; the shortcut still counts as bound.
      const char* trigger = "";
      g_variant_lookup(props, "trigger_description", "&s", &trigger);
      bound.push_back({found->first, trigger});
    }
    return bound;
  }

  void on_bound(guint32 code, GVariant* results) {
    in_flight = false;
    BindNews news{BindNews::Kind::Answer, {}};
    // The lookup returns a reference of its own, released below. A failed code and a success
    // without a list both give an empty Answer; the session is kept either way.
    GVariant* shortcuts = code == 0 ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
    if (shortcuts) {
      news.bound = bound_of(shortcuts);
      g_variant_unref(shortcuts);
    } else {
      write_log(LogLevel::Warn, fmt::format("The desktop bound no shortcuts (response {})", code));
    }
    tell(news);
  }

  void on_session_closed() {
    write_log(LogLevel::Info, "The desktop closed the shortcuts session; binding the hotkeys again");
    // The portal has closed the session already, so no Close is sent.
    drop_session(false);
    // The pause keeps a desktop that closes every new session from being asked in a tight loop:
    // about once a second instead. A timer already pending is left to do the work.
    if (!reopen_source) later(kReopenDelayMs, reopen_source, &Impl::start_over);
  }

  // Runs `step` on the thread once `delay_ms` have passed; `source` holds
  // the timer's id until then.
  void later(guint delay_ms, guint& source, void (Impl::*step)()) {
    struct Later {
      Impl* impl;
      guint* source;
      void (Impl::*step)();
    };
    // Built by hand because g_timeout_add would attach to the default context, and the step must
    // run on the portal thread.
    GSource* timer = g_timeout_source_new(delay_ms);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          // The id is cleared before the step runs: start_over would otherwise destroy the timer
          // it runs in, and reconnect would take it for a pending attempt and return.
          auto* l = static_cast<Later*>(data);
          *l->source = 0;
          (l->impl->*l->step)();
          return G_SOURCE_REMOVE;
        },
        new Later{this, &source, step}, [](gpointer data) { delete static_cast<Later*>(data); });
    source = g_source_attach(timer, context);
    g_source_unref(timer);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const std::string_view what = member;
    if (what == "ShortcutsChanged") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
      const char* session = nullptr;
      GVariant* shortcuts = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
      // ShortcutsChanged for a session dropped a moment ago can still arrive; only the session in
      // use is reported.
      if (session == impl->session && !impl->session.empty())
        impl->tell({BindNews::Kind::Changed, impl->bound_of(shortcuts)});
      g_variant_unref(shortcuts);
      return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    // The strings are borrowed from `parameters` and valid only during this callback. The
    // timestamp and options are skipped.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (impl->session.empty() || session != impl->session) return;
    const auto found = impl->listed(id);
    if (!found || !impl->on_press) return;
    const auto key = static_cast<std::uint8_t>(found->first);
    // Each Activated gets the next number, 1, 2, 3, in place of the desktop's timestamp. A repeat
    // while the key is held gives no delivery, so on_press is not called again.
    const std::optional<PressFilter::Delivery> delivery =
        what == "Activated" ? impl->filter.raw_press(key, ++impl->events) : impl->filter.raw_release(key);
    if (delivery) impl->on_press(delivery->id, delivery->state);
  }

  // On the thread: `connection` is the bus from now on, and its end is heard.
  void adopt(GDBusConnection* connection) {
    // Takes over the caller's reference; forget_bus or the destructor releases it. Must run on the
    // portal thread, since the subscriptions made in begin() deliver to the calling thread's
    // context.
    bus = connection;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                        // Handled outside the connection's own emission.
                                        auto* impl = static_cast<Impl*>(data);
                                        // on_bus_closed disconnects this very handler and releases
                                        // the connection, so it waits for an idle turn of the
                                        // loop.
                                        GSource* idle = g_idle_source_new();
                                        g_source_set_callback(
                                            idle,
                                            [](gpointer data) -> gboolean {
                                              static_cast<Impl*>(data)->on_bus_closed();
                                              return G_SOURCE_REMOVE;
                                            },
                                            impl, nullptr);
                                        g_source_attach(idle, impl->context);
                                        g_source_unref(idle);
                                      }),
                                      this);
    begin();
  }

  // Everything of the bus in use goes; none is in use after.
  void forget_bus() {
    // Subscriptions and the watch are undone while the connection is still there, and the
    // reference is dropped last. `wanted` is left alone, since it is what the next bus binds.
    if (!bus) return;
    if (reopen_source) g_source_destroy(g_main_context_find_source_by_id(context, reopen_source));
    reopen_source = 0;
    if (name_watch) g_bus_unwatch_name(name_watch);
    name_watch = 0;
    for (guint& id : signals) unsubscribe(id);
    while (!requests.empty()) forget_request(*requests.begin());
    drop_session(false);
    portal_present = false;
    if (closed_handler) g_signal_handler_disconnect(bus, closed_handler);
    closed_handler = 0;
    g_object_unref(std::exchange(bus, nullptr));
  }

  // The session bus went (a desktop that restarts its session services):
  // the list is bound again on the bus that comes at its address.
  void on_bus_closed() {
    // The idle call may run late, when the bus is already gone or another has been adopted; only a
    // bus that is really closed is given up.
    if (!bus || !g_dbus_connection_is_closed(bus)) return;
    write_log(LogLevel::Info, "The session bus closed; the hotkeys are bound again once a new one answers");
    forget_bus();
    if (wanted && !wanted->empty()) set_unreachable(std::string(kBusGone));
    reconnect();
  }

  void reconnect() {
    // Keeps to one attempt at a time: nothing happens with a bus in use, a connection under way or
    // a retry timer pending.
    if (bus || connecting || reconnect_source) return;
    connecting = true;
    g_dbus_connection_new_for_address(
        address.c_str(), kConnectFlags, nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
          // Returns before `data` is looked at, so a cancelled attempt does not rely on the Impl.
          if (cancelled(error)) return g_error_free(error);
          auto* impl = static_cast<Impl*>(data);
          impl->connecting = false;
          if (g_cancellable_is_cancelled(impl->cancel)) {  // connected just as the end came
            if (connection) g_object_unref(connection);
            g_clear_error(&error);
            return;
          }
          if (!connection) {
            g_error_free(error);  // no bus there yet
            // Tries the same address again after 1000 ms, for as long as no bus answers and the
            // end has not come.
            return impl->later(kReconnectDelayMs, impl->reconnect_source, &Impl::reconnect);
          }
          impl->write_log(LogLevel::Info, "The hotkeys reached the new session bus");
          impl->adopt(connection);
        },
        this);
  }

  // On the thread, for each bus: the portal's signals and its presence on it.
  void begin() {
    // Read anew for each bus, since every connection is given its own name and request paths built
    // from an old one would never match.
    unique_name = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
    const char* members[3] = {"Activated", "Deactivated", "ShortcutsChanged"};
    for (int i = 0; i < 3; ++i)
      signals[i] = g_dbus_connection_signal_subscribe(bus, kPortalName, kShortcutsInterface, members[i], kPortalPath,
                                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    // The watch reports once at the start, present or absent, and then on each change. That first
    // report sets portal_present, so begin() starts no session itself.
    name_watch = g_bus_watch_name_on_connection(
        bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          // The unreachable reason is not cleared here: the portal being back does not mean the
          // hotkeys are bound. The next Answer clears it in tell().
          impl->portal_present = true;
          if (impl->wanted && impl->session.empty() && !impl->in_flight) impl->start_over();
        },
        [](GDBusConnection* connection, const gchar*, gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          if (g_dbus_connection_is_closed(connection)) return;  // the whole bus went: on_bus_closed
          // The first report of an absent portal stays out of the log, as does a portal that
          // leaves while no session was in use or being made.
          if (impl->portal_present && (!impl->session.empty() || impl->in_flight))
            impl->write_log(LogLevel::Info, "The desktop's shortcuts portal left the bus; the hotkeys are bound again "
                                            "when it is back");
          impl->portal_present = false;
          impl->drop_session(false);
          while (!impl->requests.empty()) impl->forget_request(*impl->requests.begin());  // never answered now
          if (impl->wanted && !impl->wanted->empty()) impl->set_unreachable(std::string(kPortalGone));
        },
        this, nullptr);
  }

  // The thread's last step after its loop has quit. Unlike forget_bus it closes the session at the
  // portal and keeps the connection, which the destructor closes.
  void end() {
    g_cancellable_cancel(cancel);
    if (reconnect_source) g_source_destroy(g_main_context_find_source_by_id(context, reconnect_source));
    reconnect_source = 0;
    if (reopen_source) g_source_destroy(g_main_context_find_source_by_id(context, reopen_source));
    reopen_source = 0;
    if (!bus) return;
    if (name_watch) g_bus_unwatch_name(name_watch);
    name_watch = 0;
    for (guint& id : signals) unsubscribe(id);
    while (!requests.empty()) forget_request(*requests.begin());
    drop_session(true);
    // The Close call is only queued until now; flushing sends it before the destructor closes the
    // connection.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

// Blocks until the thread has connected or failed, and returns the failure's text. Success means
// only that the bus answered; whether the portal is there is found out afterwards.
std::expected<std::shared_ptr<PortalHotkeys>, std::string> PortalHotkeys::open(HotkeyHandler on_press, Logger log,
                                                                               const std::string& bus_address) {
  std::string why;
  const std::optional<std::string> address = bus_address_of(bus_address, &why);
  if (!address) return std::unexpected(fmt::format("cannot reach the session bus: {}", why));
  auto self = std::shared_ptr<PortalHotkeys>(new PortalHotkeys());
  self->impl_ = std::make_unique<Impl>();
  Impl& impl = *self->impl_;
  impl.on_press = std::move(on_press);
  impl.log = std::move(log);
  // The resolved address is kept, so reconnect looks where the first connection was made and does
  // not ask the environment again.
  impl.address = *address;
  impl.cancel = g_cancellable_new();
  // Made before the thread starts, so jobs can be queued as soon as open() returns.
  impl.context = g_main_context_new();
  impl.loop = g_main_loop_new(impl.context, FALSE);
  // The connection is made on the thread, so that its end is heard there.
  std::promise<std::string> connected;
  std::future<std::string> outcome = connected.get_future();
  impl.thread = std::thread([p = &impl, connected = std::move(connected)]() mutable {
    // Linux allows thread names of 15 characters plus the terminator; this one has exactly 15, and
    // a longer one would be refused.
    pthread_setname_np(pthread_self(), "zavo-portalkeys");
    // Has to come before connecting: GDBus delivers signals and async results to the context that
    // is the thread's default at that moment.
    g_main_context_push_thread_default(p->context);
    std::string failure;
    GDBusConnection* bus = connect_bus(p->address, &failure);
    connected.set_value(bus ? std::string() : "cannot reach the session bus: " + failure);
    if (bus) {
      p->adopt(bus);
      g_main_loop_run(p->loop);
      p->end();
    }
    g_main_context_pop_thread_default(p->context);
  });
  // On failure the thread skips the loop and ends, so the join is short. The destructor then finds
  // nothing to join and no bus.
  if (std::string failure = outcome.get(); !failure.empty()) {
    impl.thread.join();
    return std::unexpected(std::move(failure));
  }
  return self;
}

// Stops the thread first, then closes the bus and runs what is left on the calling thread. The
// last reference must not be released from a handler running on the portal thread, which cannot
// join itself.
PortalHotkeys::~PortalHotkeys() {
  if (!impl_) return;
  Impl& impl = *impl_;
  if (impl.thread.joinable()) {
    // Quitting is posted as a job because a quit made before g_main_loop_run starts would be lost;
    // a queued job waits for the loop.
    impl.invoke([](Impl& i) { g_main_loop_quit(i.loop); });
    impl.thread.join();
  }
  {
    // Calls still on their way end with the connection: their answers tell no one.
    std::lock_guard lock(impl.handler_mutex);
    impl.on_news = nullptr;
    impl.on_change = nullptr;
  }
  impl.on_press = nullptr;
  if (impl.bus) {
    // Disconnected first, so that the close below does not queue another on_bus_closed.
    if (impl.closed_handler) g_signal_handler_disconnect(impl.bus, impl.closed_handler);
    g_dbus_connection_close_sync(impl.bus, nullptr, nullptr);
    g_object_unref(std::exchange(impl.bus, nullptr));  // a close heard before finds no bus
  }
  // Runs the callbacks that closing made ready while the Impl still exists, which also frees what
  // they carry. FALSE means it stops once nothing is ready rather than waiting.
  while (g_main_context_iteration(impl.context, FALSE)) {
  }
  g_object_unref(impl.cancel);
  g_main_loop_unref(impl.loop);
  g_main_context_unref(impl.context);
}

// Refuses every single hotkey; bind() is the way in, because the portal takes the shortcuts of a
// session as one list.
std::expected<void, std::string> PortalHotkeys::register_hotkey(const Hotkey& hotkey) {
  return std::unexpected(fmt::format("the desktop's shortcuts portal binds {} only in a list", hotkey.text()));
}

// Returns at once; the outcome comes through the bind handler. The list replaces the one before
// entirely, and an empty list unbinds everything.
void PortalHotkeys::bind(std::vector<SlotHotkey> hotkeys) {
  impl_->invoke([hotkeys = std::move(hotkeys)](Impl& impl) {
    impl.wanted = hotkeys;
    impl.start_over();
  });
}

// The handler is called on the portal thread. Set it before bind() to be sure of the first answer;
// one just replaced may still finish a call, as tell() works on a copy.
void PortalHotkeys::set_bind_handler(BindHandler handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->on_news = std::move(handler);
}

// The hotkey is ignored: a lost bus or portal stops all of them alike, so one reason serves for
// any.
std::optional<std::string> PortalHotkeys::not_in_force(const Hotkey&) const {
  std::lock_guard lock(impl_->handler_mutex);
  return impl_->unreachable;
}

// Called when a new reason is set. An Answer clears the reason without calling it; the bind
// handler hears of that instead.
void PortalHotkeys::set_change_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->handler_mutex);
  impl_->on_change = std::move(handler);
}

}  // namespace zavo::desktop
