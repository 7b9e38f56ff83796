// Display previews against the Xvfb display of the tests ($DISPLAY), its root
// window painted in known colours.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x11_preview.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "tests/support/manual_clock.hpp"

#include <X11/Xlib.h>

namespace zavo::x11 {
namespace {

using namespace std::chrono_literals;

// Channels are int, so an expected value can be compared with a pixel by signed difference.
struct Rgb {
  int r, g, b;
};

// Whether every pixel of the frame is within 2 of `colour`.
::testing::AssertionResult all_of_colour(const PreviewFrame& frame, Rgb colour) {
  // The size is checked first because the loop reads three bytes per step; an exact multiple of 3
  // keeps i + 1 and i + 2 inside the buffer. The width is widened before the product, so it cannot
  // wrap at 32 bits.
  if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 3)
    return ::testing::AssertionFailure() << "the frame has " << frame.pixels.size() << " bytes";
  for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
    const int r = frame.pixels[i];
    const int g = frame.pixels[i + 1];
    const int b = frame.pixels[i + 2];
    if (std::abs(r - colour.r) > 2 || std::abs(g - colour.g) > 2 || std::abs(b - colour.b) > 2)
      return ::testing::AssertionFailure() << "pixel " << i / 3 << " is " << r << "," << g << "," << b;
  }
  return ::testing::AssertionSuccess();
}

// Each test gets its own connection for painting, a manual clock, and a cache shared with the
// X11Capture under test, so the counters start from zero. The clock is declared before the cache
// because the cache's initialiser uses it.
class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    name_ = display;
    auto connection = XConnection::open(name_);
    ASSERT_TRUE(connection) << connection.error();
    connection_.emplace(std::move(*connection));
    // The capture is given this cache instead of the program's, so the tests can read its counters
    // and move its clock.
    capture_ = std::make_shared<X11Capture>(name_, cache_);
    auto displays = capture_->displays();
    ASSERT_TRUE(displays) << displays.error().fmt();
    ASSERT_FALSE(displays->empty());
    display_ = displays->front();
    // A value inherited from the environment would send the previews down the slow route and leave
    // the entry and read counters at zero.
    unsetenv("ZAVO_FORCE_CAPTURE");
  }
  ~Previews() override {
    clock_->release();  // lets the reaper's sleep end, so the cache can join it
    unsetenv("ZAVO_FORCE_CAPTURE");
  }

  // Setting the background draws nothing by itself; the clear paints it. XSync waits until the
  // server has handled both, so the damage exists before a preview asks over another connection.
  void paint_root(unsigned long pixel) {
    ::Display* dpy = connection_->get();
    XSetWindowBackground(dpy, DefaultRootWindow(dpy), pixel);
    XClearWindow(dpy, DefaultRootWindow(dpy));
    XSync(dpy, False);
  }

  std::string name_;
  std::optional<XConnection> connection_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<PreviewCache> cache_ = std::make_shared<PreviewCache>(clock_);
  std::shared_ptr<X11Capture> capture_;
  Display display_;
};

TEST_F(Previews, ARedRootGivesARedPictureAtMostTheAskedWidthAndAtLeastHalfOfIt) {
  paint_root(0xFF0000);
  // On a display 1280 wide, asking 640 gives 640, and asking 333 halves on to 320.
  for (std::uint32_t asked : {640u, 960u, 333u}) {
    auto frame = capture_->preview(display_, asked);
    ASSERT_TRUE(frame) << frame.error().fmt();
    EXPECT_LE(frame->width, asked);
    // Halving stops at the first width that fits, so the result is at least half the asked width.
    // On a display narrower than that, its own width is the bound.
    EXPECT_GE(frame->width * 2, std::min(asked, display_.width)) << asked;
    EXPECT_NEAR(double(frame->height), double(frame->width) * display_.height / display_.width, 1.0)
        << "the aspect is kept";
    EXPECT_TRUE(all_of_colour(*frame, {255, 0, 0}));
  }
  // Three widths of one display share one entry, as entries are kept per display id.
  EXPECT_EQ(cache_->entry_count(), 1u);
  EXPECT_TRUE(cache_->reaper_running());
}

TEST_F(Previews, AnUnchangedScreenIsNotReadAgainAndARepaintIsSeen) {
  paint_root(0xFF0000);
  ASSERT_TRUE(capture_->preview(display_, 960));
  EXPECT_EQ(cache_->screen_reads(), 1u);
  auto again = capture_->preview(display_, 960);
  ASSERT_TRUE(again);
  EXPECT_TRUE(all_of_colour(*again, {255, 0, 0}));
  // A new width is made from the kept screen: 1280 asked for 480 goes 640, then 320, a quarter,
  // and the read count stays at 1.
  auto other_width = capture_->preview(display_, 480);
  ASSERT_TRUE(other_width);
  EXPECT_EQ(other_width->width, display_.width >= 960 ? display_.width / 4 : other_width->width);
  EXPECT_EQ(cache_->screen_reads(), 1u) << "no read-back while nothing changed";

  paint_root(0x0000FF);
  auto blue = capture_->preview(display_, 960);
  ASSERT_TRUE(blue);
  EXPECT_TRUE(all_of_colour(*blue, {0, 0, 255}));
  EXPECT_EQ(cache_->screen_reads(), 2u);

  // A window drawn over the root is damage of the screen too.
  ::Display* dpy = connection_->get();
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x00FF00;
  // Override-redirect keeps a window manager from moving or framing the cover, so it lies exactly
  // over the display.
  attributes.override_redirect = True;
  const ::Window cover = XCreateWindow(dpy, DefaultRootWindow(dpy), display_.x, display_.y, display_.width,
                                       display_.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel | CWOverrideRedirect, &attributes);
  XMapRaised(dpy, cover);
  XSync(dpy, False);
  auto green = capture_->preview(display_, 960);
  // The cover goes before the assertions, so a failed one cannot leave it on the screen for later
  // tests.
  XDestroyWindow(dpy, cover);
  XSync(dpy, False);
  ASSERT_TRUE(green);
  EXPECT_TRUE(all_of_colour(*green, {0, 255, 0}));
}

TEST_F(Previews, ForcedSlowCaptureKeepsNoEntryAndStartsNoReaper) {
  // Upper case on purpose: the variable's value is matched in any case.
  setenv("ZAVO_FORCE_CAPTURE", "GDIGRAB", 1);
  paint_root(0x00FF00);
  auto frame = capture_->preview(display_, 640);
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, std::min(640u, display_.width));
  // The slow route scales to the asked width itself: 1280 × 720 asked for 640 gives 720 * 640 /
  // 1280 = 360 rows.
  EXPECT_EQ(frame->height, std::max<std::uint32_t>(1, display_.height * frame->width / display_.width));
  EXPECT_TRUE(all_of_colour(*frame, {0, 255, 0}));
  EXPECT_EQ(cache_->entry_count(), 0u);
  EXPECT_FALSE(cache_->reaper_running());
  EXPECT_EQ(cache_->screen_reads(), 0u);
}

TEST_F(Previews, ADisplayOfAnotherSizeTakesTheSlowRouteOnceAndIsKeptAnew) {
  paint_root(0xFF0000);
  ASSERT_TRUE(capture_->preview(display_, 640));
  ASSERT_EQ(cache_->entry_count(), 1u);
  Display smaller = display_;
  // The id stays the same while the width halves, so the kept entry is found but no longer fits.
  smaller.width = display_.width / 2;
  auto slow = capture_->preview(smaller, 4000);
  ASSERT_TRUE(slow) << slow.error().fmt();
  EXPECT_EQ(slow->width, smaller.width) << "the slow route's size rule";
  EXPECT_TRUE(all_of_colour(*slow, {255, 0, 0}));
  EXPECT_EQ(cache_->entry_count(), 0u) << "the entry of the old size is dropped";
  ASSERT_TRUE(capture_->preview(smaller, 4000));
  EXPECT_EQ(cache_->entry_count(), 1u);
}

TEST_F(Previews, TheReaperDropsAnEntryIdleForThirtySeconds) {
  paint_root(0xFF0000);
  ASSERT_TRUE(capture_->preview(display_, 640));
  // The reaper has to be asleep before the clock moves, so that the advance is what wakes it.
  ASSERT_TRUE(clock_->wait_for_sleepers());
  for (int looks = 0; looks < 2; ++looks) {  // at 10 s and at 20 s
    clock_->advance(10s);
    ASSERT_TRUE(clock_->wait_for_sleepers());
    EXPECT_EQ(cache_->entry_count(), 1u);
  }
  clock_->advance(9s);
  // At 29 s the reaper's own look is not due, so the pass is made by hand. One second later its
  // third look finds the entry idle for exactly 30 s, which is enough to drop it.
  cache_->reap();
  EXPECT_EQ(cache_->entry_count(), 1u) << "29 s";
  clock_->advance(1s);
  ASSERT_TRUE(clock_->wait_for_sleepers());
  EXPECT_EQ(cache_->entry_count(), 0u) << "30 s";
}

TEST_F(Previews, TheSlowRouteNamesTheDisplayWhenTheServerCannotBeOpened) {
  auto frame = slow_preview(":9999", display_, 640);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(),
            "Could not take a preview of \"" + display_.name + "\" (the X display could not be opened).");
}

}  // namespace
}  // namespace zavo::x11
