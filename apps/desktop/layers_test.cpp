// The layers of the desktop program: every include of "apps/desktop/..."
// names a header of the file's own layer or of one before it in
// ZAVO_DESKTOP_LAYERS (apps/desktop/CMakeLists.txt), and no file declares a
// class of a layer after its own to hold or name it without the include.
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

// A lower layer that declares a class of an upper one knows that layer as
// surely as by an include: each such declaration is named with its line. A
// class of a layer below, a name no layer defines, and comments and strings
// are passed over.
TEST(DesktopLayers, ADeclarationOfAClassOfALayerAboveIsNamed) {
  test::TempDir repo;
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((repo.path() / rel).parent_path());
    std::ofstream(repo.path() / rel) << text;
  };
  write("apps/desktop/host/shell/shell.hpp", "namespace zavo::shell {\nclass Shell {\n public:\n  virtual ~Shell();\n};\n}\n");
  write("apps/desktop/work/actions/verbs.hpp",
        "namespace zavo::desktop {\nstruct EngineVerbs final : Base {\n  int n{0};\n};\n}  // namespace zavo::desktop\n");
  write("apps/desktop/work/events/event_pump.hpp", "namespace zavo {\nnamespace events {\nclass EventPump {};\n}\n}\n");
  write("apps/desktop/state/app_state.hpp",
        "#pragma once\n"
        "// class EventPump; (a comment is not read)\n"
        "namespace zavo::shell {\n"
        "class Shell;\n"
        "}\n"
        "namespace zavo::events {\n"
        "class EventPump;\n"
        "}\n"
        "namespace zavo::desktop {\n"
        "struct EngineVerbs;\n"
        "class Shell;\n"
        "enum class Mode;\n"
        "}\n"
        "namespace zavo::app {\n"
        "struct App {\n"
        "  const char* text = \"class EventPump;\";\n"
        "};\n"
        "}\n");
  EXPECT_EQ(layer_faults(repo.path(), "apps/desktop", {"host/shell", "state", "work/actions", "work/events"}),
            (std::vector<std::string>{
                "apps/desktop/state/app_state.hpp:10: apps/desktop/state declares zavo::desktop::EngineVerbs, which "
                "apps/desktop/work/actions defines above it",
                "apps/desktop/state/app_state.hpp:7: apps/desktop/state declares zavo::events::EventPump, which "
                "apps/desktop/work/events defines above it"}));
}

}  // namespace
}  // namespace zavo
