// The probe for the desktop portal's global shortcuts, on a private bus
// where a stand-in of the portal exports the interfaces of each case, or
// takes the name and never answers.
#include "apps/desktop/host/hotkeys/portal_hotkeys.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::desktop {
namespace {

using namespace std::chrono_literals;

// "org.freedesktop.portal.Desktop" on the bus at `address`, its object
// exporting `interfaces` (each with a "version" property of 1), served on a
// thread of its own while `answers`; otherwise the name is held and nothing
// is answered.
class PortalStandIn {
 public:
  // On return the bus has already answered the name request, so a probe started right after finds
  // the name owned. The thread starts last, when all it serves is in place.
  PortalStandIn(const std::string& address, const std::vector<std::string>& interfaces, bool answers) {
    context_ = g_main_context_new();
    // GDBus delivers the calls on a registered object to the context that was the thread's default
    // at its registration. With `context_` pushed here they go to the loop below; otherwise they
    // would go to the global default context, which nothing here runs.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    std::string xml = "<node>";
    for (const auto& name : interfaces)
      xml += "<interface name='" + name + "'><property name='version' type='u' access='read'/></interface>";
    xml += "</node>";
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
          // One getter serves every interface, since "version" is the only property any of them
          // declares. GDBus takes over the floating variant.
          return g_variant_new_uint32(1);
        },
        nullptr,
        {}};
    for (GDBusInterfaceInfo** i = node_->interfaces; i && *i; ++i)
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", *i, &vtable, nullptr, nullptr,
                                        nullptr);
    // The name is requested after the objects are registered, so no caller can reach it and find
    // them missing.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // Pushing a context also acquires it, and one thread at a time can own it: it is given back
    // here so that `thread_` can push and run it.
    g_main_context_pop_thread_default(context_);
    // Without a loop a request for the version stays queued in `context_`, and the caller hears
    // nothing until its own timeout.
    if (answers) {
      loop_ = g_main_loop_new(context_, FALSE);
      thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
      });
    }
  }
  ~PortalStandIn() {
    if (loop_) {
      g_main_context_invoke(context_, +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
      // The thread uses the loop and the context until it ends, so both are released only after
      // the join.
      thread_.join();
      g_main_loop_unref(loop_);
    }
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
};

// The probe asks the session bus of the environment: each case points it at
// the test's bus.
TEST(GlobalShortcutsProbe, TellsWhetherThePortalOffersGlobalShortcuts) {
  std::string why;
  auto bus = test::PrivateBus::start(&why);
  ASSERT_TRUE(bus) << why;
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A copy, because setenv may invalidate what getenv returned; `before` is later only tested for
  // null.
  const std::string kept = before ? before : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  EXPECT_FALSE(has_global_shortcuts_portal(500ms)) << "no portal on the bus";
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    bool answers;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"a portal with global shortcuts", {"org.freedesktop.portal.ScreenCast", "org.freedesktop.portal.GlobalShortcuts"},
       true, true},
      {"a portal without them", {"org.freedesktop.portal.ScreenCast", "org.freedesktop.portal.Settings"}, true, false},
      {"a portal that does not answer", {"org.freedesktop.portal.GlobalShortcuts"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortalStandIn portal(bus->address(), c.interfaces, c.answers);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(has_global_shortcuts_portal(500ms), c.offered);
    // Loose enough for a slow machine, yet below GDBus's default call timeout of 25 s: a probe
    // that ignored its 500 ms would fail here on the portal that does not answer.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  }
  const std::string none = "unix:path=" + (test::TempDir().path() / "none").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", none.c_str(), 1);
  EXPECT_FALSE(has_global_shortcuts_portal(500ms)) << "no bus";
  // A variable that was unset is removed again, not left as an empty string.
  if (before)
    setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zavo::desktop
