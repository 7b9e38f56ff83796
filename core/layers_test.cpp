// The layers of core: every include of "core/<folder>/..." names the file's
// own folder or one below it in ZAVO_CORE_LAYERS (core/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> layer_order() {
  std::istringstream in(ZAVO_CORE_LAYERS);
  std::vector<std::string> layers;
  for (std::string name; in >> name;) layers.push_back(name);
  return layers;
}

// One line per include that reaches above its file's folder, and per folder
// of core that has no layer.
std::vector<std::string> layer_faults(const fs::path& repo, const std::vector<std::string>& layers) {
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < layers.size(); ++i) rank[layers[i]] = i;
  const fs::path core = repo / "core";
  std::vector<std::string> faults;
  for (const auto& entry : fs::directory_iterator(core))
    if (entry.is_directory() && !rank.contains(entry.path().filename().string()))
      faults.push_back("core/" + entry.path().filename().string() + " has no layer");
  static const std::regex include(R"(^\s*#\s*include\s*"core/([^/"]+)/)");
  for (const auto& entry : fs::recursive_directory_iterator(core)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    const fs::path rel = fs::relative(entry.path(), repo);
    auto part = rel.begin();
    if (std::distance(rel.begin(), rel.end()) < 3) continue;  // core/ itself: the top
    const std::string own = (++part)->string();
    if (!rank.contains(own)) continue;
    std::ifstream file(entry.path());
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1];
      if (rank.contains(target) && rank[target] <= rank[own]) continue;
      faults.push_back(rel.string() + ":" + std::to_string(number) + ": core/" + own + " includes core/" + target +
                       (rank.contains(target) ? ", which is above it" : ", which has no layer"));
    }
  }
  std::sort(faults.begin(), faults.end());
  return faults;
}

TEST(CoreLayers, NoFileIncludesAFolderAboveItsOwn) {
  const std::vector<std::string> layers = layer_order();
  ASSERT_FALSE(layers.empty());
  const std::vector<std::string> faults = layer_faults(ZAVO_SOURCE_DIR, layers);
  std::string text;
  for (const auto& fault : faults) text += fault + "\n";
  EXPECT_TRUE(faults.empty()) << text;
}

TEST(CoreLayers, TheCheckNamesTheFileTheLineAndBothFolders) {
  test::TempDir repo;
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((repo.path() / rel).parent_path());
    std::ofstream(repo.path() / rel) << text;
  };
  write("core/base/a.hpp", "#pragma once\n");
  write("core/engine/e.hpp", "#include \"core/base/a.hpp\"\n");
  write("core/base/b.cpp", "#include <vector>\n#include \"core/base/a.hpp\"\n#include \"core/engine/e.hpp\"\n");
  write("core/base/x/c.cpp", "  #  include \"core/extra/d.hpp\"\n");
  write("core/extra/d.hpp", "#pragma once\n");
  write("core/top.cpp", "#include \"core/engine/e.hpp\"\n");
  EXPECT_EQ(layer_faults(repo.path(), {"base", "engine"}),
            (std::vector<std::string>{"core/base/b.cpp:3: core/base includes core/engine, which is above it",
                                      "core/base/x/c.cpp:1: core/base includes core/extra, which has no layer",
                                      "core/extra has no layer"}));
}

}  // namespace
}  // namespace zavo
