// WaylandCapture: the capture backend on a Wayland desktop. The display
// list, single windows (of X11 programs), their processes and the sound are
// XWayland's and the sound server's, as X11Capture answers them, each
// display named as the compositor names its monitor (compositor_outputs.hpp);
// screens and areas come through the desktop's screen-cast portal as
// PipeWire streams when the portal offers monitors (else X11Capture's route
// stands, whose picture on Wayland is black, and the engine says so).
//
// The screen sharing: share_screens opens one portal session (the desktop
// may show its dialog and wait for the user), keeps it and its streams, one
// per display the capture reads, until end_screen_share or a new share that
// needs another display; a restart of capture uses the open one again. The
// grant the portal answered is kept in "screen-share.json" (screen_grant.hpp);
// where it cannot be, the user is told once why, and where a folder stands
// in its place the desktop is asked for no grant at all. Each display input
// and area input is then a ScreenFeed on its display's stream. The display
// watch of a capture also reports the sharing's end (the user's "Stop
// sharing", the portal gone), a stream's new size and a stream's failure.
//
// One window of a Wayland program: where the portal offers windows,
// share_window opens a session of the window source (the desktop's dialog
// lists the windows; its grant, kept in "window-share.json", brings the same
// window back with no dialog while its program has the same app id and
// title). That window is the window capture's kWaylandWindowHandle: the
// stream is its monitor's size, the window in each picture's crop, which
// the window feeder fits into the capture's picture of fixed size, following
// every change of the crop (a resize) without a restart; a picture without
// a crop is none of the window. The session's end (the window closed) raises
// the capture's `lost`. A start with the grant that the desktop neither
// answers nor asks about (a desktop that cannot list windows) ends after the
// dialog's grace plus the window answer limit, the grant file kept.
//
// Thread safety: any thread, as CaptureBackend says; share_screens calls
// come one at a time (under the engine's control lock) and may wait for
// the dialog for a long time, which interrupt_screen_share, from another
// thread, cuts short once the start is called off: every step of the share
// (the session's creation, its calls and their answers, the streams' first
// format) looks at the request's call-off and is woken by the interrupt.
// The previews and the display watch never wait for a share.
//
// Previews before capture: where the grant file covers the display, a
// preview asked for while no sharing is open has the sharing opened from the
// grant, on the thread "screen-previews", with no dialog (a Start that is
// slow to answer, which means the desktop is about to ask the user, is
// closed at once, and that grant is not tried for previews again); the
// preview answers "The preview appears once capture runs" meanwhile, and
// the newest picture once the streams run. That sharing stays while
// previews keep coming and is closed once none came for the idle limit
// (30 s, looked at every 10 s); a capture's share_screens takes it over
// (the same session, its own streams at the capture's rate) rather than
// opening a second one, and end_screen_share (a stop, the quit) ends it,
// also while it opens. Each Start stores the token it answered.
//
// The pointer: the portal is asked to draw it into the picture where it
// offers that, else to send it beside the picture, which the streams then
// draw in (pipewire_stream.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/capture_backend.hpp"
#include "core/capture/window_feeder.hpp"

namespace zavo::x11 {
class X11Capture;
}

namespace zavo::wayland {

// The text a refused or cancelled dialog gives.
inline constexpr std::string_view kShareRefused = zavo::kShareRefused;
// The text of a preview asked for before capture runs.
inline constexpr std::string_view kPreviewLater = "The preview appears once capture runs";
// Where the grant of a Wayland program's window is kept, beside the screens'.
inline constexpr std::string_view kWindowGrantFileName = "window-share.json";
// How long a start with the window's grant waits for the desktop's answer
// once a dialog would have shown. Zavo cannot see the desktop's dialog: where
// the grant no longer matches (a new title) it shows, and the user has this
// long to choose in it.
inline constexpr std::chrono::milliseconds kWindowAnswerLimit{30000};

// How the sharing opened for previews is kept.
struct PreviewSharing {
  std::chrono::milliseconds check{10000};  // how often it is looked at
  std::chrono::milliseconds idle{30000};   // closed once no preview came for this long
};

struct WaylandCaptureOptions {
  PreviewSharing previews;
  // The pointer modes taken as offered, of those the portal offers (none:
  // all of them), as on a desktop that offers fewer.
  std::optional<std::uint32_t> cursor_modes;
  // See kWindowAnswerLimit.
  std::chrono::milliseconds window_answer_limit = kWindowAnswerLimit;
};

class WaylandCapture final : public CaptureBackend {
 public:
  // `grant_file`: where the portal's grant is kept (the window's grant
  // beside it).
  WaylandCapture(std::shared_ptr<x11::X11Capture> x11, std::filesystem::path grant_file,
                 WaylandCaptureOptions options = {});
  ~WaylandCapture() override;

  Result<std::vector<Display>> displays() const override;
  Result<VideoInput> display_input(const Display& display, std::uint32_t fps) const override;
  std::optional<VideoInput> display_fallback_input(const Display& display, std::uint32_t fps) const override;
  std::optional<std::string> gdi_reason(const Display& display) const override;
  Result<VideoInput> area_input(const AreaTarget& area, std::uint32_t fps) const override;
  std::optional<VideoInput> area_fallback_input(const AreaTarget& area, std::uint32_t fps) const override;
  std::string name() const override;
  WindowSizeAnswer window_size(WindowHandle window) const override;
  std::unique_ptr<DisplayWatch> watch_displays() const override;
  // While a display is shared and its stream runs, the stream's newest
  // picture; else Device "The preview appears once capture runs" where the
  // portal exists (and the previews' sharing is opened where a grant
  // covers the display).
  Result<PreviewFrame> preview(const Display& display, std::uint32_t max_width) const override;
  Result<std::vector<Display>> preview_displays() const override;
  std::optional<FoundWindow> find_window(const WindowQuery& query) const override;
  std::optional<FoundWindow> find_game_window(const TriggerSource& source) const override;
  std::optional<std::uint32_t> window_process(WindowHandle window) const override;
  Result<std::vector<AudioApp>> audio_apps() const override;

  // The portal exists and offers monitors (ScreenCastProbe: a definite
  // answer holds for as long as the bus connection it came on).
  bool shares_screens() const override;
  // The displays of the grant kept in the grant file.
  std::vector<std::string> remembered_screens() const override;
  Result<std::vector<std::string>> share_screens(const ScreenShareRequest& request) const override;
  void end_screen_share() const override;
  void interrupt_screen_share() const override;

  // Whether a sharing opened for previews is open now.
  bool previews_shared() const;

  // The portal exists and offers single windows.
  bool shares_windows() const override;
  Result<void> share_window(const ScreenShareRequest& request) const override;
  // The window capture of the shared window (`window.hwnd` is
  // kWaylandWindowHandle) on the FIFO "zavo-{capture id}-video" in `folder`;
  // Unsupported when no window is shared.
  Result<WindowFeeder> start_window_feeder(const platform::PipeFolder& folder, std::string_view capture_id,
                                           const WindowSpec& window) const;

  struct Share;
  struct Opening;

 private:
  // Logs why the grant cannot be kept and tells the user once (on_notice).
  void tell_unkept(const std::function<void(std::string)>& on_notice, const std::string& why) const;
  // A portal session for `opening`, started: the displays it shares with
  // their nodes, the grant stored.
  Result<void> open_session(Opening& opening) const;
  // The streams of `opening`'s chosen displays on its session.
  Result<void> open_streams(Opening& opening, std::uint32_t fps) const;
  // Asks the previews' thread to open the sharing when the grant covers `display`.
  void want_preview_sharing(const Display& display) const;
  void run_previews() const;

  std::shared_ptr<x11::X11Capture> x11_;
  std::filesystem::path grant_file_;
  WaylandCaptureOptions options_;
  std::shared_ptr<Share> share_;
};

// The pipeline's window starter: the shared Wayland window through
// `backend` when it is a WaylandCapture, every other window through `other`.
WindowFeederStarter window_feeder_starter(std::shared_ptr<const CaptureBackend> backend, WindowFeederStarter other);

// The backend for this session: WaylandCapture on a Wayland desktop (its
// grant in the local data folder), else X11Capture; both on $DISPLAY.
std::shared_ptr<CaptureBackend> desktop_capture_backend();

}  // namespace zavo::wayland
