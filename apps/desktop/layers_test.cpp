// The layers of the desktop program: every include of "apps/desktop/..."
// names a header of the file's own layer or of one before it in
// ZAVO_DESKTOP_LAYERS (apps/desktop/CMakeLists.txt).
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

TEST(DesktopLayers, NoFileIncludesALayerAboveItsOwn) {
  const std::vector<std::string> layers = test::layer_list(ZAVO_DESKTOP_LAYERS);
  ASSERT_FALSE(layers.empty());
  const std::vector<std::string> faults = layer_faults(ZAVO_SOURCE_DIR, "apps/desktop", layers);
  std::string text;
  for (const auto& fault : faults) text += fault + "\n";
  EXPECT_TRUE(faults.empty()) << text;
}

// A layer inside another (host/gtk in host) is a layer of its own: the outer
// one may not reach into it, and its folders belong to it.
TEST(DesktopLayers, AnIncludeReachingUpIsNamedAlsoBetweenNestedLayers) {
  test::TempDir repo;
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((repo.path() / rel).parent_path());
    std::ofstream(repo.path() / rel) << text;
  };
  write("apps/desktop/host/shell.hpp", "#pragma once\n");
  write("apps/desktop/host/gtk/gtk_shell.hpp", "#include \"apps/desktop/host/shell.hpp\"\n");
  write("apps/desktop/host/bridge.cpp", "#include \"apps/desktop/host/gtk/gtk_shell.hpp\"\n");
  write("apps/desktop/state/app_state.hpp", "#include \"apps/desktop/host/gtk/gtk_shell.hpp\"\n");
  write("apps/desktop/host/gtk/x/window.cpp", "#include \"apps/desktop/state/app_state.hpp\"\n");
  write("apps/desktop/main.cpp", "#include \"apps/desktop/state/app_state.hpp\"\n");
  EXPECT_EQ(layer_faults(repo.path(), "apps/desktop", {"host", "host/gtk", "state"}),
            (std::vector<std::string>{
                "apps/desktop/host/bridge.cpp:1: apps/desktop/host includes apps/desktop/host/gtk, which is above it",
                "apps/desktop/host/gtk/x/window.cpp:1: apps/desktop/host/gtk includes apps/desktop/state, which is "
                "above it"}));
}

}  // namespace
}  // namespace zavo
