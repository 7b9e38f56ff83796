// The display preview as the page asks for it: a display chosen by id among
// the backend's displays (its preview_displays), pictured by the backend and encoded as a JPEG data
// URL. Any thread; keeps nothing (the backend may keep its screens).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/capture/capture_backend.hpp"
#include "core/capture/preview_image.hpp"

namespace zavo {

// `display_id` when given (an empty text too), else `settings_first()` (the
// first display the settings choose; none there: the primary), chosen with
// `choose_display`, pictured at most max(max_width, 16) wide. Every failure
// is Invalid: the backend's own texts ("Could not enumerate displays: {}",
// "No display was found to capture.", the preview's) or the encoder's.
Result<PreviewImage> display_preview(const CaptureBackend& backend, const std::optional<std::string>& display_id,
                                     const std::function<std::optional<std::string>()>& settings_first,
                                     std::uint32_t max_width);

}  // namespace zavo
