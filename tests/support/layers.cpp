#include "tests/support/layers.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace zavo::test {

namespace fs = std::filesystem;

namespace {

bool is_source(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".cpp" || ext == ".hpp" || ext == ".inc";
}

// The layer of a folder ("a/b" below the root): the longest layer it starts with.
std::optional<std::size_t> layer_of(const std::string& folder, const std::vector<std::string>& layers) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string& layer = layers[i];
    const bool inside = folder == layer || folder.starts_with(layer + "/");
    if (inside && (!found || layer.size() > layers[*found].size())) found = i;
  }
  return found;
}

}  // namespace

std::vector<std::string> layer_list(std::string_view names) {
  std::istringstream in{std::string(names)};
  std::vector<std::string> layers;
  for (std::string name; in >> name;) layers.push_back(name);
  return layers;
}

std::vector<std::string> layer_faults(const fs::path& repo, const std::string& root,
                                      const std::vector<std::string>& layers) {
  const fs::path top = repo / root;
  std::vector<std::string> faults;
  std::set<std::string> unlayered;
  const std::regex include("^\\s*#\\s*include\\s*\"" + root + "/([^\"]+)/[^/\"]+\"");
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const fs::path rel = fs::relative(entry.path(), repo);
    const std::string folder = fs::relative(entry.path().parent_path(), top).generic_string();
    if (folder == ".") continue;  // the root: the top
    const std::optional<std::size_t> own = layer_of(folder, layers);
    if (!own) {
      unlayered.insert(root + "/" + folder.substr(0, folder.find('/')) + " has no layer");
      continue;
    }
    std::ifstream file(entry.path());
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target_folder = m[1];
      const std::optional<std::size_t> target = layer_of(target_folder, layers);
      if (target && *target <= *own) continue;
      const std::string target_name = target ? layers[*target] : target_folder.substr(0, target_folder.find('/'));
      faults.push_back(rel.generic_string() + ":" + std::to_string(number) + ": " + root + "/" + layers[*own] +
                       " includes " + root + "/" + target_name +
                       (target ? ", which is above it" : ", which has no layer"));
    }
  }
  faults.insert(faults.end(), unlayered.begin(), unlayered.end());
  std::sort(faults.begin(), faults.end());
  return faults;
}

}  // namespace zavo::test
