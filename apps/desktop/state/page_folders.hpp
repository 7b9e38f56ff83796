// The folders whose files the page may read through the asset server: the
// program's own folders (Vuvido's review media) and the library folder.
//
// Any thread; a refusal of the shell is a warn record under `zavo_lib`.
#pragma once

#include <filesystem>

#include "apps/desktop/state/app_state.hpp"

namespace zavo::app {

// Creates `folder` for this user alone (0700, best effort) and allows it with
// everything below it to the page, for the program's life.
void allow_asset_dir(App& app, const std::filesystem::path& folder);
// The same for the library folder, which takes the place of the library
// folder allowed before: a library folder chosen earlier leaves the scope.
void allow_library_dir(App& app, const std::filesystem::path& folder);

}  // namespace zavo::app
