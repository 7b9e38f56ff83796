/*
 * Turns the portal's pattern of a call followed by a signal into blocking functions over one bus
 * connection. `create_session`, `select_sources` and `start` go through `request`, which pairs a
 * call with its Response; opening the PipeWire remote and closing the session are plain calls
 * whose replies hold the whole result. The handle string that `create_session` returns is the
 * object path the later calls take, in the order select, start, open. The calls share the token
 * counter and the sender part of the request path, so they must not overlap on two threads.
 */
#include "tests/support/wayland/portal_client.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// Bounds the requests made before `start`; `start` takes its limit from the caller, since its
// answer can depend on someone pressing the dialog.
constexpr auto kRequestLimit = 30s;

// The results of a granted request; another response is an error.
Result<Variant> granted(const char* method, Result<std::pair<std::uint32_t, Variant>> answer) {
  // A failed call or wait keeps its own error; only a Response with a non-zero code becomes a
  // device error here. `start` does not come through this function, so that a cancelled dialog
  // reaches its caller as an answer.
  if (!answer) return fail(answer.error());
  if (answer->first != 0) return fail(CoreError::device(fmt::format("{} answered {}", method, answer->first)));
  return std::move(answer->second);
}

}  // namespace

PortalClient::PortalClient(WaylandBus bus) : bus_(std::move(bus)) {
  // The portal builds request paths from the caller's unique name without its leading colon and
  // with dots turned into underscores: ":1.42" becomes "1_42". `bus_` is read here rather than the
  // parameter, which has been moved from.
  sender_ = bus_.unique_name().substr(1);
  std::replace(sender_.begin(), sender_.end(), '.', '_');
}

Result<PortalClient> PortalClient::connect(const WaylandStack& stack) {
  WaylandBus bus = TRY(WaylandBus::connect(stack));
  return PortalClient(std::move(bus));
}

template <class MakeArgs>
Result<std::pair<std::uint32_t, Variant>> PortalClient::request(const char* method, MakeArgs make_args,
                                                                std::chrono::milliseconds limit) {
  // With sender "1_42" and token "zavo_test_2" the path below ends in "request/1_42/zavo_test_2".
  // The same token must go into the call's options through `make_args`, or the portal answers on
  // another path and the wait runs out.
  const std::string handle = next_token();
  const std::string path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_, handle);
  // Knowing the path beforehand allows subscribing before the call; a Response sent right after
  // the reply would otherwise be missed.
  const unsigned id = bus_.subscribe(nullptr, "org.freedesktop.portal.Request", "Response", path.c_str());
  // The "(o)" reply only names the request object and is used here for its error alone; the
  // outcome comes with the signal.
  auto reply = bus_.call(kPortal, kPortalPath, kScreenCast, method, make_args(handle), "(o)");
  if (!reply) {
    bus_.unsubscribe(id);
    return fail(reply.error());
  }
  auto signal = bus_.wait_signal(id, limit);
  bus_.unsubscribe(id);
  if (!signal) return fail(CoreError::device(fmt::format("{} had no answer in time", method)));
  guint32 response = 0;
  GVariant* results = nullptr;
  // `@a{sv}` yields the dictionary with its own reference, so the results outlive the signal they
  // were taken from.
  g_variant_get(signal->get(), "(u@a{sv})", &response, &results);
  return std::pair{response, Variant(results)};
}

Result<std::string> PortalClient::create_session() {
  // The session takes a token of its own besides the request's: on a new client the session gets
  // "zavo_test_1" and the request "zavo_test_2".
  const std::string session_token = next_token();
  Variant results = TRY(granted("CreateSession", request(
                                                     "CreateSession",
                                                     [&](const std::string& handle) {
                                                       GVariantBuilder options;
                                                       g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                                                       g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                                                             g_variant_new_string(session_token.c_str()));
                                                       g_variant_builder_add(&options, "{sv}", "handle_token",
                                                                             g_variant_new_string(handle.c_str()));
                                                       return g_variant_new("(a{sv})", &options);
                                                     },
                                                     kRequestLimit)));
  // `&s` borrows the text from `results`, so it is copied into a string before `results` goes out
  // of scope.
  const gchar* session = nullptr;
  if (!g_variant_lookup(results.get(), "session_handle", "&s", &session)) {
    return fail(CoreError::invalid("CreateSession answered no session_handle"));
  }
  return std::string(session);
}

Result<void> PortalClient::select_sources(const std::string& session, const Sources& sources) {
  TRY(granted("SelectSources",
              request(
                  "SelectSources",
                  [&](const std::string& handle) {
                    GVariantBuilder options;
                    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                    // The types are bits and may be combined: `kMonitor | kWindow` is 3 and offers
                    // both.
                    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(sources.types));
                    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(sources.multiple));
                    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(sources.cursor_mode));
                    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(sources.persist_mode));
                    // The key is left out altogether for an empty token, so the portal is not
                    // handed an empty string to restore from.
                    if (!sources.restore_token.empty()) {
                      g_variant_builder_add(&options, "{sv}", "restore_token",
                                            g_variant_new_string(sources.restore_token.c_str()));
                    }
                    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
                    // `o` requires a valid object path, so `session` must be a handle as
                    // `create_session` returned it. `g_variant_new` also consumes the builder,
                    // which needs no clearing.
                    return g_variant_new("(oa{sv})", session.c_str(), &options);
                  },
                  kRequestLimit)));
  return {};
}

Result<void> PortalClient::select_sources(const std::string& session, const std::string& restore_token,
                                          bool multiple) {
  // The cursor and persist modes are not named, so they keep the defaults of `Sources`, both 2.
  return select_sources(session, Sources{.types = kMonitor, .multiple = multiple, .restore_token = restore_token});
}

Result<StartAnswer> PortalClient::start(const std::string& session, std::chrono::milliseconds limit) {
  auto [response, results] = TRY(request(
      "Start",
      [&](const std::string& handle) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
        return g_variant_new("(osa{sv})", session.c_str(), "", &options);
      },
      limit));
  // The code is stored without being judged, so a caller has to look at `response` before relying
  // on the streams, which stay empty when the results hold none.
  StartAnswer answer{.response = response};
  const gchar* token = nullptr;
  if (g_variant_lookup(results.get(), "restore_token", "&s", &token)) answer.restore_token = token;
  GVariantIter* streams = nullptr;
  if (g_variant_lookup(results.get(), "streams", "a(ua{sv})", &streams)) {
    guint32 node = 0;
    GVariant* props = nullptr;
    // `g_variant_iter_next` hands over a new reference to `props` in each round, hence the unref
    // in the body; `g_variant_iter_loop` would release it by itself.
    while (g_variant_iter_next(streams, "(u@a{sv})", &node, &props)) {
      PortalStream stream{.node = node};
      // A lookup that finds no such key, or one of another type, leaves its outputs untouched, so
      // the zeros of `PortalStream` remain.
      g_variant_lookup(props, "position", "(ii)", &stream.x, &stream.y);
      g_variant_lookup(props, "size", "(ii)", &stream.width, &stream.height);
      g_variant_lookup(props, "source_type", "u", &stream.source_type);
      g_variant_unref(props);
      answer.streams.push_back(stream);
    }
    g_variant_iter_free(streams);
  }
  return answer;
}

Result<StartAnswer> PortalClient::start_pressing(const std::string& session, const std::function<Result<void>()>& press,
                                                 std::chrono::milliseconds limit) {
  Result<StartAnswer> answer = fail(CoreError::invalid("not started"));
  // While this thread runs, `start` uses the bus connection and the token counter, so `press` must
  // not call into this client.
  std::thread starting([&] { answer = start(session, limit); });
  Result<void> pressed = press();
  // The join comes before `pressed` is examined: returning with a joinable thread would terminate
  // the process, and `answer` may be read only after the thread has written it. Failed presses are
  // therefore reported only once `start` has returned, which can take up to `limit`.
  starting.join();
  TRY(pressed);
  return answer;
}

Result<int> PortalClient::open_pipewire_remote(const std::string& session) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  Variant reply = TRY(bus_.call(kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
                                g_variant_new("(oa{sv})", session.c_str(), &options), "(h)", nullptr, &fds));
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  // The reply's `h` is an index into the descriptor list sent along with the message, not a
  // descriptor. `g_unix_fd_list_get` duplicates the entry, so the result stays open when the list
  // is released below, and the caller has to close it.
  int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return fail(CoreError::invalid("OpenPipeWireRemote gave no descriptor"));
  return fd;
}

Result<void> PortalClient::close_session(const std::string& session) {
  TRY(bus_.call(kPortal, session.c_str(), kSession, "Close", nullptr, "()"));
  return {};
}

void PortalClient::watch_closed(const std::string& session) {
  // One session is watched at a time; a new watch replaces the former one. It has to be set before
  // the session closes, as a signal sent earlier is not delivered to it.
  if (closed_ != 0) bus_.unsubscribe(closed_);
  closed_ = bus_.subscribe(nullptr, kSession, "Closed", session.c_str());
}

Result<void> PortalClient::wait_closed(std::chrono::milliseconds limit) {
  if (closed_ == 0) return fail(CoreError::invalid("no session's Closed is watched"));
  TRY(bus_.wait_signal(closed_, limit));
  return {};
}

}  // namespace zavo::test
