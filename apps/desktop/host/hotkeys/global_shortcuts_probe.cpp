/*
 * The probe counts a typed reply to one property read as a yes, and a failed connect, a D-Bus
 * error or a timeout alike as a no. One function settles the session type and the bus address,
 * then hands over to the other for the question itself.
 */
#include "apps/desktop/host/hotkeys/global_shortcuts_probe.hpp"

#include <gio/gio.h>

#include "core/platform/system.hpp"

namespace zavo::desktop {

bool global_shortcuts_portal_on(const std::string& address, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  // A private connection, unlike the shared one of g_bus_get_sync, so closing it below disturbs no
  // other user of the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, int(limit.count()), nullptr, &error);
  g_clear_error(&error);
  const bool offered = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return offered;
}

bool global_shortcuts_portal_available(std::chrono::milliseconds limit) {
  if (!platform::wayland_session()) return false;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return false;
  const bool offered = global_shortcuts_portal_on(address, limit);
  g_free(address);
  return offered;
}

}  // namespace zavo::desktop
