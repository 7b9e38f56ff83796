// The layer check of a source tree: a tree read bottom-up in layers, where a
// file includes headers of its own layer and of the layers before it, never
// of one after it, and names no class of a layer after it by a declaration of
// its own (`class X;` in a namespace) either.
//
// A layer is a folder below the tree's root ("base", "host/gtk"); a file, and
// an included header, belongs to the longest layer its folder starts with.
// Files directly in the root are its top and are not checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::test {

// The layer names of a space-separated list (a build definition).
std::vector<std::string> layer_list(std::string_view names);

// One line per include of "{root}/..." that reaches a layer after the
// including file's ("{file}:{line}: {root}/{own} includes {root}/{target},
// which is above it"), per include of a folder that has no layer (", which
// has no layer"), per class or struct declared at namespace scope whose every
// definition in the tree lies in a layer after the declaring file's
// ("{file}:{line}: {root}/{own} declares {namespace}::{name}, which
// {root}/{layer} defines above it"), and per folder holding sources that has
// no layer ("{root}/{folder} has no layer"); sorted. `root` is relative to
// `repo`; comments and literals are not read.
std::vector<std::string> layer_faults(const std::filesystem::path& repo, const std::string& root,
                                      const std::vector<std::string>& layers);

}  // namespace zavo::test
