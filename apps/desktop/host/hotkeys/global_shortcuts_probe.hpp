// Whether this session's desktop portal offers global shortcuts: the
// interface org.freedesktop.portal.GlobalShortcuts of
// org.freedesktop.portal.Desktop (/org/freedesktop/portal/desktop), asked
// for with a Properties Get of its "version" on a connection of its own to
// the session bus, closed again before the answer is returned.
//
// False off a Wayland session (the X11 key grabs serve there), without a
// session bus, where the portal lacks the interface, and where no answer
// comes within `limit`. Any thread; blocks it up to `limit` plus the bus's
// connect, so the main loop never calls it.
#pragma once

#include <chrono>
#include <string>

namespace zavo::desktop {

inline constexpr std::chrono::milliseconds kPortalProbeLimit{1500};

bool global_shortcuts_portal_available(std::chrono::milliseconds limit = kPortalProbeLimit);

// The question alone, on the bus at `address`, whatever the session type.
bool global_shortcuts_portal_on(const std::string& address, std::chrono::milliseconds limit = kPortalProbeLimit);

}  // namespace zavo::desktop
