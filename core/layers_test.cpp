// The layers of core: every include of "core/<folder>/..." names the file's
// own folder or one below it in ZAVO_CORE_LAYERS (core/CMakeLists.txt).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/layers.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using test::layer_faults;

TEST(CoreLayers, NoFileIncludesAFolderAboveItsOwn) {
  const std::vector<std::string> layers = test::layer_list(ZAVO_CORE_LAYERS);
  ASSERT_FALSE(layers.empty());
  const std::vector<std::string> faults = layer_faults(ZAVO_SOURCE_DIR, "core", layers);
  // Joins the faults one per line, so a failure prints them together.
  std::string text;
  for (const auto& fault : faults) text += fault + "\n";
  EXPECT_TRUE(faults.empty()) << text;
}

// Builds a small source tree and compares the exact fault list, so wording and order count too.
TEST(CoreLayers, TheCheckNamesTheFileTheLineAndBothFolders) {
  test::TempDir repo;
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((repo.path() / rel).parent_path());
    std::ofstream(repo.path() / rel) << text;
  };
  write("core/base/a.hpp", "#pragma once\n");
  write("core/engine/e.hpp", "#include \"core/base/a.hpp\"\n");
  // The upward include stands on the third line, hence the 3 expected below; including its own
  // folder gives no fault.
  write("core/base/b.cpp", "#include <vector>\n#include \"core/base/a.hpp\"\n#include \"core/engine/e.hpp\"\n");
  // Spaces around the # must not hide an include, and the nested folder still counts as core/base.
  write("core/base/x/c.cpp", "  #  include \"core/extra/d.hpp\"\n");
  write("core/extra/d.hpp", "#pragma once\n");
  // A file directly in core belongs to no layer folder, and its include gives no fault.
  write("core/top.cpp", "#include \"core/engine/e.hpp\"\n");
  EXPECT_EQ(layer_faults(repo.path(), "core", {"base", "engine"}),
            (std::vector<std::string>{"core/base/b.cpp:3: core/base includes core/engine, which is above it",
                                      "core/base/x/c.cpp:1: core/base includes core/extra, which has no layer",
                                      "core/extra has no layer"}));
}

}  // namespace
}  // namespace zavo
