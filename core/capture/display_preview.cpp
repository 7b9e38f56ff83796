/*
 * Resolves the wanted id, lists the displays, chooses one, has the backend picture it and encodes
 * the result, returning at the first step that fails. `settings_first` is called only when no id
 * was given.
 */
#include "core/capture/display_preview.hpp"

namespace zavo {

Result<PreviewImage> display_preview(const CaptureBackend& backend, const std::optional<std::string>& display_id,
                                     const std::function<std::optional<std::string>()>& settings_first,
                                     std::uint32_t max_width) {
  const std::optional<std::string> wanted = display_id ? display_id : settings_first();
  auto displays = backend.preview_displays();
  if (!displays) return fail(displays.error());
  auto display = choose_display(std::move(*displays), wanted);
  if (!display) return fail(display.error());
  auto frame = backend.preview(*display, max_width);
  if (!frame) {
    // Callers are promised Invalid, so Unsupported is rewrapped with its text unchanged.
    if (frame.error().kind() == CoreError::Kind::Unsupported) return fail(CoreError::invalid(frame.error().text()));
    return fail(frame.error());
  }
  return encode_preview(*frame);
}

}  // namespace zavo
