// The X11 backend against a real X server with two RandR monitors (Xorg with
// the dummy driver), and real captures of its grabs checked with ffprobe.
#include "core/capture/x11/x11_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "tests/support/fed_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace zavo {
// GoogleTest finds this by argument lookup, so it has to stand in the namespace of `Display`.
// Without it a failed comparison would show the raw bytes of the object.
void PrintTo(const Display& d, std::ostream* os) {
  *os << "{" << d.id << ", " << d.name << ", " << d.width << "×" << d.height << " at " << d.x << "," << d.y
      << (d.primary ? ", primary" : "") << "}";
}
}  // namespace zavo

namespace zavo::x11 {
namespace {

using namespace std::chrono_literals;

// The two monitors touch without a gap: column 1919 is the last of the first and 1920 the first of
// the second. The tests compare whole values, so the primary mark and the order count too.
const zavo::Display kFirst{.id = "x11:DUMMY0", .name = "DUMMY0", .width = 1920, .height = 1080, .x = 0, .y = 0,
                           .primary = true};
const zavo::Display kSecond{.id = "x11:SECOND", .name = "SECOND", .width = 1280, .height = 1024, .x = 1920, .y = 0,
                            .primary = false};

// Starts a new server for each test, so a test may move monitors or rename them without putting
// anything back. A skip or a failed assertion in SetUp keeps the test body from running, which is
// why the bodies use `server_` and `capture_` without a check.
class TwoMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::DummyXServer::unavailable_reason()) GTEST_SKIP() << *why;
    auto server = test::DummyXServer::start();
    ASSERT_TRUE(server.has_value()) << server.error().fmt();
    server_ = std::move(*server);
    auto arranged = server_->arrange_two_monitors();
    ASSERT_TRUE(arranged.has_value()) << arranged.error().fmt();
    capture_ = std::make_shared<X11Capture>(server_->display_name());
  }

  std::unique_ptr<test::DummyXServer> server_;
  std::shared_ptr<X11Capture> capture_;
};

TEST_F(TwoMonitors, ListsBothWithIdsNamesGeometryAndPrimaryTheSameOnEveryCall) {
  auto first = capture_->displays();
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  EXPECT_EQ(*first, (std::vector<zavo::Display>{kFirst, kSecond}));
  // The second listing runs on a new connection, so the same answer shows that ids and order do
  // not hang on one connection.
  auto again = capture_->displays();
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(*again, *first);
}

TEST_F(TwoMonitors, AChangedLayoutShowsAtTheNextCall) {
  // Lists once before the change, so that a result kept from this call would show up as an old
  // layout below.
  ASSERT_TRUE(capture_->displays().has_value());
  // The server refuses to redefine a monitor in place: remove, then add.
  for (std::vector<std::string> args : {std::vector<std::string>{"--delmonitor", "SECOND"},
                                        {"--setmonitor", "THIRD", "640/169x480/127+0+600", "none"},
                                        {"--setmonitor", "SECOND", "1024/270x768/203+2176+300", "none"}}) {
    // xrandr takes the geometry as pixels/millimetres for width and height, then the position:
    // "640/169x480/127+0+600" is 640 by 480 at 0,600. "none" ties the monitor to no output.
    auto done = server_->xrandr(args);
    ASSERT_TRUE(done.has_value()) << done.error().fmt();
  }
  auto moved = capture_->displays();
  ASSERT_TRUE(moved.has_value()) << moved.error().fmt();
  // THIRD comes before SECOND because SECOND was removed and added again after it. The two leave
  // `primary` at its default, so only the first display carries the mark.
  EXPECT_EQ(*moved, (std::vector<zavo::Display>{
                        kFirst,
                        {.id = "x11:THIRD", .name = "THIRD", .width = 640, .height = 480, .x = 0, .y = 600},
                        {.id = "x11:SECOND", .name = "SECOND", .width = 1024, .height = 768, .x = 2176, .y = 300},
                    }));

  for (const char* name : {"SECOND", "THIRD"}) {
    auto done = server_->xrandr({"--delmonitor", name});
    ASSERT_TRUE(done.has_value()) << done.error().fmt();
  }
  auto one = capture_->displays();
  ASSERT_TRUE(one.has_value()) << one.error().fmt();
  // With the added monitors gone, the one of the output DUMMY0 is left, with its old id and
  // geometry.
  EXPECT_EQ(*one, std::vector<zavo::Display>{kFirst});

}

TEST_F(TwoMonitors, WithNoneMarkedPrimaryTheFirstMonitorIsListedAsPrimary) {
  auto done = server_->xrandr({"--output", "DUMMY0", "--noprimary"});
  ASSERT_TRUE(done.has_value()) << done.error().fmt();
  auto none_marked = capture_->displays();
  ASSERT_TRUE(none_marked.has_value()) << none_marked.error().fmt();
  ASSERT_EQ(none_marked->size(), 2u);
  EXPECT_TRUE(none_marked->at(0).primary) << none_marked->at(0).id;
  EXPECT_FALSE(none_marked->at(1).primary) << none_marked->at(1).id;
  // With no display asked for, the choice falls on the one listed as primary, so it works although
  // the server marks none.
  EXPECT_EQ(choose_display(*none_marked, std::nullopt)->id, none_marked->at(0).id);

  // Alone and unmarked, as many plain sessions run.
  done = server_->xrandr({"--delmonitor", "SECOND"});
  ASSERT_TRUE(done.has_value()) << done.error().fmt();
  auto one = capture_->displays();
  ASSERT_TRUE(one.has_value()) << one.error().fmt();
  // `kFirst` is marked primary, so this equality also covers the mark for a single monitor.
  EXPECT_EQ(*one, std::vector<zavo::Display>{kFirst});

  // A monitor that RandR marks keeps the mark, and only it.
  done = server_->xrandr({"--setmonitor", "*SECOND", "1280/338x1024/270+1920+0", "none"});
  ASSERT_TRUE(done.has_value()) << done.error().fmt();
  auto marked = capture_->displays();
  ASSERT_TRUE(marked.has_value()) << marked.error().fmt();
  ASSERT_EQ(marked->size(), 2u);
  // The star in xrandr's argument marks the monitor as primary and is not part of its name, so the
  // id is still "x11:SECOND". The first monitor must now lose the mark it had only for want of
  // another.
  for (const zavo::Display& d : *marked) EXPECT_EQ(d.primary, d.id == "x11:SECOND") << d.id;
}

// Gives the server's first output an EDID whose monitor name is `name`.
bool set_edid_name(const std::string& display_name, const std::string& name) {
  ::Display* dpy = XOpenDisplay(display_name.c_str());
  if (dpy == nullptr) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  bool done = false;
  // Without an output there is nothing to carry the property, and the function answers false.
  if (resources != nullptr && resources->noutput > 0) {
    unsigned char edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    unsigned char* descriptor = edid + 54;  // the first of four descriptors
    descriptor[3] = 0xFC;                  // monitor name
    // The text field is 13 bytes, from 5 to 17, so `name` may have at most 13 letters; a longer
    // one would run into the next descriptor. "ZAVO TEST" has nine, which puts the line feed at
    // byte 14 and leaves spaces after it.
    std::fill(descriptor + 5, descriptor + 18, ' ');
    std::copy(name.begin(), name.end(), descriptor + 5);
    if (name.size() < 13) descriptor[5 + name.size()] = '\n';
    XRRChangeOutputProperty(dpy, resources->outputs[0], XInternAtom(dpy, "EDID", False), XA_INTEGER, 8,
                            PropModeReplace, edid, sizeof edid);
    // Xlib only queues the change. Waiting here until the server has handled it lets a listing on
    // another connection see the new name.
    XSync(dpy, False);
    done = true;
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XCloseDisplay(dpy);
  return done;
}

TEST_F(TwoMonitors, TheNameComesFromTheOutputsEdidAndTheIdStays) {
  ASSERT_TRUE(set_edid_name(server_->display_name(), "ZAVO TEST"));
  auto listed = capture_->displays();
  ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
  // Only the name may differ: the id still comes from the output, so it does not change with what
  // the monitor calls itself.
  zavo::Display named = kFirst;
  named.name = "ZAVO TEST";
  EXPECT_EQ(*listed, (std::vector<zavo::Display>{named, kSecond}));
}

struct Frame {
  unsigned width = 0, height = 0;
  // Three bytes a pixel, row after row without padding, so a 1280×1024 frame has 3,932,160 bytes.
  std::string rgb;  // the first frame, rgb24
};

// Records a few frames of `input` into a lossless file, reads its size with
// ffprobe and its first frame as RGB.
Result<Frame> record(const VideoInput& input, const test::TempDir& dir) {
  const auto clip = dir / "clip.mkv";
  const auto raw = dir / "frame.rgb";
  // `fed` has to live until the first FFmpeg run has ended, since that run reads the pictures it
  // feeds.
  auto fed = TRY(test::FedInput::start(input, dir.path()));
  ChildCommand grab{.program = "ffmpeg", .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y"}};
  // FFmpeg applies options to the file named next, so the input's arguments must stand before the
  // codec and the clip.
  grab.args.insert(grab.args.end(), fed.args().begin(), fed.args().end());
  // FFV1 loses nothing, which lets the tests compare exact colours; a lossy codec could shift
  // "ff0000" by a step.
  grab.args.insert(grab.args.end(), {"-frames:v", "3", "-c:v", "ffv1", clip.string()});
  TRY(command_output(grab, 120s));

  auto probe = TRY(command_output(ChildCommand{.program = "ffprobe",
                                               .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                        "stream=width,height", "-of", "csv=p=0:s=x", clip.string()}},
                                  60s));
  Frame frame;
  // The csv options drop the section name and put an x between the values, so ffprobe prints
  // "1280x1024". Fewer than two numbers means that there was no readable video stream.
  if (std::sscanf(probe.stdout_bytes.c_str(), "%ux%u", &frame.width, &frame.height) != 2) {
    return fail(CoreError::invalid("ffprobe printed " + probe.stdout_bytes));
  }
  // A second run decodes the clip's first frame into bare RGB. "-y" lets a test record twice into
  // the same folder, as the old clip and frame are overwritten.
  TRY(command_output(ChildCommand{.program = "ffmpeg",
                                  .args = {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", clip.string(),
                                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()}},
                     60s));
  frame.rgb = test::read_file(raw);
  return frame;
}

std::string pixel(const Frame& f, unsigned x, unsigned y) {
  const std::size_t at = (std::size_t{y} * f.width + x) * 3;
  // A frame cut short gives "outside" in place of a read past its end. For 1280×1024 the last
  // pixel starts at 3,932,157 and just fits. x is not held against the width: one too large reads
  // from the next row.
  if (at + 3 > f.rgb.size()) return "outside";
  char text[8];
  // The casts matter where char is signed: 0xff would otherwise be widened to a negative number
  // and print as "ffffffff". Six digits and the end mark fit into the eight bytes.
  std::snprintf(text, sizeof text, "%02x%02x%02x", static_cast<unsigned char>(f.rgb[at]),
                static_cast<unsigned char>(f.rgb[at + 1]), static_cast<unsigned char>(f.rgb[at + 2]));
  return text;
}

TEST_F(TwoMonitors, TheGrabRecordsTheRectangleOfADisplayAndOfAnArea) {
  // Red over the second monitor, blue over a band of the first that an area will catch.
  test::ColouredWindow red(server_->display_name(), 1920, 0, 1280, 1024, 0xFF0000);
  test::ColouredWindow blue(server_->display_name(), 1800, 100, 120, 480, 0x0000FF);
  ASSERT_TRUE(red.ok() && blue.ok());
  // Puts the pointer on the first monitor, below the blue band and outside the three rectangles
  // recorded, so it cannot cover a pixel that is checked.
  red.park_pointer(960, 1000);
  test::TempDir dir;

  auto listed = capture_->displays();
  ASSERT_TRUE(listed.has_value()) << listed.error().fmt();

  // The whole second display.
  auto input = capture_->display_input(kSecond, 30);
  ASSERT_TRUE(input.has_value());
  auto frame = record(*input, dir);
  ASSERT_TRUE(frame.has_value()) << frame.error().fmt();
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 1024u);
  // Two opposite corners are enough to catch a shifted grab: one column too far left would take in
  // the first monitor at 0,0.
  EXPECT_EQ(pixel(*frame, 0, 0), "ff0000");
  EXPECT_EQ(pixel(*frame, 1279, 1023), "ff0000");

  // An area across both monitors: 120 × 481 on the first (blue there), 640 on
  // the second, so it is clipped to the second and made even.
  auto area = area_on_display("Screen area", {1800, 100, 2561, 581}, *listed);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->display, kSecond);
  // The box runs from 1800 to 2561 and from 100 to 581. Cut at 1920 it is 641 by 481, and made
  // even it is 640 by 480.
  EXPECT_EQ((std::tuple{area->x, area->y, area->width, area->height}), (std::tuple{1920, 100, 640u, 480u}));
  auto area_input = capture_->area_input(*area, 30);
  ASSERT_TRUE(area_input.has_value());
  frame = record(*area_input, dir);
  ASSERT_TRUE(frame.has_value()) << frame.error().fmt();
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 480u);
  EXPECT_EQ(pixel(*frame, 0, 0), "ff0000") << "the area starts at the second monitor's left edge";
  EXPECT_EQ(pixel(*frame, 639, 479), "ff0000");

  // An area on the first display that starts inside the blue band.
  auto left = area_on_display("Screen area", {1850, 200, 1920, 300}, *listed);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->display, kFirst);
  frame = record(*capture_->area_input(*left, 30), dir);
  ASSERT_TRUE(frame.has_value()) << frame.error().fmt();
  // The right and bottom edges are not part of the box: 1920 − 1850 gives 70 columns and 300 − 200
  // gives 100 rows, both even already. So it ends at column 1919 and does not touch the red
  // window.
  EXPECT_EQ((std::pair{frame->width, frame->height}), (std::pair{70u, 100u}));
  EXPECT_EQ(pixel(*frame, 0, 0), "0000ff");
  EXPECT_EQ(pixel(*frame, 69, 99), "0000ff");
}

TEST(X11Listing, TheTestDisplayListsAtLeastOneMonitorWithAnId) {
  // The display the x11 tier runs on (Xvfb): one monitor over its screen.
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "DISPLAY is not set";
  auto listed = X11Capture::from_environment()->displays();
  ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
  ASSERT_FALSE(listed->empty());
  // The display may be any the tests are started on, so only what holds for every monitor is
  // checked, not a size or a name.
  for (const auto& d : *listed) {
    EXPECT_TRUE(d.id.starts_with("x11:")) << d.id;
    EXPECT_GT(d.width, 0u);
    EXPECT_GT(d.height, 0u);
  }
}

TEST(X11Listing, TheSingleMonitorOfXvfbIsThePrimaryThoughRandRMarksNone) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "DISPLAY is not set";
  auto listed = X11Capture::from_environment()->displays();
  ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
  // With several monitors one of them may be marked by the server, and the test would then say
  // nothing about the unmarked case.
  if (listed->size() != 1) GTEST_SKIP() << "needs a display of one monitor (scripts/test starts Xvfb)";
  EXPECT_TRUE(listed->front().primary);
}

TEST(XConnection, AFailedRequestDoesNotEndTheProgram) {
  // Xlib's own handler would print the error and exit.
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "DISPLAY is not set";
  auto connection = XConnection::open(name);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  // The call waits for the server's answer, so the error arrives inside it and null comes back
  // here, not at some later request.
  EXPECT_EQ(XGetAtomName(connection->get(), 0x7FFFFFF), nullptr);  // BadAtom
  // The listing opens a second connection while the first is still open, so the failed request has
  // spoiled neither the process nor new connections.
  EXPECT_TRUE(X11Capture::from_environment()->displays().has_value()) << "the next listing still works";
}

}  // namespace
}  // namespace zavo::x11
