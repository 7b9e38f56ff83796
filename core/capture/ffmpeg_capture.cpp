/*
 * Builds the FFmpeg input arguments that capture a Windows display or a part of one. `ddagrab` is
 * used when the display matches an entry in the DXGI output list, `gdigrab` otherwise.
 * `output_index` makes that decision for the inputs, the fallbacks and the GDI reason alike, so
 * they agree as long as the output list stays the same. The list is asked for again on each
 * decision and not kept.
 */
#include "core/capture/ffmpeg_capture.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/platform/system.hpp"

namespace zavo {

namespace {

constexpr std::string_view kGdiNote =
    "GDI capture uses more CPU and may show a black window for some games and protected video";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `ddagrab` is a filter source, hence the lavfi format, and it delivers frames in GPU memory.
VideoInput ddagrab_input(std::string filter) {
  return VideoInput{.args = {"-f", "lavfi", "-i", std::move(filter)}, .gpu_frames = true};
}

}  // namespace

bool gdi_forced_by(const std::optional<std::string>& switch_value) {
  constexpr std::string_view kWanted = "gdigrab";
  // The sizes must match first, because `std::equal` reads as many characters of `kWanted` as the
  // switch has. "GDIGrab" matches, " gdigrab" does not.
  if (!switch_value || switch_value->size() != kWanted.size()) return false;
  return std::equal(switch_value->begin(), switch_value->end(), kWanted.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

bool gdi_forced() { return gdi_forced_by(platform::env_switch("ZAVO_FORCE_CAPTURE")); }

// The result is the position in `outputs`, which becomes `output_idx`. An entry without a
// description is skipped but still counted: if only the second entry is filled and matches, the
// index is 1.
std::optional<std::uint32_t> dxgi_output_index(bool ddagrab, bool gdi_forced, const Display& display,
                                               const DxgiOutputs& outputs) {
  if (!ddagrab || gdi_forced || !outputs) return std::nullopt;
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const auto& desc = (*outputs)[i];
    if (!desc) continue;
    // Widened first, as the difference of two 32-bit edges may not fit 32 bits.
    const std::int64_t width = std::int64_t{desc->right} - desc->left;
    const std::int64_t height = std::int64_t{desc->bottom} - desc->top;
    // Position and size must all be equal; a near match counts as none and leads to GDI.
    if (desc->left == display.x && desc->top == display.y && width == display.width && height == display.height) {
      return static_cast<std::uint32_t>(i);
    }
  }
  return std::nullopt;
}

// `x` and `y` are desktop coordinates and may be negative. The options must stand before `-i`,
// since FFmpeg applies them to the input that follows.
VideoInput gdigrab_input(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps) {
  return VideoInput{
      .args = {"-f", "gdigrab", "-framerate", fmt::format("{}", fps), "-draw_mouse", "1", "-offset_x",
               fmt::format("{}", x), "-offset_y", fmt::format("{}", y), "-video_size",
               fmt::format("{}x{}", width, height), "-i", "desktop"},
      .gpu_frames = false,
  };
}

FfmpegCapture::FfmpegCapture(bool ddagrab, bool gdi_forced, DxgiOutputSource outputs)
    : ddagrab_(ddagrab), gdi_forced_(gdi_forced), outputs_(std::move(outputs)) {}

std::shared_ptr<FfmpegCapture> FfmpegCapture::from_inputs(std::span<const std::string> inputs,
                                                          DxgiOutputSource outputs) {
  const bool ddagrab = std::find(inputs.begin(), inputs.end(), "ddagrab") != inputs.end();
  // The environment switch is read once here, so changing it later does not affect this object.
  return std::make_shared<FfmpegCapture>(ddagrab, zavo::gdi_forced(), std::move(outputs));
}

std::optional<std::uint32_t> FfmpegCapture::output_index(const Display& display) const {
  // Checked here as well so that the output source is not called when its answer could not matter.
  if (!ddagrab_ || gdi_forced_ || !outputs_) return std::nullopt;
  return dxgi_output_index(ddagrab_, gdi_forced_, display, outputs_());
}

Result<std::vector<Display>> FfmpegCapture::displays() const {
  return fail(CoreError::unsupported("Windows display enumeration is not available on this system."));
}

Result<VideoInput> FfmpegCapture::display_input(const Display& display, std::uint32_t fps) const {
  if (auto index = output_index(display)) {
    return ddagrab_input(
        fmt::format("ddagrab=output_idx={}:framerate={}:draw_mouse=1:output_fmt=bgra", *index, fps));
  }
  return gdigrab_input(display.x, display.y, display.width, display.height, fps);
}

// A fallback exists only where the main input is `ddagrab`; otherwise the main input already is
// this `gdigrab` one.
std::optional<VideoInput> FfmpegCapture::display_fallback_input(const Display& display, std::uint32_t fps) const {
  if (!output_index(display)) return std::nullopt;
  return gdigrab_input(display.x, display.y, display.width, display.height, fps);
}

std::optional<std::string> FfmpegCapture::gdi_reason(const Display& display) const {
  if (output_index(display)) return std::nullopt;
  std::string reason;
  // The forced switch is named first, even if this FFmpeg lacks `ddagrab` too.
  if (gdi_forced_) {
    reason = "GDI capture was forced (ZAVO_FORCE_CAPTURE)";
  } else if (ddagrab_) {
    reason = fmt::format(
        "\"{}\" is not driven by the main graphics adapter (hybrid-GPU laptop, remote desktop or a virtual "
        "display), so desktop duplication cannot see it",
        display.name);
  } else {
    reason = "this FFmpeg has no desktop duplication (ddagrab)";
  }
  return fmt::format("Capturing with GDI: {}. {}.", reason, kGdiNote);
}

Result<VideoInput> FfmpegCapture::area_input(const AreaTarget& area, std::uint32_t fps) const {
  if (auto index = output_index(area.display)) {
    // `ddagrab` counts from the display's own corner, `gdigrab` from the desktop's origin. For a
    // display at x = 1920 and an area at x = 2020, the offset is 100 here and 2020 in the GDI
    // input below.
    const std::int64_t offset_x = std::int64_t{area.x} - area.display.x;
    const std::int64_t offset_y = std::int64_t{area.y} - area.display.y;
    return ddagrab_input(fmt::format(
        "ddagrab=output_idx={}:framerate={}:draw_mouse=1:output_fmt=bgra:offset_x={}:offset_y={}:video_size={}x{}",
        *index, fps, offset_x, offset_y, area.width, area.height));
  }
  return gdigrab_input(area.x, area.y, area.width, area.height, fps);
}

std::optional<VideoInput> FfmpegCapture::area_fallback_input(const AreaTarget& area, std::uint32_t fps) const {
  if (!output_index(area.display)) return std::nullopt;
  return gdigrab_input(area.x, area.y, area.width, area.height, fps);
}

// Depends on the two flags alone, so a single display may still go through `gdigrab` while this
// says "ddagrab".
std::string FfmpegCapture::name() const { return ddagrab_ && !gdi_forced_ ? "ddagrab" : "gdigrab"; }

}  // namespace zavo
