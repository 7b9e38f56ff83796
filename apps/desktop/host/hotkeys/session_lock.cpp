/*
 * Keeps a locked flag per D-Bus source through asynchronous GIO callbacks, and answers locked_by()
 * from those flags first and a scan of /proc second. watch() starts two independent chains: the
 * session bus leads to the screen savers' signals and a GetActive call, the system bus to logind's
 * session object and its LockedHint, and both end in set(). Callbacks hold a plain pointer to the
 * object, so the asynchronous requests carry cancel_, and a cancelled answer returns before
 * touching it. A closed session bus is dropped from an idle callback, then retried until
 * on_session_bus() runs again.
 */
#include "apps/desktop/host/hotkeys/session_lock.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "apps/desktop/host/shell/glib_error.hpp"
#include "core/base/regular_file.hpp"

namespace zavo::desktop {

namespace {

constexpr std::string_view kTarget = "zavo_lib::hotkeys";
// Serves both as the key in states_ and as the name locked_by() returns.
constexpr std::string_view kLogind = "logind";

// Names are compared whole. Linux cuts the command name in /proc to 15 characters, so a longer
// name added here could match through the executable's file name alone.
constexpr std::array<std::string_view, 6> kLockers = {"i3lock", "slock", "xsecurelock", "xtrlock", "xlock", "physlock"};

struct ScreenSaverService {
  const char* name;
  const char* path;
};
// Each name is used as bus name and as interface name. The position here also indexes
// name_watches_ and signal_watches_, which hold two entries each, so a third service needs larger
// arrays.
constexpr std::array<ScreenSaverService, 2> kScreenSavers = {{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
}};

bool is_locker(std::string_view name) {
  for (auto l : kLockers)
    if (name == l) return true;
  return false;
}

// The whole of a /proc file; empty when it cannot be read.
std::string read_all(const std::filesystem::path& file) { return read_regular_file(file, 4 * kMiB).bytes; }

// The value of `name` in a /proc environ block; none when it is not set.
std::optional<std::string> environ_value(const std::string& block, std::string_view name) {
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find('\0', at);
    // The last entry may lack its closing NUL; it then runs to the end of the block.
    if (end == std::string::npos) end = block.size();
    const std::string_view entry(block.data() + at, end - at);
    // The size check comes first so that entry[name.size()] exists. Looking for DISPLAY,
    // "DISPLAY=:0" gives ":0", while "DISPLAYS=1" fails because its eighth character is not '='.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// A GetActive call on its way: whom to tell, and of which service.
struct Asked {
  // Borrowed, not owned: the destructor cancels the call, and the failed answer then leaves this
  // pointer alone.
  SessionLock* lock;
  std::string name;
};

// Callbacks test this before they use their SessionLock, which may already be destroyed once its
// requests are cancelled. A null error counts as not cancelled.
bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// ":0" and "unix:0.1" both parse to an empty host and number "0", so they match. A name without a
// colon or without a number matches nothing, not even itself. Other hosts are compared as text,
// with no name lookup.
bool same_x_display(std::string_view a, std::string_view b) {
  struct Parsed {
    std::string_view host, number;
  };
  auto parse = [](std::string_view d) -> std::optional<Parsed> {
    // The last colon is taken, so a host part may contain colons itself.
    const auto colon = d.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = d.substr(0, colon), rest = d.substr(colon + 1);
    rest = rest.substr(0, rest.find('.'));
    if (rest.empty()) return std::nullopt;
    if (host == "unix" || host == "localhost") host = {};
    return Parsed{host, rest};
  };
  const auto pa = parse(a), pb = parse(b);
  return pa && pb && pa->host == pb->host && pa->number == pb->number;
}

// Returns the first match in directory order. Nothing here throws on a file system error: if
// `proc` cannot be opened or read further, the scan ends and the answer is none.
std::optional<std::string> find_screen_locker(const std::filesystem::path& proc, uid_t uid,
                                              std::string_view display) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Process directories have all-digit names; this passes over the other entries of /proc.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat owner {};
    // A process can end between the listing and this call, so a failed stat means skip, not stop.
    if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != uid) continue;
    // "pid (comm) state ...": the command name may hold spaces and parentheses.
    const std::string stat = read_all(it->path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    // In "42 (i3lock) S 1" the parentheses are at 3 and 10, so the name is the 6 characters from 4
    // and the state letter is at 12. The bound keeps that index inside the string.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;  // ended, not yet reaped
    std::string name = stat.substr(open + 1, close - open - 1);
    if (!is_locker(name)) {
      // A separate error code, because setting `ec` would end the whole scan over one process
      // whose link cannot be read.
      std::error_code link_ec;
      name = std::filesystem::read_symlink(it->path() / "exe", link_ec).filename().string();
      if (link_ec || !is_locker(name)) continue;
    }
    // A locker whose environment cannot be read, or that sets no display
    // (physlock locks the consoles), counts: a lock is not taken for none.
    const std::string environ = read_all(it->path() / "environ");
    if (!environ.empty()) {
      const auto its_display = environ_value(environ, "DISPLAY");
      // A locker on another X server does not cover this display, so the search goes on.
      if (its_display && !same_x_display(*its_display, display)) continue;
    }
    return name;
  }
  return std::nullopt;
}

SessionLock::SessionLock(std::string display, Logger log) : display_(std::move(display)), log_(std::move(log)) {}

// The constructor is private, so make_shared cannot be used. cancel_ has to exist before the first
// request, which passes it on. The requests do not keep the object alive.
std::shared_ptr<SessionLock> SessionLock::watch(std::string display, Logger log) {
  auto self = std::shared_ptr<SessionLock>(new SessionLock(std::move(display), std::move(log)));
  self->cancel_ = g_cancellable_new();
  self->ask_for_bus(false, &SessionLock::on_session_bus, "the screen saver's");
  self->ask_for_bus(true, &SessionLock::on_system_bus, "logind's");
  return self;
}

void SessionLock::ask_for_bus(bool system_bus, void (SessionLock::*on_bus)(GDBusConnection*), const char* whose) {
  struct Ask {
    SessionLock* me;
    void (SessionLock::*on_bus)(GDBusConnection*);
    const char* whose;
  };
  g_bus_get(
      system_bus ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, cancel_,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        // Takes the context back on every path, the cancelled one included, so it is freed exactly
        // once.
        const std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        // Has to come before ask->me is used, since the object may be gone.
        if (cancelled(error)) return g_error_free(error);
        SessionLock* me = ask->me;
        if (!bus) return me->not_followed(ask->whose, error);
        (me->*ask->on_bus)(bus);
      },
      new Ask{this, on_bus, whose});
}

// Sources and watches go first, so that none can fire with a dead pointer. Unsubscribing and
// disconnecting need the connection, so its reference is dropped after them.
SessionLock::~SessionLock() {
  if (reconnect_source_) g_source_remove(reconnect_source_);
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  for (unsigned w : name_watches_)
    if (w) g_bus_unwatch_name(w);
  for (unsigned s : signal_watches_)
    if (s && session_bus_) g_dbus_connection_signal_unsubscribe(session_bus_, s);
  if (closed_handler_ && session_bus_) g_signal_handler_disconnect(session_bus_, closed_handler_);
  if (session_bus_) g_object_unref(session_bus_);
  if (login_session_) {
    g_signal_handlers_disconnect_by_data(login_session_, this);
    g_object_unref(login_session_);
  }
  if (system_bus_) g_object_unref(system_bus_);
}

// A source seen for the first time starts as unlocked, so an initial "false" logs nothing, and
// neither does a repeated value; each real change logs once.
void SessionLock::set(const std::string& source, bool locked) {
  bool& state = states_[source];
  if (state == locked) return;
  state = locked;
  if (log_)
    log_(LogLevel::Info, kTarget,
         locked ? fmt::format("the session is locked ({}): hotkeys do not act until it is unlocked", source)
                : fmt::format("the session is unlocked ({})", source));
}

void SessionLock::not_followed(std::string_view whose, GError* error) {
  // Taken before the logger is checked, so the error is consumed even when nothing is logged.
  const std::string why = shell::take_error_message(error);
  if (log_) log_(LogLevel::Info, kTarget, fmt::format("{} lock state is not followed: {}", whose, why));
}

// The map is sorted by name, so when logind and a screen saver both report a lock, "logind" is
// returned. /proc is read just when no D-Bus source says locked.
std::optional<std::string> SessionLock::locked_by() const {
  for (const auto& [source, locked] : states_)
    if (locked) return source;
  return find_screen_locker("/proc", ::getuid(), display_);
}

// Runs for the first connection and for every later one, and takes over the caller's reference.
// The watch and handler ids must be zero by then, as they are overwritten here.
void SessionLock::on_session_bus(GDBusConnection* bus) {
  session_bus_ = bus;  // the reference g_bus_get gave
  // A session bus that goes must not end the program.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  closed_handler_ = g_signal_connect(bus, "closed",
                                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                                       static_cast<SessionLock*>(data)->on_session_bus_closed();
                                     }),
                                     this);
  // The signal is subscribed before the name watch leads to GetActive, so a change that happens
  // around that question is still heard.
  for (std::size_t i = 0; i < kScreenSavers.size(); ++i) {
    const auto& service = kScreenSavers[i];
    // Only the name's owner is heard: nobody else can unlock the hotkeys.
    signal_watches_[i] = g_dbus_connection_signal_subscribe(
        bus, service.name, service.name, "ActiveChanged", service.path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar*, GVariant* parameters,
            gpointer data) {
          // Another signature is ignored, because g_variant_get requires a format that fits the
          // value.
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
          gboolean active = FALSE;
          g_variant_get(parameters, "(b)", &active);
          static_cast<SessionLock*>(data)->set(interface, active != FALSE);
        },
        this, nullptr);
    // The first callback runs when the name has an owner, now or later, so a screen saver that
    // starts or restarts is asked afresh. The second runs when the owner is gone and clears the
    // flag, as nobody is left to report the unlock.
    name_watches_[i] = g_bus_watch_name_on_connection(
        bus, service.name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection* connection, const gchar* name, const gchar*, gpointer data) {
          auto* me = static_cast<SessionLock*>(data);
          // The user data carries just the object, so the path is looked up again by name.
          const char* path = nullptr;
          for (const auto& s : kScreenSavers)
            if (g_strcmp0(s.name, name) == 0) path = s.path;
          g_dbus_connection_call(
              connection, name, path, name, "GetActive", nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
              me->cancel_,
              +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Asked> call(static_cast<Asked*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (!reply) {
                  // The flag keeps its earlier value; `call->lock` is not touched, as the call may
                  // have been cancelled by the destructor.
                  g_error_free(error);  // cancelled, or a service without GetActive: nothing to learn
                  return;
                }
                gboolean active = FALSE;
                g_variant_get(reply, "(b)", &active);
                g_variant_unref(reply);
                call->lock->set(call->name, active != FALSE);
              },
              new Asked{me, name});
        },
        +[](GDBusConnection*, const gchar* name, gpointer data) { static_cast<SessionLock*>(data)->set(name, false); },
        this, nullptr);
  }
}

// No more signals can come over this connection, so a lock left standing would never be cleared.
// logind's flag stays, since it comes over the system bus.
void SessionLock::on_session_bus_closed() {
  for (const auto& s : kScreenSavers) set(s.name, false);
  if (reconnect_source_) return;
  // The connection is dropped outside its own "closed" emission.
  reconnect_source_ = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* me = static_cast<SessionLock*>(data);
        // Cleared first: returning G_SOURCE_REMOVE ends this source, and the reconnect below may
        // store a new id in the same field.
        me->reconnect_source_ = 0;
        // Ids are zeroed as they are released, so the destructor does not release them twice. The
        // connection goes last, and must be null before reconnect_session_bus(), which otherwise
        // returns at once.
        for (unsigned& w : me->name_watches_)
          if (w) g_bus_unwatch_name(std::exchange(w, 0));
        for (unsigned& s : me->signal_watches_)
          if (s) g_dbus_connection_signal_unsubscribe(me->session_bus_, std::exchange(s, 0));
        if (me->closed_handler_) g_signal_handler_disconnect(me->session_bus_, std::exchange(me->closed_handler_, 0));
        g_object_unref(std::exchange(me->session_bus_, nullptr));
        me->reconnect_session_bus();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Does nothing while an attempt is running or a connection is held, so there is at most one of
// either.
void SessionLock::reconnect_session_bus() {
  if (reconnecting_ || session_bus_) return;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_error_free(error);
    return reconnect_later();
  }
  reconnecting_ = true;
  // The message-bus flag makes GIO send the Hello that a bus demands before it serves a client.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel_,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
        if (cancelled(error)) return g_error_free(error);
        auto* me = static_cast<SessionLock*>(data);
        // Reset after the cancelled check and before any retry, which would otherwise be turned
        // away by this flag.
        me->reconnecting_ = false;
        if (!bus) {
          g_error_free(error);  // no bus there yet
          return me->reconnect_later();
        }
        if (me->log_)
          me->log_(LogLevel::Info, kTarget, "the screen saver's lock state is followed on the new session bus");
        me->on_session_bus(bus);
      },
      this);
  g_free(address);
}

// A one-shot timer: each failed attempt sets a new one, so tries do not pile up while a connection
// is still being made.
void SessionLock::reconnect_later() {
  reconnect_source_ = g_timeout_add_seconds(
      1,
      +[](gpointer data) -> gboolean {
        auto* me = static_cast<SessionLock*>(data);
        me->reconnect_source_ = 0;
        me->reconnect_session_bus();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Keeps the reference and begins logind's chain: GetSession gives an object path, the path gives a
// proxy, and the proxy gives LockedHint. A failure at either step is logged, and logind then
// counts as unlocked.
void SessionLock::on_system_bus(GDBusConnection* bus) {
  system_bus_ = bus;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // "auto": the caller's session, or when it runs outside one (a user
  // service), the user's display session.
  g_dbus_connection_call(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) return g_error_free(error);
        auto* me = static_cast<SessionLock*>(data);
        if (!reply) return me->not_followed("logind's", error);
        const gchar* path = nullptr;
        // "&o" borrows the string from the reply, so the reply is released after
        // on_login_session() has used it.
        g_variant_get(reply, "(&o)", &path);
        me->on_login_session(path);
        g_variant_unref(reply);
      },
      this);
}

void SessionLock::on_login_session(const std::string& path) {
  // The flag makes the proxy fetch properties that a change signal merely marks as invalid, so the
  // cached LockedHint stays current.
  g_dbus_proxy_new(
      system_bus_, G_DBUS_PROXY_FLAGS_GET_INVALIDATED_PROPERTIES, nullptr, "org.freedesktop.login1", path.c_str(),
      "org.freedesktop.login1.Session", cancel_,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_finish(result, &error);
        if (cancelled(error)) return g_error_free(error);
        auto* me = static_cast<SessionLock*>(data);
        if (!proxy) return me->not_followed("logind's", error);
        me->on_login_proxy(proxy);
      },
      this);
}

void SessionLock::on_login_proxy(GDBusProxy* proxy) {
  // Stored before the handlers are connected, because read_locked_hint() reads through it.
  login_session_ = proxy;
  g_signal_connect(proxy, "g-properties-changed",
                   G_CALLBACK(+[](GDBusProxy*, GVariant*, GStrv, gpointer data) {
                     static_cast<SessionLock*>(data)->read_locked_hint();
                   }),
                   this);
  // When logind's name loses its owner the proxy empties its cache, and when a new owner appears
  // it loads the properties again; reading at both moments follows a restart.
  g_signal_connect(proxy, "notify::g-name-owner",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     static_cast<SessionLock*>(data)->read_locked_hint();
                   }),
                   this);
  // The handlers report later changes, so the present value has to be read once here.
  read_locked_hint();
}

void SessionLock::read_locked_hint() {
  GVariant* value = g_dbus_proxy_get_cached_property(login_session_, "LockedHint");
  // A missing value or one of another type counts as unlocked. This runs on changes of other
  // properties too; set() ignores an unchanged result.
  const bool locked = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  set(std::string(kLogind), locked);
}

}  // namespace zavo::desktop
