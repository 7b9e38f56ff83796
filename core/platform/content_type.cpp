/*
 * Finds a content type by taking the last path component, cutting it after its last dot,
 * lower-casing the rest and searching a fixed table. No dot or no match gives the general binary
 * type.
 */
#include "core/platform/content_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "core/base/ascii.hpp"

namespace zavo::platform {

namespace {

// Keys are lower case and without the dot, as the lookup compares them. The count must match the
// rows: a larger one would leave empty pairs at the end, and a name ending in a dot would match
// those.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"ts", "video/mp2t"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
}};

}  // namespace

std::string_view content_type_for_path(std::string_view path) {
  // Cutting off the folders first keeps a dot in "dir.d/noext" from being read as an extension.
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace zavo::platform
