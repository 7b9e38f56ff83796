// Whether the web view may paint the page with the GPU, from what the machine
// offers: OpenGL runs on a GPU only through a DRM render node
// ("/dev/dri/renderD…") that this user can open, unless Mesa is told to
// render in software (LIBGL_ALWAYS_SOFTWARE). Without either, Mesa's software
// rasteriser (swrast, llvmpipe) does the GL work: on it the web engine's GPU
// painting threads can crash the page's web process (seen inside
// swrast_dri.so under Xvfb), and painting on the CPU costs no more there, so
// the program has the page painted on the CPU (`kCpuPaintingVariable`).
//
// Pure apart from looking at the folder; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zavo::shell {

// The web engine's own switch for painting the page's tiles on the CPU; its
// compositing is left as it is. Set in the program's environment before the
// web processes start, which inherit it.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// `dri`: the DRM device folder ("/dev/dri"); `always_software`: the value of
// LIBGL_ALWAYS_SOFTWARE, none when it is not set. False when GL can only run
// in software.
bool gpu_rendering_available(const std::filesystem::path& dri, std::optional<std::string_view> always_software);

}  // namespace zavo::shell
