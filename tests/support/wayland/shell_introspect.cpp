/*
 * Asks gnome-shell over D-Bus which windows it has, and waits for one to appear or go by reading
 * that list again and again. `open` must first win a bus name, and the connection that owns it
 * moves into the object, so later calls go out from the name's owner. `windows` turns one reply
 * into a list, and both waits are built on it. A failed call ends a wait at once with that call's
 * error.
 */
#include "tests/support/wayland/shell_introspect.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospect = "org.gnome.Shell.Introspect";
constexpr auto kPoll = 50ms;

}  // namespace

Result<std::unique_ptr<ShellIntrospect>> ShellIntrospect::open(const WaylandStack& stack) {
  if (stack.form() != WaylandForm::GnomeShell) {
    return fail(CoreError::unsupported("the windows are listed by gnome-shell, and this stack is mutter alone"));
  }
  WaylandBus bus = TRY(WaylandBus::connect(stack));
  // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 = now its primary owner.
  Variant reply = TRY(bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                               g_variant_new("(su)", kCallerName, 4u), "(u)"));
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  // With flag 4 the bus does not queue the request. It answers 3 when another connection owns the
  // name and 4 when this one already does, and both are refused.
  if (result != 1) return fail(CoreError::device(fmt::format("{} is taken on the stack's bus", kCallerName)));
  return std::unique_ptr<ShellIntrospect>(new ShellIntrospect(std::move(bus)));
}

Result<std::vector<ShellIntrospect::Window>> ShellIntrospect::windows() {
  Variant reply = TRY(bus_.call(kIntrospect, "/org/gnome/Shell/Introspect", kIntrospect, "GetWindows", nullptr,
                                "(a{ta{sv}})"));
  std::vector<Window> list;
  GVariantIter* iter = nullptr;
  guint64 id = 0;
  GVariant* props = nullptr;
  g_variant_get(reply.get(), "(a{ta{sv}})", &iter);
  // Each step hands over a new reference in `props`, released at the end of the body. An early
  // `continue` or `return` in the loop would leak it, and a return the iterator too.
  while (g_variant_iter_next(iter, "{t@a{sv}}", &id, &props)) {
    Window w{.id = id};
    const gchar* text = nullptr;
    // `&s` lends a pointer into `props`, good only until the unref below. A key that is missing or
    // of another type leaves the field at its default.
    if (g_variant_lookup(props, "title", "&s", &text)) w.title = text;
    if (g_variant_lookup(props, "app-id", "&s", &text)) w.app_id = text;
    if (g_variant_lookup(props, "wm-class", "&s", &text)) w.wm_class = text;
    g_variant_lookup(props, "client-type", "u", &w.client_type);
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "is-hidden", "b", &flag)) w.hidden = flag;
    if (g_variant_lookup(props, "has-focus", "b", &flag)) w.focused = flag;
    guint32 size = 0;
    if (g_variant_lookup(props, "width", "u", &size)) w.width = static_cast<int>(size);
    if (g_variant_lookup(props, "height", "u", &size)) w.height = static_cast<int>(size);
    g_variant_unref(props);
    list.push_back(std::move(w));
  }
  g_variant_iter_free(iter);
  // Of several windows with one title, `wait_for_window` therefore returns the one with the lowest
  // id.
  std::sort(list.begin(), list.end(), [](const Window& a, const Window& b) { return a.id < b.id; });
  return list;
}

Result<ShellIntrospect::Window> ShellIntrospect::wait_for_window(std::string_view title,
                                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (const Window& w : TRY(windows()))
      if (w.title == title && !w.hidden) return w;
    // Checked after the look, so even a limit of 0 reads the list once. With 120 ms and quick
    // replies the looks come at about 0, 50, 100 and 150 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(CoreError::io(IoError::make(IoKind::TimedOut, fmt::format("no window \"{}\" was mapped in time", title))));
    }
    std::this_thread::sleep_for(kPoll);  // a poll of the shell's list, not a wait for time
  }
}

Result<void> ShellIntrospect::wait_for_no_window(std::string_view title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto list = TRY(windows());
    // Hidden windows count as still there, unlike in `wait_for_window`. An empty list passes at
    // once, so a title that was never listed does too.
    if (std::none_of(list.begin(), list.end(), [&](const Window& w) { return w.title == title; })) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(CoreError::io(IoError::make(IoKind::TimedOut, fmt::format("the window \"{}\" stayed", title))));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace zavo::test
