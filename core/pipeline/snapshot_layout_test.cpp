#include "core/pipeline/snapshot_layout.hpp"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(SnapshotLayout, WrittenTextsAreExact) {
  struct Case {
    Layout layout;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{{"A", "Left"}, {"B", "Right"}}, false, {{0, 0, 1920, 1080}, {1920, 0, 1280, 720}}},
       R"({"displays":[{"id":"A","name":"Left"},{"id":"B","name":"Right"}],"separate":false,"tiles":[[0,0,1920,1080],[1920,0,1280,720]]})"},
      {{{{"x11:DP-1", "Dell"}, {"x11:HDMI-1", "LG"}}, true, {}},
       R"({"displays":[{"id":"x11:DP-1","name":"Dell"},{"id":"x11:HDMI-1","name":"LG"}],"separate":true,"tiles":[]})"},
      {{}, R"({"displays":[],"separate":false,"tiles":[]})"},
      {{{{"q", "Say \"hi\" \\ o/\n\x01\t"}}, false, {}},
       R"({"displays":[{"id":"q","name":"Say \"hi\" \\ o/\n\u0001\t"}],"separate":false,"tiles":[]})"},
      {{{{"u", "Écran 😀"}}, false, {{4294967295u, 0, 1, 2}}},
       R"({"displays":[{"id":"u","name":"Écran 😀"}],"separate":false,"tiles":[[4294967295,0,1,2]]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_text(c.layout), c.text);
    auto back = read_layout(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.layout) << c.text;
  }
}

TEST(SnapshotLayout, TheReaderIsStrict) {
  const Layout two{{{"A", "Left"}, {"B", "Right"}}, false, {{0, 0, 10, 20}, {10, 0, 5, 6}}};
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;  // in the reader's message when refused
  };
  const std::vector<Case> cases = {
      {R"({"tiles":[[0,0,10,20],[10,0,5,6]],"separate":false,"displays":[{"name":"Left","id":"A"},{"id":"B","name":"Right"}]})", true, ""},
      {R"({"displays":[{"id":"A","name":"Left","extra":[1,{"x":2}]},{"id":"B","name":"Right"}],"extra":null,"separate":false,"tiles":[[0,0,10,20],[10,0,5,6]]})", true, ""},
      {R"([[["A","Left"],["B","Right"]],false,[[0,0,10,20],[10,0,5,6]]])", true, ""},
      {" \n" R"({"displays":[["A","Left"],{"id":"B","name":"Right"}],"separate":false,"tiles":[[0,0,10,20],[10,0,5,6]]})" "\n\t ", true, ""},
      {R"({"displays":[],"tiles":[]})", false, "missing field `separate`"},
      {R"({"displays":[],"separate":false,"separate":true,"tiles":[]})", false, "duplicate field `separate`"},
      {R"({"displays":[],"separate":false,"tiles":[[0,0,1,2,3]]})", false, ""},
      {R"({"displays":[],"separate":false,"tiles":[[0,0,1]]})", false, "invalid length"},
      {R"({"displays":[],"separate":false,"tiles":[[0,-1,1,2]]})", false, "expected u32"},
      {R"({"displays":[],"separate":false,"tiles":[[0,1.5,1,2]]})", false, "floating point"},
      {R"({"displays":[],"separate":false,"tiles":[[0,4294967296,1,2]]})", false, "expected u32"},
      {R"({"displays":[],"separate":false,"tiles":[]} x)", false, "trailing characters"},
      {R"({"displays":[],"separate":false,"tiles":[]}{})", false, "trailing characters"},
      {R"({"displays":[{"id":"A"}],"separate":false,"tiles":[]})", false, "missing field `name`"},
      {R"({"displays":[{"id":"A","name":7}],"separate":false,"tiles":[]})", false, "expected a string"},
      {R"({"displays":{},"separate":false,"tiles":[]})", false, "expected a sequence"},
      {R"({"displays":[3],"separate":false,"tiles":[]})", false, "struct CapturedDisplay"},
      {R"("layout")", false, "struct Layout"},
      {R"({"displays":[],"separate":"no","tiles":[]})", false, "expected a boolean"},
      {R"({"displays":[],"separate":false,"tiles":[])", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto read = read_layout(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (c.ok && read) {
      EXPECT_EQ(*read, two) << c.text;
    }
    if (!c.ok && !read && !c.error_part.empty()) {
      EXPECT_NE(read.error().text().find(c.error_part), std::string::npos) << c.text << ": " << read.error().text();
    }
  }
}

}  // namespace
}  // namespace zavo
