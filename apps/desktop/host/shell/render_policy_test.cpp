/*
 * Runs `gpu_rendering_available` over a table of cases, each with a temporary folder in the role
 * of the DRM device folder. Empty regular files serve as nodes, because the function looks only at
 * their names and at read and write access.
 */
#include "apps/desktop/host/shell/render_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zavo::shell {
namespace {

namespace fs = std::filesystem;

TEST(RenderPolicy, TheGpuDrawsOnlyWithARenderNodeAndNoSoftwareRequest) {
  const struct {
    const char* name;
    std::vector<std::string> nodes;  // files in the DRM folder; none: no folder at all
    std::optional<std::string> always_software;
    bool gpu;
  } cases[] = {
      {"no DRM folder (Xvfb in a container)", {}, std::nullopt, false},
      {"a card without a render node", {"card0"}, std::nullopt, false},
      {"a render node", {"card0", "renderD128"}, std::nullopt, true},
      {"a render node, software asked for", {"renderD128"}, "1", false},
      {"a render node, software asked for in words", {"renderD128"}, "True", false},
      {"a render node, software asked for with yes", {"renderD128"}, "yes", false},
      {"a render node, software turned off", {"renderD128"}, "0", true},
      {"a render node, an empty request", {"renderD128"}, "", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path dri = dir / "dri";
    if (!c.nodes.empty()) {
      fs::create_directories(dri);
      for (const auto& node : c.nodes) test::write_file(dri / node, "");
    }
    // Converting by hand keeps an unset variable (none) apart from an empty one (a present, empty
    // view); neither asks for software.
    const std::optional<std::string_view> value =
        c.always_software ? std::optional<std::string_view>(*c.always_software) : std::nullopt;
    // Without nodes the path names a folder that was not created, so opening it sets the error
    // code, the loop runs no rounds and the answer is false.
    EXPECT_EQ(gpu_rendering_available(c.nodes.empty() ? dir / "none" : dri, value), c.gpu) << c.name;
  }
}

}  // namespace
}  // namespace zavo::shell
