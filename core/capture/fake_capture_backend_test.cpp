// The scripting of the test backend that engine tests rely on.
#include "tests/support/fake_capture_backend.hpp"

#include <gtest/gtest.h>

namespace zavo::test {
namespace {

// Display "a" is scripted to fail and "b" to have a fallback and a GDI reason, so each answer
// shows that scripts are kept per display id.
TEST(FakeCaptureBackend, ScriptedAnswersPerDisplayAndARecordOfCalls) {
  FakeCaptureBackend backend;
  const Display a{.id = "a", .name = "A", .width = 640, .height = 480, .primary = true};
  const Display b{.id = "b", .name = "B", .width = 800, .height = 600, .x = 640};
  backend.set_displays({a, b});
  const VideoInput slow{{"-f", "lavfi", "-i", "color=c=red:size=800x600"}, false};
  backend.set_display_fallback("b", slow);
  backend.set_gdi_reason("b", "slow route");
  backend.set_display_input("a", fail(CoreError::device("gone")));

  EXPECT_EQ(backend.displays().value(), (std::vector<Display>{a, b}));
  EXPECT_EQ(backend.display_input(a, 60).error(), CoreError::device("gone"));
  // Nothing was scripted for the main input of "b", so it gets the generated picture at the
  // display's own size.
  EXPECT_EQ(backend.display_input(b, 60).value(), lavfi_input(800, 600, 60));
  EXPECT_EQ(backend.display_fallback_input(a, 60), std::nullopt);
  EXPECT_EQ(backend.display_fallback_input(b, 60), slow);
  EXPECT_EQ(backend.gdi_reason(b), "slow route");
  EXPECT_TRUE(backend.uses_test_tones());

  // Takes effect even though a list was set earlier.
  backend.fail_displays(CoreError::invalid("Could not enumerate displays: test"));
  EXPECT_FALSE(backend.displays().has_value());

  // Calls are recorded in order with display id and frame rate, the failed listing included. The
  // scripting methods and `uses_test_tones` leave no entry.
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{"displays", "display_input a 60", "display_input b 60",
                                                        "display_fallback_input a 60", "display_fallback_input b 60",
                                                        "gdi_reason b", "displays"}));
}

// `-re` makes FFmpeg read the input at its own frame rate, as a live capture would deliver it;
// passing false drops it, so frames come as fast as they can be made.
TEST(FakeCaptureBackend, LavfiInputIsRealTimeUnlessAskedOtherwise) {
  EXPECT_EQ(lavfi_input(1280, 720, 30).args,
            (std::vector<std::string>{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"}));
  EXPECT_EQ(lavfi_input(64, 64, 5, false).args,
            (std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=5"}));
}

}  // namespace
}  // namespace zavo::test
