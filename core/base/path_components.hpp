// Paths compared for sameness component by component, on "/" alone ("\" is
// an ordinary character): repeated and trailing separators and inner "."
// components do not count; letter case does. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// The components of a path as compared for sameness: whether it has a root,
// then the names, without empty and inner "." components.
struct PathComponents {
  bool rooted = false;
  std::vector<std::string_view> names;
  bool operator==(const PathComponents&) const = default;
};

// The components of `text`; the views point into it.
PathComponents components_of(const std::string& text);

// Whether two paths name the same file component by component: repeated and
// trailing separators and inner "." components do not count; letter case does.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zavo
