/*
 * Supplies the defaults of the capture interface, so that a backend overrides only what it
 * supports. Optional abilities answer with none, false or an empty list, while previews and window
 * sharing fail with Unsupported. The size rounding and the screen-sharing error texts are shared
 * helpers.
 */
#include "core/capture/capture_backend.hpp"

#include <fmt/format.h>

#include "core/platform/process_table.hpp"

namespace zavo {

CaptureSize even_capture_size(std::int64_t width, std::int64_t height) {
  auto side = [](std::int64_t v) -> std::uint32_t {
    if (v < 3) return 2;
    // Clamping must precede the narrowing cast, which would turn 4294967296 into 0. The largest
    // result is 4294967294, as the low bit is cleared afterwards.
    if (v > 0xFFFFFFFF) v = 0xFFFFFFFF;
    return static_cast<std::uint32_t>(v) & ~std::uint32_t{1};
  };
  return {side(width), side(height)};
}

WindowSizeAnswer CaptureBackend::window_size(WindowHandle) const { return std::nullopt; }

// Calls the virtual displays(), so a backend that overrides only that gets matching preview
// displays.
Result<std::vector<Display>> CaptureBackend::preview_displays() const { return displays(); }

Result<PreviewFrame> CaptureBackend::preview(const Display&, std::uint32_t) const {
  return fail(CoreError::unsupported("Display previews are not available with this capture backend."));
}

bool CaptureBackend::uses_test_tones() const { return false; }

std::unique_ptr<DisplayWatch> CaptureBackend::watch_displays() const { return nullptr; }

std::optional<FoundWindow> CaptureBackend::find_window(const WindowQuery&) const { return std::nullopt; }

std::optional<FoundWindow> CaptureBackend::find_game_window(const TriggerSource&) const { return std::nullopt; }

std::optional<std::uint32_t> CaptureBackend::window_process(WindowHandle) const { return std::nullopt; }

std::optional<std::filesystem::path> CaptureBackend::process_image_path(std::uint32_t pid) const {
  return platform::process_exe_path(pid);
}

// An empty list is a success, distinct from a failed listing.
Result<std::vector<AudioApp>> CaptureBackend::audio_apps() const { return std::vector<AudioApp>{}; }

std::string share_failed_text(std::string_view why) {
  return fmt::format("The desktop's screen sharing failed ({}), so capture did not start.", why);
}

bool is_share_refusal(const CoreError& error) {
  // A refusal shares its kind with other device errors, so the text decides. A backend must return
  // kShareRefused unchanged for it to be recognised.
  return error.kind() == CoreError::Kind::Device && error.fmt() == kShareRefused;
}

bool CaptureBackend::shares_screens() const { return false; }
std::vector<std::string> CaptureBackend::remembered_screens() const { return {}; }

// Answers at once with every requested id, in request order, and calls none of the request's
// callbacks.
Result<std::vector<std::string>> CaptureBackend::share_screens(const ScreenShareRequest& request) const {
  std::vector<std::string> ids;
  for (const Display& d : request.displays) ids.push_back(d.id);
  return ids;
}

bool CaptureBackend::shares_windows() const { return false; }

Result<void> CaptureBackend::share_window(const ScreenShareRequest&) const {
  return fail(CoreError::unsupported("this desktop cannot share a window of a Wayland program"));
}

void CaptureBackend::end_screen_share() const {}

void CaptureBackend::interrupt_screen_share() const {}

}  // namespace zavo
