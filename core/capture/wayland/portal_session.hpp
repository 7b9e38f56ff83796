// PortalSession: one screen-cast session of the desktop's portal
// (org.freedesktop.portal.ScreenCast on the session bus), from CreateSession
// through SelectSources and Start to the PipeWire remote its streams play on.
//
// The session owns a bus connection of its own (exit-on-close off: the bus
// going away must not end the program) and one thread, "screen-portal", that
// runs a GMainContext of its own, on which the portal's signals arrive: each
// call's Response, the session's Closed and the connection's end. Only the
// signals of the portal's owner (its unique name when the session was opened)
// count: an answer another client of the bus sends at a request's path is
// dropped. Every call subscribes to its request's Response before it is made,
// and then waits for that answer on the calling thread. The engine's thread
// makes the calls (one at a time); `close` and the queries may run on any
// thread at the same time, and `close` wakes a call that waits (the desktop's
// dialog may wait for the user for as long as the user likes). A session
// opened with a ShareCancel is closed when that is cancelled, and every call
// it makes, waits included, ends at once.
//
// Failure: the dialog refused answers Device kShareRefused; a wait ended by
// `close` (or the ShareCancel) answers Cancelled (`closed_by_us` tells); the
// portal failing (an answer of failure, the portal or the bus gone, a call
// refused) answers Device share_failed_text naming what failed. After a
// failure the session is of no further use: its owner closes it and opens
// another. `close` sends Session.Close without waiting for its answer; the
// session's end also closes its connection, which ends at the portal
// whatever the session still held there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/capture/wayland/display_match.hpp"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace zavo::wayland {

// The end of the waits of one share: `cancel` (any thread, any number of
// times) ends every call made with it at once, and closes the sessions
// opened with it; it stays cancelled.
class ShareCancel {
 public:
  ShareCancel();
  ~ShareCancel();
  ShareCancel(const ShareCancel&) = delete;
  ShareCancel& operator=(const ShareCancel&) = delete;

  void cancel();
  bool cancelled() const;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
};

// Whether the session bus has a screen-cast portal that offers monitors (its
// AvailableSourceTypes has bit 1) or single windows (bit 2), asked on a
// connection of the probe's own
// that stays open. A definite answer (the portal's value, or no portal there
// to answer) holds for as long as that connection lives; the first question
// after the bus closed it asks again on a new one. A question that found no
// bus, waited `limit` in vain or was cancelled answers false and holds
// nothing. Any thread; one question at a time.
class ScreenCastProbe {
 public:
  ScreenCastProbe() = default;
  ~ScreenCastProbe();
  ScreenCastProbe(const ScreenCastProbe&) = delete;
  ScreenCastProbe& operator=(const ScreenCastProbe&) = delete;

  bool offers_monitors(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  bool offers_windows(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

 private:
  // The portal's AvailableSourceTypes; 0 without a definite answer.
  std::uint32_t source_types(std::chrono::milliseconds limit);

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::optional<std::uint32_t> answer_;
};

// How long Start may take with a token before its dialog counts as shown.
inline constexpr std::chrono::seconds kDialogGrace{3};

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
  bool pointer_as_metadata = false;          // the pointer comes beside the picture, not in it
};

// The portal's pointer modes (AvailableCursorModes, cursor_mode).
inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;

// The pointer mode SelectSources asks for, of the modes `offered`: drawn
// into the picture where offered, else sent beside it as metadata; none
// (the portal's own choice, no pointer) where it offers neither.
std::optional<std::uint32_t> cursor_mode_for(std::uint32_t offered);

// What SelectSources asks for: monitors (or one window), the pointer, and
// the grant.
struct SourceRequest {
  bool multiple = false;                     // more than one monitor may be chosen
  bool window = false;                       // one window in place of monitors
  std::optional<std::string> restore_token;  // the grant to restore, if any
  bool persist = true;                       // ask for a grant that lasts until revoked
  // The pointer modes taken as offered, of those the portal offers (all of
  // them when none); a portal that does not say offers the embedded one.
  std::optional<std::uint32_t> cursor_modes;
  // With a token: how long Start may go unanswered once its dialog would
  // have shown, before the start ends with share_failed_text "{no_answer}"
  // (a desktop that cannot restore the grant and shows no dialog never
  // answers); none: as long as it takes.
  std::optional<std::chrono::milliseconds> answer_limit;
  std::string no_answer;
};

class PortalSession {
 public:
  // Connects to the session bus, finds the portal's owner and creates the
  // portal session. `cancel` (none: only `close`) ends it from another
  // thread. Device errors: no bus, no portal, CreateSession refused;
  // Cancelled when `cancel` ended it.
  static Result<std::unique_ptr<PortalSession>> open(std::shared_ptr<ShareCancel> cancel = nullptr);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // SelectSources, then Start, waiting for the user's answer as long as it
  // takes (or the request's answer_limit). `on_dialog` runs (on the calling
  // thread) once the answer is slow in coming or no token was given, that is
  // when the desktop's dialog is about to show or shows.
  Result<PortalStarted> start(const SourceRequest& request, const std::function<void()>& on_dialog);

  // OpenPipeWireRemote: the socket the streams' nodes are reached through.
  Result<UniqueFd> open_pipewire_remote();

  // Closes the session (Session.Close, not waited for) and wakes a waiting
  // call; idempotent.
  void close();

  // The session ended: closed here, by the portal (Session.Closed: the
  // user stopped sharing), or the portal or the bus went away.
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
