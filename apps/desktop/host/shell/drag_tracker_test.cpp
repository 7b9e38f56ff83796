#include "apps/desktop/host/shell/drag_tracker.hpp"

#include <gtest/gtest.h>

namespace zavo::shell {
namespace {

using nlohmann::json;

json ev(const char* type, std::vector<std::string> paths, int x, int y) {
  return json{{"type", type}, {"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
}

class DragTrackerTest : public ::testing::Test {
 protected:
  std::vector<json> sent;
  DragTracker drag{[this](json p) { sent.push_back(std::move(p)); }};
};

TEST_F(DragTrackerTest, ADropSendsEnterOverAndDropWithThePathsButNoLeave) {
  EXPECT_TRUE(drag.motion(10, 20));  // ask for the paths
  EXPECT_FALSE(drag.motion(11, 21)); // before the paths are known: nothing yet
  drag.paths({"/home/u/a.mp4", "/home/u/b c.mkv"});
  EXPECT_FALSE(drag.motion(12, 22));
  // The toolkit's leave right before the drop is not final.
  EXPECT_TRUE(drag.leave());
  drag.drop(30, 40);
  drag.leave_settled();
  drag.paths({"/home/u/a.mp4", "/home/u/b c.mkv"});
  EXPECT_EQ(sent, (std::vector<json>{
                      ev("enter", {"/home/u/a.mp4", "/home/u/b c.mkv"}, 11, 21),
                      ev("over", {}, 12, 22),
                      ev("drop", {"/home/u/a.mp4", "/home/u/b c.mkv"}, 30, 40),
                  }));
  EXPECT_FALSE(drag.active());
}

TEST_F(DragTrackerTest, ADragThatGoesAwaySendsLeaveOnceAndANewDragStartsAgain) {
  drag.motion(1, 1);
  drag.paths({"/a"});
  EXPECT_TRUE(drag.leave());
  EXPECT_FALSE(drag.leave());
  drag.leave_settled();
  drag.leave_settled();
  EXPECT_EQ(sent, (std::vector<json>{ev("enter", {"/a"}, 1, 1), ev("leave", {}, 1, 1)}));

  sent.clear();
  EXPECT_TRUE(drag.motion(5, 5));
  // A leave and a return before the leave settles is one continuing drag.
  EXPECT_TRUE(drag.leave());
  EXPECT_FALSE(drag.motion(6, 6));
  drag.leave_settled();
  drag.paths({"/b"});
  EXPECT_EQ(sent, (std::vector<json>{ev("enter", {"/b"}, 6, 6)}));
}

TEST_F(DragTrackerTest, ADropWithoutAnyMotionStillReportsItsPaths) {
  drag.drop(7, 8);
  drag.paths({"/x"});
  EXPECT_EQ(sent, (std::vector<json>{ev("drop", {"/x"}, 7, 8)}));
}

// A name in Latin-1 cannot go to the page as JSON text: the drop brings the
// others and says why that one stays out; the enter shows only the others.
TEST_F(DragTrackerTest, ADroppedNameThatIsNotUtf8IsRefusedAndTheOthersGoToThePage) {
  const std::vector<std::string> dropped = {"/home/u/a.mp4", "/home/u/Caf\xE9.mp4", "/home/u/Vid\xE9os/b.mkv",
                                            "/home/u/Café.webm"};
  drag.motion(1, 2);
  drag.paths(dropped);
  drag.drop(3, 4);
  drag.paths(dropped);
  json drop = ev("drop", {"/home/u/a.mp4", "/home/u/Café.webm"}, 3, 4);
  drop["refused"] = {
      "The name of Caf\uFFFD.mp4 is not valid UTF-8, so Zavo cannot import it. Rename the file and try again.",
      "The name of /home/u/Vid\uFFFDos/b.mkv is not valid UTF-8, so Zavo cannot import it. Rename the file and "
      "try again."};
  EXPECT_EQ(sent, (std::vector<json>{ev("enter", {"/home/u/a.mp4", "/home/u/Café.webm"}, 1, 2), drop}));
  for (const json& payload : sent) EXPECT_NO_THROW((void)payload.dump()) << "the page gets UTF-8 only";
}

}  // namespace
}  // namespace zavo::shell
