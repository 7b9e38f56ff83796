// CaptureBackend: the one place that lists the displays and builds FFmpeg's
// video input for a display or a screen area, says whether a fallback input
// exists and why a slower route was taken, and makes display previews.
//
// Held through std::shared_ptr and called from any thread at the same time
// (command workers, the engine's control path, the auto-capture thread); an
// implementation keeps no mutable state, or guards what it keeps. Listing
// queries the system anew on every call. The input builders do not touch the
// system beyond what they need to choose a route, and leave nothing behind.
//
// Implementations: X11Capture (core/capture/x11), the one this program uses;
// FfmpegCapture, the desktop-duplication/GDI argument builder; and a
// scriptable fake in tests/support.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/app_sessions.hpp"
#include "core/base/error.hpp"
#include "core/capture/auto_trigger.hpp"
#include "core/capture/display.hpp"
#include "core/capture/preview_frame.hpp"
#include "core/capture/video_input.hpp"

namespace zavo {

// A top-level window as the window system names it (an X window id here).
using WindowHandle = std::uint64_t;

// The window of a Wayland program that the desktop's screen sharing shares
// (share_window): the handle of its capture, beyond every X window id, and
// the id the settings' window choice keeps for it.
inline constexpr WindowHandle kWaylandWindowHandle = ~WindowHandle{0};
inline constexpr std::string_view kWaylandWindowId = "wayland";
// The window list's entry for it, and the name the choice is known by.
inline constexpr std::string_view kWaylandWindowEntry =
    "A window of a Wayland program (choose it in the desktop's dialog)";
inline constexpr std::string_view kWaylandWindowName = "Wayland program";
// Added to the watchdog's "The {} window closed, so capture stopped." for it.
inline constexpr std::string_view kWaylandWindowGoneNote =
    "The next capture records a new window of that program without asking only if it has the same title; "
    "otherwise the desktop's dialog asks again which window to share.";

// The size a window is captured at: both sides even, at least 2.
struct CaptureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// A window's size made capturable: a side below 3 (negative too) becomes 2,
// any other side is rounded down to even (1919 × 1081 gives 1918 × 1080).
CaptureSize even_capture_size(std::int64_t width, std::int64_t height);

// The answer of `window_size`: none when this backend cannot capture single
// windows; else the capture size, or the text of why this window cannot be
// captured (shown to the user).
using WindowSizeAnswer = std::optional<std::expected<CaptureSize, std::string>>;

// A window chosen for capture, as the settings keep it (each text empty when
// absent). The finder looks for a window of the same program file.
struct WindowQuery {
  std::string id;     // the stored handle as text
  std::string exe;    // the program file's name
  std::string title;  // the stored title
};

// A window the finder found: its handle and its rectangle in desktop
// coordinates; no rectangle when it is minimised or has an empty one.
struct FoundWindow {
  WindowHandle window = 0;
  std::optional<ScreenRect> rect;
  bool operator==(const FoundWindow&) const = default;
};

// Hears the notices of a changed display layout (a mode, a position, a
// monitor added or gone) on a connection of its own. Used by one thread; the
// connection closes when the object goes.
class DisplayWatch {
 public:
  enum class Heard {
    Nothing,  // no notice within the wait
    Change,   // the layout may have changed: list the displays again
    Gone,     // the connection to the display server is gone
    // Where the screens are shared by the desktop (share_screens):
    ShareEnded,     // the desktop ended the sharing: capture stops
    StreamResized,  // a shared screen's picture changed size (heard_text names it): restart
    StreamFailed,   // a shared screen's stream failed (heard_text says why): a capture failure
  };
  virtual ~DisplayWatch() = default;
  // Waits up to `limit` for a notice; every notice already heard is taken.
  virtual Heard wait(std::chrono::milliseconds limit) = 0;
  // What the last StreamResized ("{display} changed to {w}×{h}") or
  // StreamFailed told; empty otherwise.
  virtual std::string heard_text() const { return {}; }
};

// What share_screens answers when the user refused in the desktop's dialog
// (Device); a refusal is the user's choice, not a failure of capture.
inline constexpr std::string_view kShareRefused =
    "Screen sharing was not allowed in the desktop's dialog, so capture did not start.";
// What share_screens answers when the desktop's sharing itself failed
// (Device): "The desktop's screen sharing failed ({why}), so capture did not start."
std::string share_failed_text(std::string_view why);
// Whether a share_screens error is the user's refusal.
bool is_share_refusal(const CoreError& error);

// What a capture asks the desktop to share (share_screens).
struct ScreenShareRequest {
  std::vector<Display> displays;    // the displays the capture needs, in its order
  std::uint32_t fps = 30;           // the capture's rate
  std::function<void()> on_dialog;  // the desktop shows, or is about to show, its dialog
  // Whether the start this share is for has been called off (a stop, the
  // quit, the engine's end); none: never. Asked before every step and once
  // more after the desktop's answer; interrupt_screen_share wakes a step
  // that waits once it says yes.
  std::function<bool()> called_off;
  // A notice for the user about the sharing (the choice cannot be kept, …),
  // on the calling thread; none: the notices are dropped.
  std::function<void(std::string)> on_notice;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // The connected displays, in the order the system reports them. Fails
  // with Invalid "Could not enumerate displays: {}" or "Could not read
  // display info: {}"; the whole list fails with any one monitor.
  virtual Result<std::vector<Display>> displays() const = 0;

  // FFmpeg's input for a whole display at `fps` frames per second.
  virtual Result<VideoInput> display_input(const Display& display, std::uint32_t fps) const = 0;

  // A second, slower route for the display when its first input was the
  // fast one; none when there is no other route.
  virtual std::optional<VideoInput> display_fallback_input(const Display& display, std::uint32_t fps) const = 0;

  // A notice for the user when the display is captured through the slow
  // route; none otherwise.
  virtual std::optional<std::string> gdi_reason(const Display& display) const = 0;

  // Whether and at which size one window can be captured. Backends without
  // window capture answer none (the default).
  virtual WindowSizeAnswer window_size(WindowHandle window) const;

  // FFmpeg's input for a screen area clipped to one display.
  virtual Result<VideoInput> area_input(const AreaTarget& area, std::uint32_t fps) const = 0;

  // As display_fallback_input, for an area.
  virtual std::optional<VideoInput> area_fallback_input(const AreaTarget& area, std::uint32_t fps) const = 0;

  // The fixed name of the capture route: "x11grab", "ddagrab" or "gdigrab".
  virtual std::string name() const = 0;

  // A watch of the display layout, opened now; none when this backend hears
  // no changes (the default) or the display server cannot be reached.
  virtual std::unique_ptr<DisplayWatch> watch_displays() const;

  // A picture of the display at most `max_width` wide. Backends without
  // previews fail with Unsupported (the default).
  virtual Result<PreviewFrame> preview(const Display& display, std::uint32_t max_width) const;

  // The displays a preview chooses among: as displays() gives them (the
  // default), or from a list the backend keeps up to date with every change.
  virtual Result<std::vector<Display>> preview_displays() const;

  // The window of the chosen program: the stored handle first, then the
  // stored title, else its first visible top-level window; none when the
  // program has no window (the default: this backend finds no windows).
  virtual std::optional<FoundWindow> find_window(const WindowQuery& query) const;

  // The window of the game that auto-capture follows, with its rectangle:
  // for a Steam game a window of a program inside its install folder, for a
  // program one of its windows (or of its descendants), the foreground one
  // preferred; none when the game has no window (the default).
  virtual std::optional<FoundWindow> find_game_window(const TriggerSource& source) const;

  // The process that owns the window; none when the window does not say.
  virtual std::optional<std::uint32_t> window_process(WindowHandle window) const;

  // The full path of the process's executable; none when it cannot be read.
  // The default reads the link /proc/<pid>/exe.
  virtual std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) const;

  // The programs the sound server lists, in its order. The default lists
  // none; a failed listing is Invalid "The audio query failed unexpectedly.".
  virtual Result<std::vector<AudioApp>> audio_apps() const;

  // Whether screens and areas reach this backend only through the desktop's
  // screen sharing, which share_screens asks for before their inputs are
  // built; false by default.
  virtual bool shares_screens() const;
  // The ids of the displays that the desktop's remembered choice lets its
  // screen sharing share with no dialog; none by default.
  virtual std::vector<std::string> remembered_screens() const;

  // Asks the desktop to share the requested displays and waits for its
  // answer, as long as the user takes; a sharing still open that covers them
  // is used again. Answers the ids of the displays the capture reads: the
  // requested ones the desktop shares (those it left out are missing), or,
  // when it shares none of them, every one it shares. Cancelled when the
  // request was called off (nothing of the answer is kept then); Device
  // kShareRefused when the user refused; Device share_failed_text when the
  // desktop's sharing failed. The default shares every requested display.
  virtual Result<std::vector<std::string>> share_screens(const ScreenShareRequest& request) const;

  // Whether the desktop's screen sharing can share one window of a Wayland
  // program; false by default.
  virtual bool shares_windows() const;
  // Asks the desktop to share one window of a Wayland program (its dialog
  // lets the user choose it; a remembered choice brings it back with no
  // dialog) and waits for its answer, as share_screens does, whose errors
  // it answers too; a sharing of a window still open is used again. Once it
  // answers, find_window of the choice with id kWaylandWindowId finds that
  // window as kWaylandWindowHandle, and window_size gives its size. The
  // default: Unsupported.
  virtual Result<void> share_window(const ScreenShareRequest& request) const;

  // Ends the screen sharing (a shared window's too); any thread, once no
  // capture reads the shared screens any more (their pictures go with it).
  // Nothing by default.
  virtual void end_screen_share() const;
  // Wakes a share_screens whose request says it is called off, at whichever
  // step it waits (it then answers Cancelled, and a dialog it showed goes);
  // a sharing that a capture reads stays. Any thread; the caller calls the
  // start off first. Nothing by default.
  virtual void interrupt_screen_share() const;

  // Whether the capture's sound tracks are test tones instead of the sound
  // devices and programs (a backend for tests); false by default.
  virtual bool uses_test_tones() const;
};

}  // namespace zavo
