// The source lists and previews against real X servers: the tests' Xvfb
// ($DISPLAY) with openbox and the test window program, and an Xorg dummy
// server with two monitors.
#include "apps/desktop/work/commands/source_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x11_preview.hpp"
#include "core/capture/x11/x11_windows.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "tests/support/jpeg_size.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_server.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zavo::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Asks every 20 ms until done() holds or the limit is reached, and returns false in the latter
// case. Window changes pass through a separate window manager process, so tests wait for the state
// itself instead of sleeping for a fixed time.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = test::kWindowManagerWait) {
  return test::wait_until(done, limit, 20ms);
}

using test::jpeg_size;

// The mean colour of a frame.
std::array<int, 3> mean_colour(const PreviewFrame& frame) {
  std::array<std::uint64_t, 3> sum{};
  // The bound i + 2 leaves out an incomplete pixel at the end, so a damaged frame is not read past
  // its last byte.
  for (std::size_t i = 0; i + 2 < frame.pixels.size(); i += 3)
    for (int c = 0; c < 3; ++c) sum[c] += frame.pixels[i + c];
  // At least 1, so that an empty frame gives black and no division by zero. The divisions below
  // round down, so a mean of 255 is reached only if every pixel has 255 in that channel.
  const std::uint64_t n = std::max<std::uint64_t>(1, frame.pixels.size() / 3);
  return {int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)};
}

// Adds to the window manager fixture an X connection of the test's own and ways to start the
// window program under a chosen name. How it is started decides what the lists show: detached()
// puts it outside this test's process tree, child() inside it.
class Windows : public test::WindowManagerTest {
 protected:
  void SetUp() override {
    test::WindowManagerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here before the display is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto connection = x11::XConnection::open(display_);
    ASSERT_TRUE(connection) << connection.error();
    connection_.emplace(std::move(*connection));
  }

  // The window program copied under `name`.
  fs::path program_named(const std::string& name) {
    const fs::path copy = bin_.path() / name;
    // Copied once per test: copy_file throws when the target exists, and a test may ask for the
    // same name again.
    if (!fs::exists(copy)) {
      fs::copy_file(test::test_window_program(), copy);
      fs::permissions(copy, fs::perms::owner_all);
    }
    return copy;
  }

  // The program `name` started through a shell that ends at once, so that it
  // is no descendant of this test.
  std::unique_ptr<test::TestWindowProgram> detached(const std::string& name) {
    // The script is named after the program, so that two detached programs in one test do not
    // overwrite each other's script.
    const fs::path script = bin_.path() / (name + "-detached.sh");
    // A shell gives a program it starts in the background /dev/null as its
    // input unless told otherwise: hand it the pipe through descriptor 3.
    std::ofstream(script) << "#!/bin/sh\nexec 3<&0\n\"" << program_named(name).string() << "\" <&3 3<&- &\n";
    fs::permissions(script, fs::perms::owner_all);
    // The handle is that of the shell, but the pipes it opened are inherited by the program, so
    // commands such as open and exit still reach it after the shell has ended.
    auto started = test::TestWindowProgram::start(script);
    EXPECT_TRUE(started);
    // ASSERT works only in functions that return void. So the failure is recorded with EXPECT and
    // null is returned, which the caller must check before using the program.
    if (!started) return nullptr;
    return std::make_unique<test::TestWindowProgram>(std::move(*started));
  }

  // Started directly, the program stays a descendant of this test, which is what keeps it out of
  // the list of running programs while its windows are still listed.
  std::unique_ptr<test::TestWindowProgram> child(const fs::path& program = test::test_window_program()) {
    auto started = test::TestWindowProgram::start(program);
    EXPECT_TRUE(started);
    if (!started) return nullptr;
    return std::make_unique<test::TestWindowProgram>(std::move(*started));
  }

  // The windows of one program in the order in which the full list gives them, so that tests can
  // check the stacking. Filtering by exe also keeps out windows of other programs on the same
  // display.
  std::vector<WindowEntry> entries_of(const std::string& exe) {
    std::vector<WindowEntry> out;
    for (WindowEntry& e : list_window_entries(display_))
      if (e.exe == exe) out.push_back(std::move(e));
    return out;
  }

  // Filters by the exact exe text, so an entry added for a chosen name in another spelling would
  // not be found here.
  std::vector<RunningApp> apps_of(const std::string& exe, const std::vector<std::string>& chosen = {}) {
    std::vector<RunningApp> out;
    for (RunningApp& a : list_running_app_entries(display_, chosen))
      if (a.exe == exe) out.push_back(std::move(a));
    return out;
  }

  std::optional<x11::XConnection> connection_;
  test::TempDir bin_;
};

TEST_F(Windows, TwoWindowsOfOneProgramAreTwoWindowsAndOneProgram) {
  auto game = detached("zavo-two-windows");
  ASSERT_TRUE(game);
  auto first = game->open("a", 300, 200, "ff0000", "normal", "First");
  auto second = game->open("b", 200, 100, "00ff00", "normal", "Second");
  ASSERT_TRUE(first && second);
  const auto windows = entries_of("zavo-two-windows");
  // A fatal check, because the entries are indexed below.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].id, std::to_string(*second)) << "top of the stack first";
  EXPECT_EQ(windows[1].id, std::to_string(*first));
  EXPECT_EQ(windows[1].title, "First");
  EXPECT_EQ(windows[1].name, "zavo-two-windows");
  EXPECT_GE(windows[1].width, 300u) << "the frame around a client of 300 × 200";
  EXPECT_GE(windows[1].height, 200u);
  EXPECT_FALSE(windows[1].minimised);
  // The comparison with a list of one shows that the two windows are merged into a single program.
  EXPECT_EQ(apps_of("zavo-two-windows"), (std::vector<RunningApp>{{"zavo-two-windows", "zavo-two-windows", true}}));
  // A chosen name in other case and with white space is the same program.
  EXPECT_EQ(apps_of("zavo-two-windows", {" ZAVO-TWO-WINDOWS "}).size(), 1u);
  (void)game->send("exit");
}

TEST_F(Windows, AMinimisedWindowHasNoSizeAndALongTitleIsCut) {
  auto game = detached("zavo-minimised");
  ASSERT_TRUE(game);
  // The title has 600 characters so that it goes well past the limit checked below.
  ASSERT_TRUE(game->open("long", 200, 100, "0000ff", "normal", std::string(600, 'x')));
  ASSERT_TRUE(game->open("small", 200, 100, "0000ff", "normal", "Small"));
  ASSERT_TRUE(game->send("minimise small"));
  // Minimising is carried out by the window manager some time after the command is sent. Both
  // windows must be listed as well, so that the loop below cannot pass on an empty or partial
  // list.
  ASSERT_TRUE(wait_until([&] {
    auto listed = entries_of("zavo-minimised");
    return listed.size() == 2 && std::ranges::any_of(listed, [](const WindowEntry& e) { return e.minimised; });
  }));
  for (const WindowEntry& e : entries_of("zavo-minimised")) {
    if (e.title == "Small") {
      EXPECT_TRUE(e.minimised);
      EXPECT_EQ(e.width, 0u);
      EXPECT_EQ(e.height, 0u);
    } else {
      // Exactly 511 characters remain, with nothing added to mark the cut.
      EXPECT_EQ(e.title, std::string(511, 'x'));
      EXPECT_FALSE(e.minimised);
    }
  }
  (void)game->send("exit");
}

TEST_F(Windows, OwnWindowsAndExcludedProgramsNeverAppearAndChildrenAreNoPrograms) {
  auto encoder = detached("ffmpeg");
  ASSERT_TRUE(encoder);
  // The window is open and would be listed under any other name, so its absence below comes from
  // the exclusion of "ffmpeg".
  ASSERT_TRUE(encoder->open("enc", 200, 100, "ffffff", "normal", "Encoder"));
  auto kid = child(program_named("zavo-started-by-us"));
  ASSERT_TRUE(kid);
  ASSERT_TRUE(kid->open("kid", 200, 100, "ffffff", "normal", "Kid"));

  ::Display* dpy = connection_->get();
  ::Window own = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  XStoreName(dpy, own, "Own");
  // It must be a long: Xlib takes property data of format 32 as an array of long, even where long
  // has 64 bits.
  long pid = getpid();
  // A plain Xlib window carries no process id. Without this property the list could not tell that
  // the window belongs to this test.
  XChangeProperty(dpy, own, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, own);
  XSync(dpy, False);
  // The window has to be among the collected ones first. Otherwise the check that it is not listed
  // would also pass because it had not appeared yet.
  ASSERT_TRUE(wait_until([&] {
    return std::ranges::count(x11::WindowSystem(dpy).collected_windows(), static_cast<WindowHandle>(own)) == 1;
  }));

  const auto windows = list_window_entries(display_);
  EXPECT_FALSE(std::ranges::any_of(windows, [&](const WindowEntry& e) { return e.id == std::to_string(own); }));
  EXPECT_TRUE(entries_of("ffmpeg").empty());
  EXPECT_EQ(entries_of("zavo-started-by-us").size(), 1u) << "a child program's window is a window";
  EXPECT_TRUE(apps_of("zavo-started-by-us").empty()) << "but not a program of its own";
  EXPECT_TRUE(apps_of("ffmpeg").empty());
  const auto apps = list_running_app_entries(display_, {});
  EXPECT_FALSE(std::ranges::any_of(apps, [](const RunningApp& a) { return a.exe == "source_commands_x11_tests"; }));
  // The window was made through the test's own connection, so the test removes it itself; the sync
  // makes sure the server has handled the request before the test goes on.
  XDestroyWindow(dpy, own);
  XSync(dpy, False);
  (void)encoder->send("exit");
}

TEST_F(Windows, AWindowPreviewIsTheWindowAtTheAskedSize) {
  auto game = detached("zavo-preview");
  ASSERT_TRUE(game);
  auto small = game->open("small", 300, 200, "ff0000", "normal", "Small");
  auto big = game->open("big", 800, 400, "00ff00", "normal", "Big");
  ASSERT_TRUE(small && big);
  // The id is given with spaces around it, which must be accepted as in the parser. At 320 the 300
  // × 200 window keeps its size, because previews are not enlarged.
  auto image = window_preview_image(display_, " " + std::to_string(*small) + " ", 320);
  ASSERT_TRUE(image) << image.error().fmt();
  EXPECT_EQ(image->width, 300u);
  EXPECT_EQ(image->height, 200u);
  EXPECT_EQ(jpeg_size(image->data_url), (std::pair<int, int>{300, 200}));
  // Here the window is wider than asked: 800 × 400 shrinks to 320 wide, and 400 × 320 / 800 gives
  // 160. The size is that of the window's contents, without the frame the window manager adds.
  image = window_preview_image(display_, std::to_string(*big), 320);
  ASSERT_TRUE(image) << image.error().fmt();
  EXPECT_EQ(image->width, 320u);
  EXPECT_EQ(image->height, 160u);
  EXPECT_EQ(jpeg_size(image->data_url), (std::pair<int, int>{320, 160}));
  (void)game->send("exit");
}

// The Wayland program's entry has no window before the desktop's dialog
// gives one: the screens' text, not "Unknown window.".
TEST_F(Windows, TheWaylandProgramsEntrySaysThePreviewComesWithCapture) {
  auto image = window_preview_image(display_, std::string(kWaylandWindowId), 320);
  ASSERT_FALSE(image);
  // The kind differs from that of a malformed id as well, so a caller can tell the two apart
  // without reading the text.
  EXPECT_EQ(image.error().kind(), CoreError::Kind::Device);
  EXPECT_EQ(image.error().fmt(), "The preview appears once capture runs");
}

TEST_F(Windows, AMinimisedWindowSendsNoPictureAndAGoneOneIsUnsupported) {
  auto game = detached("zavo-hidden");
  ASSERT_TRUE(game);
  auto window = game->open("w", 300, 200, "ff0000", "normal", "Hidden");
  ASSERT_TRUE(window);
  ASSERT_TRUE(game->send("minimise w"));
  // Had the preview been asked for before the window was really minimised, a picture could still
  // arrive and the wait under test would not happen.
  ASSERT_TRUE(wait_until([&] { return x11::WindowSystem(connection_->get()).minimised(*window); }));
  // The clock is moved only by the sleep below, so the full second of waiting takes no real time.
  auto t = std::chrono::steady_clock::time_point(1h);
  int sleeps = 0;
  auto image = window_preview_image(
      display_, std::to_string(*window), 320, [&] { return t; },
      [&](std::chrono::milliseconds d) {
        ++sleeps;
        t += d;
      });
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), CoreError::Kind::Unsupported);
  EXPECT_EQ(image.error().text(), "the window sent no picture (it may be minimised)");
  // 67 sleeps of 15 ms are 1005 ms, the first multiple past a second: the preview of a real window
  // follows the same rule as the wait by itself.
  EXPECT_EQ(sleeps, 67);

  ASSERT_TRUE(game->send("close w"));
  XSync(connection_->get(), False);
  // The program closes its window in its own time. Until the server has dropped it, a preview
  // would still find a minimised window and give the other message.
  ASSERT_TRUE(wait_until([&] { return !x11::WindowSystem(connection_->get()).is_window(*window); }));
  image = window_preview_image(display_, std::to_string(*window), 320, [&] { return t; },
                               [&](std::chrono::milliseconds d) { t += d; });
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), CoreError::Kind::Unsupported);
  // Both cases are Unsupported, so only the text shows that a vanished window is not reported as a
  // minimised one.
  EXPECT_NE(image.error().text(), "the window sent no picture (it may be minimised)");
  (void)game->send("exit");
}

// The Xorg dummy server with DUMMY0 (1920 × 1080, primary) and SECOND
// (1280 × 1024 at 1920, 0); the root red, a green window over SECOND.
class TwoMonitors : public ::testing::Test {
 protected:
  // The monitors are arranged and painted before the backend is made, so its first look at the
  // server already finds two displays of different colours. A colour in a preview then tells which
  // display was captured.
  void SetUp() override {
    if (auto why = test::DummyXServer::unavailable_reason()) GTEST_SKIP() << *why;
    auto server = test::DummyXServer::start();
    ASSERT_TRUE(server) << server.error().fmt();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->arrange_two_monitors());
    auto connection = x11::XConnection::open(server_->display_name());
    ASSERT_TRUE(connection) << connection.error();
    connection_.emplace(std::move(*connection));
    ::Display* dpy = connection_->get();
    XSetWindowBackground(dpy, DefaultRootWindow(dpy), 0xFF0000);
    // Setting a background does not repaint what is already on the screen; clearing the window
    // does.
    XClearWindow(dpy, DefaultRootWindow(dpy));
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0x00FF00;
    // Keeps a window manager from moving or framing the window, which must cover the second
    // monitor exactly.
    attributes.override_redirect = True;
    const ::Window second = XCreateWindow(dpy, DefaultRootWindow(dpy), 1920, 0, 1280, 1024, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(dpy, second);
    // Xlib buffers its requests. Without the sync the backend, which is given the server's name
    // and not this connection, could capture the screen before it is painted.
    XSync(dpy, False);
    backend_ = std::make_shared<x11::X11Capture>(server_->display_name(), cache_);
  }
  // The body runs before any member is destroyed, so the clock is released while the cache and the
  // backend still exist. It also runs for a skipped test, which is why clock_ is created with the
  // fixture and not in SetUp.
  ~TwoMonitors() override { clock_->release(); }

  // Runs the preview command's own function, then takes the same picture again from the backend
  // and returns that one, because its raw pixels can be averaged. The two are tied together by
  // their size: the first must agree with its JPEG's header and with the second frame.
  PreviewFrame decoded_colour_frame(const std::optional<std::string>& id, std::uint32_t max_width,
                                    std::optional<std::string> settings_first = std::nullopt) {
    // The picture the command encodes, taken the same way (the JPEG itself is checked for its size).
    auto image = display_preview(*backend_, id, [&] { return settings_first; }, max_width);
    EXPECT_TRUE(image) << (image ? "" : image.error().fmt());
    if (image) {
      EXPECT_EQ(jpeg_size(image->data_url), (std::pair<int, int>(image->width, image->height)));
    }
    auto displays = backend_->displays();
    // The same precedence as in the command: an id given by the caller comes first, and the
    // settings count only without one.
    auto chosen = choose_display(*displays, id ? id : settings_first);
    auto frame = backend_->preview(*chosen, max_width);
    EXPECT_TRUE(frame);
    if (image && frame) {
      EXPECT_EQ(frame->width, image->width);
      EXPECT_EQ(frame->height, image->height);
    }
    // After a failure an empty frame is returned. It has width 0 and averages to black, which
    // matches none of the colours and widths expected by the tests, so they fail without a crash.
    return frame.value_or(PreviewFrame{});
  }

  std::unique_ptr<test::DummyXServer> server_;
  std::optional<x11::XConnection> connection_;
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<x11::PreviewCache> cache_ = std::make_shared<x11::PreviewCache>(clock_);
  // Members are destroyed from the bottom up: the backend goes before the cache it was given, the
  // cache before its clock, and the X connection before the server it talks to.
  std::shared_ptr<x11::X11Capture> backend_;
};

TEST_F(TwoMonitors, ListDisplaysGivesBothInRandrOrderWithThePrimaryMarked) {
  auto json = displays_reply(*backend_);
  ASSERT_TRUE(json) << json.error().fmt();
  // Fatal, because both entries are indexed below; the dump shows what was listed instead.
  ASSERT_EQ(json->size(), 2u) << json->dump();
  EXPECT_EQ((*json)[0]["id"], "x11:DUMMY0");
  EXPECT_EQ((*json)[0]["primary"], true);
  EXPECT_EQ((*json)[1]["id"], "x11:SECOND");
  EXPECT_EQ((*json)[1]["primary"], false);
  EXPECT_EQ((*json)[1]["x"], 1920);
  EXPECT_EQ((*json)[1]["width"], 1280);
}

TEST_F(TwoMonitors, EachDisplayShowsItsOwnColourAndAnUnknownIdShowsThePrimary) {
  const PreviewFrame second = decoded_colour_frame(std::string("x11:SECOND"), 1280);
  EXPECT_LE(second.width, 1280u);
  EXPECT_GE(second.width, 640u);
  EXPECT_EQ(mean_colour(second), (std::array<int, 3>{0, 255, 0}));
  // Three ways to end at the primary: an unknown id, no id and empty settings, and no id with
  // settings that name a display which is gone. Only the red of the first monitor proves the
  // choice.
  for (const auto& [id, settings] : {std::pair<std::optional<std::string>, std::optional<std::string>>{"x11:NOPE", {}},
                                     {std::nullopt, std::nullopt},
                                     {std::nullopt, "x11:GONE"}}) {
    const PreviewFrame primary = decoded_colour_frame(id, 960, settings);
    EXPECT_EQ(primary.width, 960u);
    EXPECT_EQ(mean_colour(primary), (std::array<int, 3>{255, 0, 0})) << id.value_or("(none)");
  }
  // The counterpart to the last row above: a settings id that does exist is followed even though
  // it is not the primary.
  const PreviewFrame chosen_in_settings = decoded_colour_frame(std::nullopt, 960, "x11:SECOND");
  EXPECT_EQ(mean_colour(chosen_in_settings), (std::array<int, 3>{0, 255, 0}));
}

// The display list of the preview is kept between calls, and every change
// of the monitors is seen by the very next preview: a monitor deleted (its
// id then shows the primary), added back smaller (the kept screen of the old
// size is not used; the next preview keeps one of the new size).
TEST_F(TwoMonitors, AChangeOfTheMonitorsIsSeenByTheNextPreview) {
  EXPECT_EQ(mean_colour(decoded_colour_frame(std::string("x11:SECOND"), 1280)), (std::array<int, 3>{0, 255, 0}));
  // Together with the helper above this is the second preview through the command's function, and
  // the count of listings must still be 1.
  ASSERT_TRUE(display_preview(*backend_, std::string("x11:SECOND"), [] { return std::optional<std::string>(); }, 1280));
  EXPECT_EQ(cache_->display_listings(), 1u) << "the list is kept while nothing changes";

  ASSERT_TRUE(server_->xrandr({"--delmonitor", "SECOND"}));
  // The id was good a moment ago and is in no list now. With a kept list that was out of date, the
  // preview would still aim at the deleted monitor.
  auto gone = display_preview(*backend_, std::string("x11:SECOND"), [] { return std::optional<std::string>(); }, 960);
  ASSERT_TRUE(gone) << gone.error().fmt();
  EXPECT_EQ(gone->width, 960u) << "the primary, at 960 of its 1920";
  auto listed = backend_->preview_displays();
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(listed->size(), 1u);

  // xrandr reads this as width/millimetres × height/millimetres + x + y, so the monitor returns at
  // its old place with 640 × 512 pixels; "none" ties it to no output.
  ASSERT_TRUE(server_->xrandr({"--setmonitor", "SECOND", "640/169x512/135+1920+0", "none"}));
  listed = backend_->preview_displays();
  ASSERT_TRUE(listed) << listed.error().fmt();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].width, 640u);
  // Taken after the change but before the next preview, so that the comparison below covers just
  // what that preview does to the cache.
  const std::size_t kept = cache_->entry_count();
  const PreviewFrame smaller = decoded_colour_frame(std::string("x11:SECOND"), 1280);
  EXPECT_EQ(smaller.width, 640u) << "the slow route's size rule for the new size";
  // The green window still covers 1280 × 1024 from the same corner, so the smaller monitor lies
  // wholly within it and no red may show.
  EXPECT_EQ(mean_colour(smaller), (std::array<int, 3>{0, 255, 0}));
  // An equal count means that the entry was replaced: keeping both sizes would have raised it by
  // one.
  EXPECT_EQ(cache_->entry_count(), kept) << "the kept screen of 1280 × 1024 made way for one of 640 × 512";
  // At least one listing at the start, one after the monitor was deleted and one after it was
  // added again. It is a lower bound, because one change of the monitors may cause more than one
  // new listing.
  EXPECT_GE(cache_->display_listings(), 3u);
}

}  // namespace
}  // namespace zavo::commands
