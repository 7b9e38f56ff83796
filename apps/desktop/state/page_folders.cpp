/*
 * Creates a folder and then asks the shell to let the page read it. A refusal ends as a warning,
 * so callers get no result to check.
 */
#include "apps/desktop/state/page_folders.hpp"

#include <system_error>

#include "core/base/log.hpp"
#include "core/base/private_folder.hpp"

namespace zavo::app {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLib = "zavo_lib";
}

void allow_asset_dir(App& app, const fs::path& folder) {
  (void)make_private_folder(folder);
  if (auto allowed = app.shell.allow_asset_dir(folder); !allowed)
    log::warn(kLib, "could not allow {} in the asset scope: {}", folder.string(), allowed.error().fmt());
}

void allow_library_dir(App& app, const fs::path& folder) {
  // Taking an error_code keeps a failed creation from throwing; the shell is asked either way.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (auto allowed = app.shell.allow_library_dir(folder); !allowed)
    log::warn(kLib, "could not allow {} in the asset scope: {}", folder.string(), allowed.error().fmt());
}

}  // namespace zavo::app
