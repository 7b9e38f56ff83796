// The program's own icon, "io.zavo.app": an SVG compiled into the program
// (apps/desktop/icons/io.zavo.app.svg), so that a build tree and an installed
// program find it alike.
//
// `install_app_icon` writes it into an icon folder of the program's (as the
// icon theme layout "hicolor/scalable/apps/io.zavo.app.svg" and, for hosts
// that look only at the folder itself, "io.zavo.app.svg"), rewriting a file
// that differs. The window, the tray icon and the notifications then use it.
// Any thread; a failure leaves the program without its icon.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace zavo::shell {

inline constexpr std::string_view kAppIconName = "io.zavo.app";

// The SVG's bytes.
std::string_view app_icon_svg();

struct AppIcon {
  std::filesystem::path folder;  // an icon theme folder (AppIndicator's icon theme path)
  std::filesystem::path file;    // the SVG itself
};
Result<AppIcon> install_app_icon(const std::filesystem::path& folder);

}  // namespace zavo::shell
