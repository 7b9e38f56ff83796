// PortalSession: one screen-cast session of the desktop's portal
// (org.freedesktop.portal.ScreenCast on the session bus), from CreateSession
// through SelectSources and Start to the PipeWire remote its streams play on.
//
// The session owns a bus connection of its own (exit-on-close off: the bus
// going away must not end the program) and one thread, "screen-portal", that
// runs a GMainContext of its own, on which the portal's signals arrive: each
// call's Response, the session's Closed and the connection's end. Every call
// subscribes to its request's Response before it is made, and then waits for
// that answer on the calling thread. The engine's thread makes the calls
// (one at a time); `close` and the queries may run on any thread at the same
// time, and `close` wakes a call that waits (the desktop's dialog may wait
// for the user for as long as the user likes).
//
// Failure: every call answers Device with its reason; the dialog refused or
// cancelled answers Cancelled, and a wait ended by `close` answers Cancelled
// too (`closed_by_us` tells them apart). After a failure the session is of no
// further use: its owner closes it and opens another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/capture/wayland/display_match.hpp"

namespace zavo::wayland {

// Whether the session bus has a screen-cast portal that offers monitors
// (its AvailableSourceTypes has bit 1). Asks the bus on a connection of its
// own, waiting at most `limit`; false on any failure.
bool screen_cast_offers_monitors(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// One stream of a started session: its PipeWire node and where the portal
// places it (none when the portal did not say).
struct PortalStream {
  std::uint32_t node = 0;
  std::optional<StreamPlace> place;
  bool operator==(const PortalStream&) const = default;
};

// What Start answered.
struct PortalStarted {
  std::vector<PortalStream> streams;
  std::optional<std::string> restore_token;  // none: "remember" was off
};

// What SelectSources asks for: monitors, embedded pointer, persisted grant.
struct SourceRequest {
  bool multiple = false;                    // more than one monitor may be chosen
  std::optional<std::string> restore_token;  // the grant to restore, if any
};

class PortalSession {
 public:
  // Connects to the session bus and creates the portal session. Device
  // errors: no bus, no portal, CreateSession refused.
  static Result<std::unique_ptr<PortalSession>> open();
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // SelectSources, then Start, waiting for the user's answer as long as it
  // takes. `on_dialog` runs (on the calling thread) once the answer is slow
  // in coming or no token was given, that is when the desktop's dialog is
  // about to show or shows.
  Result<PortalStarted> start(const SourceRequest& request, const std::function<void()>& on_dialog);

  // OpenPipeWireRemote: the socket the streams' nodes are reached through.
  Result<UniqueFd> open_pipewire_remote();

  // Closes the session (Session.Close) and wakes a waiting call; idempotent.
  void close();

  // The session ended: closed here, by the portal (Session.Closed: the
  // user stopped sharing), or the bus went away.
  bool ended() const;
  // `close` was called.
  bool closed_by_us() const;
  // Runs `callback` once (on the portal thread, or at once when the session
  // has ended already) when the session ends other than by `close`.
  void on_ended(std::function<void()> callback);

  struct State;

 private:
  explicit PortalSession(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zavo::wayland
