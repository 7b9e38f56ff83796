// FfmpegCapture: the capture backend of FFmpeg's Windows sources, kept here
// as pure argument building. Per display or area it chooses desktop
// duplication (the `ddagrab` source filter, GPU frames) when the display is an
// output of the first graphics adapter, and GDI (`gdigrab`) otherwise, with
// GDI as the fallback of a duplication input and a notice that says why GDI
// was chosen.
//
// The object holds two flags fixed at construction and a source of the first
// adapter's outputs that it asks anew on every call (nothing is cached); this
// system has no DXGI, so the default source answers "no adapter". Every
// operation may run on any thread at the same time. No input builder fails:
// a display that duplication cannot see gets the GDI input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/capture_backend.hpp"

namespace zavo {

// True when the switch ZAVO_FORCE_CAPTURE (trimmed) is "gdigrab" in any
// ASCII letter case. Read anew at each call.
bool gdi_forced();
// The same rule on a switch value already read (none: unset or blank).
bool gdi_forced_by(const std::optional<std::string>& switch_value);

// An output's rectangle on the desktop as desktop duplication describes it.
struct DxgiRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The outputs of the first graphics adapter, in order; an entry is none when
// its description could not be read. None as a whole when the factory or
// the adapter could not be had.
using DxgiOutputs = std::optional<std::vector<std::optional<DxgiRect>>>;
using DxgiOutputSource = std::function<DxgiOutputs()>;

// The index under which desktop duplication sees `display`: the first
// readable output whose rectangle is the display's. None when `ddagrab` is
// false, GDI is forced, there is no adapter or no output matches.
std::optional<std::uint32_t> dxgi_output_index(bool ddagrab, bool gdi_forced, const Display& display,
                                               const DxgiOutputs& outputs);

class FfmpegCapture final : public CaptureBackend {
 public:
  // `ddagrab`: the located FFmpeg offers the ddagrab source. `gdi_forced`:
  // the value of gdi_forced() when the caller builds the object.
  FfmpegCapture(bool ddagrab, bool gdi_forced, DxgiOutputSource outputs = {});

  // Flags from FFmpeg's list of input devices and filters ("ddagrab"
  // compared exactly) and the environment now.
  static std::shared_ptr<FfmpegCapture> from_inputs(std::span<const std::string> inputs,
                                                    DxgiOutputSource outputs = {});

  bool ddagrab() const { return ddagrab_; }
  bool gdi_forced() const { return gdi_forced_; }

  // Windows' display enumeration does not exist on this system: Unsupported.
  Result<std::vector<Display>> displays() const override;
  Result<VideoInput> display_input(const Display& display, std::uint32_t fps) const override;
  std::optional<VideoInput> display_fallback_input(const Display& display, std::uint32_t fps) const override;
  std::optional<std::string> gdi_reason(const Display& display) const override;
  Result<VideoInput> area_input(const AreaTarget& area, std::uint32_t fps) const override;
  std::optional<VideoInput> area_fallback_input(const AreaTarget& area, std::uint32_t fps) const override;
  // "ddagrab" when duplication is offered and GDI not forced, else
  // "gdigrab"; it looks at no display.
  std::string name() const override;

 private:
  std::optional<std::uint32_t> output_index(const Display& display) const;

  bool ddagrab_;
  bool gdi_forced_;
  DxgiOutputSource outputs_;
};

// The 14 arguments of a GDI input of a desktop rectangle:
// -f gdigrab -framerate F -draw_mouse 1 -offset_x X -offset_y Y -video_size WxH -i desktop
VideoInput gdigrab_input(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                         std::uint32_t fps);

}  // namespace zavo
