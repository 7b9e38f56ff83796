// Content types by file extension, for the program's own servers (the page
// files and the asset server). A fixed table; thread-safe.
#pragma once

#include <string_view>

namespace zavo::platform {

// The content type for the extension of `path` (compared without regard to
// letter case); "application/octet-stream" when the extension is unknown.
// Text types carry "; charset=utf-8".
std::string_view content_type_for_path(std::string_view path);

}  // namespace zavo::platform
