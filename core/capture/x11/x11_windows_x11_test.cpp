// Windows, processes and the capture of one window against a real X server
// with openbox, using the test window program as processes of their own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/x11/window_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x11_windows.hpp"
#include "core/capture/x11/x_connection.hpp"
#include "core/platform/fifo.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/picture_stream_reader.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zavo::x11 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls at 20 ms steps for conditions the window manager or the test program brings about in its
// own time; the default limit is the one the window manager tests share.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = test::kWindowManagerWait) {
  return test::wait_until(done, limit, 20ms);
}

// Gives each test a window manager through the base fixture, a raw connection for looking at
// windows directly, and an X11Capture that is told the same display by name. Tests compare what
// the capture reports with what a WindowSystem on the raw connection sees.
class Desktop : public test::WindowManagerTest {
 protected:
  void SetUp() override {
    test::WindowManagerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the display is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto connection = XConnection::open(display_);
    ASSERT_TRUE(connection) << connection.error();
    connection_.emplace(std::move(*connection));
    capture_ = std::make_shared<X11Capture>(display_);
  }

  using TestWindowProgramPtr = std::unique_ptr<test::TestWindowProgram>;
  // Starts one more process of the test window program. A failed start is recorded as a non-fatal
  // failure and gives a null pointer, so callers assert the result before using it.
  TestWindowProgramPtr program(const fs::path& path = test::test_window_program()) {
    auto started = test::TestWindowProgram::start(path);
    EXPECT_TRUE(started) << (started ? "" : started.error().fmt());
    if (!started) return nullptr;
    return std::make_unique<test::TestWindowProgram>(std::move(*started));
  }

  // The listed windows of the given processes, in order.
  std::vector<WindowInfo> listed(const std::vector<std::uint32_t>& pids) {
    WindowSystem windows(connection_->get());
    std::vector<WindowInfo> out;
    // The process table is read anew on each call, since programs started after an earlier table
    // would be missing from it and their windows dropped.
    for (const WindowInfo& w : windows.enumerate_windows(process_table(), static_cast<std::uint32_t>(getpid()))) {
      if (std::find(pids.begin(), pids.end(), w.pid) != pids.end()) out.push_back(w);
    }
    return out;
  }

  std::optional<XConnection> connection_;
  std::shared_ptr<X11Capture> capture_;
};

TEST_F(Desktop, AWindowManagerSlowToManageAWindowStillGetsItShown) {
  // A loaded machine can keep the window manager from a new window for
  // seconds: here it is held still for longer than a short wait would last.
  const std::optional<pid_t> wm = own_window_manager();
  if (!wm) GTEST_SKIP() << "needs the openbox this test program started";
  auto a = program();
  ASSERT_TRUE(a);
  // SIGSTOP freezes the window manager without ending it, so the window below asks to be shown
  // while nobody can manage it.
  ASSERT_EQ(::kill(*wm, SIGSTOP), 0);
  // The wake-up needs its own thread because the open call below waits on this one for the window
  // to appear.
  std::thread resume([pid = *wm] {
    std::this_thread::sleep_for(8s);  // the load, not a wait for a condition
    ::kill(pid, SIGCONT);
  });
  auto window = a->open("slow", 200, 100, "ff0000", "normal", "Slow");
  // Joined before the first assertion that can return: destroying a thread that is still joinable
  // would terminate the whole test program.
  resume.join();
  ASSERT_TRUE(window) << window.error().fmt();
  EXPECT_TRUE(WindowSystem(connection_->get()).window_rect(*window).has_value());
}

TEST_F(Desktop, ListsOnlyTheMainWindowsOfOtherProgramsTopFirst) {
  auto a = program();
  ASSERT_TRUE(a);
  auto main = a->open("main", 300, 200, "ff0000", "normal", "Main Window");
  ASSERT_TRUE(main) << main.error().fmt();
  ASSERT_TRUE(a->open("tool", 100, 100, "00ff00", "tool", "Tool"));
  ASSERT_TRUE(a->open("dialog", 100, 100, "0000ff", "transient:main", "Child"));
  ASSERT_TRUE(a->open("untitled", 100, 100, "0000ff", "untitled"));

  // A program named "ffmpeg" is never offered.
  test::TempDir bin;
  // The program name is taken from the file behind /proc/<pid>/exe, so a real copy is needed; a
  // symbolic link would resolve to the original file's name.
  fs::copy_file(test::test_window_program(), bin.path() / "ffmpeg");
  fs::permissions(bin.path() / "ffmpeg", fs::perms::owner_all);
  auto b = program(bin.path() / "ffmpeg");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->open("enc", 200, 100, "ffffff", "normal", "Encoder"));

  // A window without _NET_WM_PID is found through X-Resource.
  auto c = program();
  ASSERT_TRUE(c);
  auto bare = c->open("bare", 200, 100, "ffffff", "nopid", "Bare");
  ASSERT_TRUE(bare) << bare.error().fmt();

  // The test's own window, with its own process id, is never listed.
  ::Display* dpy = connection_->get();
  ::Window own = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  XStoreName(dpy, own, "Own");
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
  // process id must not be passed as a 32-bit integer.
  long pid = getpid();
  XChangeProperty(dpy, own, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(dpy, own);
  XSync(dpy, False);
  // Waits until the window has a rectangle and is among the collected client windows. Only then
  // does its absence from the listing below show that the process rule dropped it, rather than
  // that it was not managed yet.
  ASSERT_TRUE(wait_until([&] {
    return WindowSystem(dpy).window_rect(own).has_value() &&
           std::ranges::count(WindowSystem(dpy).collected_windows(), static_cast<WindowHandle>(own)) == 1;
  }));

  // The pids of the "ffmpeg" copy and of this test are passed too, so that listed() does not hide
  // their windows itself if enumerate_windows lets them through. "Bare" was opened after "Main
  // Window" and so comes first.
  EXPECT_EQ(listed({a->pid(), b->pid(), c->pid(), static_cast<std::uint32_t>(getpid())}),
            (std::vector<WindowInfo>{WindowInfo{*bare, c->pid(), "zavo_test_window"},
                                     WindowInfo{*main, a->pid(), "zavo_test_window"}}));
  EXPECT_EQ(capture_->window_process(*bare), c->pid());
  EXPECT_EQ(WindowSystem(dpy).title(*main), "Main Window");
  XDestroyWindow(dpy, own);
  XSync(dpy, False);
}

TEST_F(Desktop, FindsTheChosenWindowByHandleThenTitleThenFirst) {
  auto a = program();
  ASSERT_TRUE(a);
  auto first = a->open("first", 320, 240, "ff0000", "normal", "First");
  ASSERT_TRUE(first);
  auto second = a->open("second", 200, 100, "00ff00", "normal", "Second");
  ASSERT_TRUE(second);
  const std::string exe = "zavo_test_window";
  struct Case {
    WindowQuery query;
    std::optional<WindowHandle> found;
  };
  // The rows go down the order of choice: a matching handle beats a different title, an id that is
  // no listed window falls back to the title, and with neither the topmost window of the program
  // is taken. In the last row the handle and title fit, but the program does not, so nothing is
  // found.
  const Case cases[] = {
      {{std::to_string(*first), exe, "Second"}, *first},
      {{"1", exe, "First"}, *first},
      {{"", exe, "Nothing"}, *second},  // the top of the stack
      {{std::to_string(*first), "xlogo", "First"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = capture_->find_window(c.query);
    EXPECT_EQ(found ? std::optional(found->window) : std::nullopt, c.found) << c.query.id << " " << c.query.title;
  }
  auto found = capture_->find_window(WindowQuery{"", exe, "First"});
  ASSERT_TRUE(found && found->rect);
  // The frame is around the client's 320 × 240.
  EXPECT_GE(found->rect->right - found->rect->left, 320);
  EXPECT_GE(found->rect->bottom - found->rect->top, 240);

  // A minimised window is found, without a rectangle, but is no game window.
  ASSERT_TRUE(a->send("minimise first"));
  // Minimising goes through the window manager, so the rectangle disappears some time after the
  // command was sent.
  ASSERT_TRUE(wait_until([&] { return !WindowSystem(connection_->get()).window_rect(*first); }));
  found = capture_->find_window(WindowQuery{std::to_string(*first), exe, ""});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window, *first);
  EXPECT_EQ(found->rect, std::nullopt);
  // The minimised window is the larger one, 320 × 240 against 200 × 100, but without a rectangle
  // it is no candidate, which leaves the second.
  auto game = capture_->find_game_window(TriggerSource{TriggerSource::App{exe}});
  ASSERT_TRUE(game);
  EXPECT_EQ(game->window, *second);
  // Naming the minimised window by its handle does not get round that rule either.
  EXPECT_EQ(capture_->find_game_window(TriggerSource{TriggerSource::Window{*first}}), std::nullopt);
}

TEST_F(Desktop, WindowSizeIsTheClientsEvenSizeOrTheXErrorsText) {
  auto a = program();
  ASSERT_TRUE(a);
  auto odd = a->open("odd", 321, 241, "ff0000", "normal", "Odd");
  ASSERT_TRUE(odd);
  // The answer has two layers: the outer one is empty when the server cannot capture windows at
  // all, the inner one holds either the size or the X error's text. Here 321 × 241 is rounded down
  // to 320 × 240.
  WindowSizeAnswer size = capture_->window_size(*odd);
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, (CaptureSize{320, 240}));
  ASSERT_TRUE(a->send("close odd"));
  size = capture_->window_size(*odd);
  // The outer layer still has a value, because the server can capture; only this window is gone.
  ASSERT_TRUE(size);
  ASSERT_FALSE(*size);
  EXPECT_EQ(size->error(), "BadWindow (invalid Window parameter)");
}

// The program's end of the video pipe is read here as FFmpeg would.
class WindowCapture : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto folder = platform::PipeFolder::create(dir_.path() / "pipes");
    ASSERT_TRUE(folder) << folder.error().fmt();
    folder_.emplace(std::move(*folder));
  }
  // The reader goes first because it reads from fd_. Closing the read end before stopping the
  // feeder makes a write that is blocked on a full pipe fail instead of waiting for a reader. The
  // checks cover a SetUp that was skipped or a feeder that never started.
  void TearDown() override {
    stream_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (feeder_ && feeder_->stop) feeder_->stop();
  }

  // Starts the feeder and then opens its pipe for reading; opening a FIFO read-only blocks until
  // the other end is opened for writing. The size is fixed here for the whole stream, whatever the
  // window does later.
  void start(WindowHandle window, std::uint32_t width, std::uint32_t height) {
    spec_ = WindowSpec{.hwnd = window, .width = width, .height = height, .fps = 30};
    auto feeder = start_window_feeder(display_, *folder_, "cap", spec_);
    ASSERT_TRUE(feeder) << feeder.error().fmt();
    feeder_.emplace(std::move(*feeder));
    // O_CLOEXEC keeps the read end out of programs started later, which would otherwise hold the
    // pipe open after TearDown closed it.
    fd_ = ::open(feeder_->pipe_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    auto stream = test::PictureStreamReader::open(fd_, spec_.fps);
    ASSERT_TRUE(stream) << stream.error().fmt();
    EXPECT_EQ(stream->pixel_format(), "bgra");
    EXPECT_EQ(stream->width(), width);
    stream_.emplace(std::move(*stream));
  }

  // The next picture's bytes, four per pixel: 320 × 240 gives 307200. An ended stream or a picture
  // of another size gives an empty vector, which callers take as failure.
  std::vector<std::uint8_t> picture() {
    const auto next = stream_->next();
    if (!next || next->bytes.size() != std::size_t{spec_.width} * spec_.height * 4) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(next->bytes.data());
    return {bytes, bytes + next->bytes.size()};
  }

  // B, G, R, A at (x, y).
  static std::array<std::uint8_t, 4> at(const std::vector<std::uint8_t>& p, std::uint32_t width, std::uint32_t x,
                                        std::uint32_t y) {
    // Rows follow each other without padding: (160, 120) in a picture 320 wide starts at (120 ×
    // 320 + 160) × 4 = 154240.
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
  }

  // Reads pictures until one passes (for at most three seconds of them).
  bool picture_until(const std::function<bool(const std::vector<std::uint8_t>&)>& pass) {
    // 90 pictures at the 30 per second set in start().
    for (int i = 0; i < 90; ++i) {
      auto p = picture();
      if (p.empty()) return false;
      if (pass(p)) return true;
    }
    return false;
  }

  // Declared before folder_ and so destroyed after it, which keeps the directory in place while
  // the pipe folder is taken down.
  test::TempDir dir_;
  std::optional<platform::PipeFolder> folder_;
  WindowSpec spec_;
  std::optional<WindowFeeder> feeder_;
  int fd_ = -1;
  std::optional<test::PictureStreamReader> stream_;
};

using Pixel = std::array<std::uint8_t, 4>;
// The test program takes colours as RRGGBB, while the pipe carries B, G, R, A: "ff0000" arrives as
// 0, 0, 255, 255.
constexpr Pixel kRed{0, 0, 255, 255};
constexpr Pixel kBlue{255, 0, 0, 255};

TEST_F(WindowCapture, GivesZeroPicturesUntilTheWindowShowsAndThenItsColourAlsoWhenCovered) {
  auto a = program();
  ASSERT_TRUE(a);
  auto window = a->open("game", 320, 240, "ff0000", "normal", "Game");
  ASSERT_TRUE(window);
  ASSERT_TRUE(a->send("minimise game"));
  ASSERT_TRUE(wait_until([&] { return WindowSystem(connection_->get()).minimised(*window); }));
  start(*window, 320, 240);
  for (int i = 0; i < 5; ++i) {
    auto p = picture();
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](std::uint8_t b) { return b == 0; })) << i;
  }
  // Five pictures have come through the pipe, but the counter stays at zero: filler pictures are
  // not counted as frames of the window.
  EXPECT_EQ(feeder_->signals->frames.load(), 0u);

  ASSERT_TRUE(test::tool_runs("wmctrl", {"-i", "-a", std::to_string(*window)}));  // restores it
  EXPECT_TRUE(picture_until([&](const auto& p) { return at(p, 320, 160, 120) == kRed && at(p, 320, 0, 0) == kRed; }));
  EXPECT_GT(feeder_->signals->frames.load(), 0u);

  // Another program's window on top of it: the picture keeps the colour.
  auto b = program();
  ASSERT_TRUE(b);
  auto cover = b->open("cover", 400, 300, "00ff00", "normal", "Cover");
  ASSERT_TRUE(cover);
  ASSERT_TRUE(test::tool_runs("wmctrl", {"-i", "-r", std::to_string(*cover), "-e", "0,0,0,600,500"}));
  // The colour changes only after the cover is up, so blue cannot come from a picture taken before
  // the window was covered.
  ASSERT_TRUE(a->send("colour game 0000ff"));
  EXPECT_TRUE(picture_until([&](const auto& p) { return at(p, 320, 160, 120) == kBlue && at(p, 320, 10, 10) == kBlue; }));
}

TEST_F(WindowCapture, KeepsItsSizeWithBlackBarsAfterAResizeAndRaisesLostWhenTheWindowCloses) {
  auto a = program();
  ASSERT_TRUE(a);
  auto window = a->open("game", 320, 240, "ff0000", "normal", "Game");
  ASSERT_TRUE(window);
  start(*window, 320, 240);
  ASSERT_TRUE(picture_until([&](const auto& p) { return at(p, 320, 0, 0) == kRed; }));

  ASSERT_TRUE(a->send("resize game 160 240"));
  // 160 × 240 fitted into 320 × 240: 80 black columns on each side.
  EXPECT_TRUE(picture_until([&](const auto& p) {
    // The scale is the smaller of 320/160 and 240/240, so 1, and (320 - 160) / 2 = 80 columns
    // remain on each side. The picture fills columns 80 to 239; the bars differ from a black
    // window in having alpha 0.
    return at(p, 320, 79, 120) == Pixel{0, 0, 0, 0} && at(p, 320, 80, 120) == kRed && at(p, 320, 239, 120) == kRed &&
           at(p, 320, 240, 120) == Pixel{0, 0, 0, 0};
  }));

  // A switch to a window that cannot be captured keeps this one.
  feeder_->signals->switch_to.set(WindowHandle{0x7ffffff});
  // The feeder clears the request once it has dealt with it. Reading pictures meanwhile keeps the
  // pipe from filling up.
  ASSERT_TRUE(picture_until([&](const auto&) { return !feeder_->signals->switch_to.get(); }));
  ASSERT_TRUE(a->send("colour game 0000ff"));
  EXPECT_TRUE(picture_until([&](const auto& p) { return at(p, 320, 160, 120) == kBlue; }));

  ASSERT_TRUE(a->send("close game"));
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(picture_until([&](const auto&) { return feeder_->signals->lost.load(); }));
  const auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_LT(took, 900ms);
  // The last picture goes on while the window is lost.
  auto p = picture();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(at(p, 320, 160, 120), kBlue);

  // A switch to the program's next window follows it and lowers the flag.
  auto next = a->open("next", 320, 240, "00ff00", "normal", "Game");
  ASSERT_TRUE(next);
  feeder_->signals->switch_to.set(*next);
  // Both are required: the lowered flag shows that the loss is over, the green pixel that the
  // pictures come from the new window.
  EXPECT_TRUE(picture_until([&](const auto& p) {
    return !feeder_->signals->lost.load() && at(p, 320, 160, 120) == Pixel{0, 255, 0, 255};
  }));
}

TEST_F(WindowCapture, GivesOnePictureOfTheWindow) {
  auto a = program();
  ASSERT_TRUE(a);
  auto window = a->open("game", 64, 48, "0000ff", "normal", "Game");
  ASSERT_TRUE(window);
  auto frame = window_picture(display_, *window);
  ASSERT_TRUE(frame) << frame.error().fmt();
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ(frame->height, 48u);
  // Unlike the pipe's pictures, this one has red first: blue "0000ff" gives 0 at byte 0 and 255 at
  // byte 2.
  EXPECT_EQ(frame->pixels[0], 0);
  EXPECT_EQ(frame->pixels[2], 255);
}

// A server without Composite (Xvfb -extension Composite) of the test's own.
TEST(NoComposite, WindowSizeIsNoneAndTheFeederSaysWhy) {
  if (!test::tool_runs("sh", {"-c", "command -v Xvfb"})) GTEST_SKIP() << "needs Xvfb";
  // With -displayfd 1 Xvfb picks a free display number itself and writes it to its standard output
  // once it is ready, so no number has to be guessed.
  auto server = ChildProcess::spawn(
      ChildCommand{.program = "Xvfb", .args = {"-displayfd", "1", "-noreset", "-extension", "Composite", "-nolisten", "tcp",
                                               "-screen", "0", "640x480x24"}},
      ChildStdio{.out = ChildStream::Pipe});
  ASSERT_TRUE(server) << server.error().fmt();
  ChildPipe out = server->take_stdout();
  std::string number;
  // The number may arrive in pieces, so reading goes on to the newline; "7\n" becomes the display
  // name ":7". A read of zero bytes means the server has ended.
  while (number.find('\n') == std::string::npos) {
    char buffer[32];
    auto got = out.read_some(buffer);
    ASSERT_TRUE(got && *got > 0) << "Xvfb ended before it listened";
    number.append(buffer, *got);
  }
  const std::string name = ":" + number.substr(0, number.find('\n'));
  auto connection = XConnection::open(name);
  ASSERT_TRUE(connection) << connection.error();
  ::Display* dpy = connection->get();
  ::Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(dpy, window);
  XSync(dpy, False);

  X11Capture capture(name);
  // Here the outer layer is empty, unlike the BadWindow case, since the window exists but the
  // server cannot capture it.
  EXPECT_FALSE(capture.window_size(window).has_value());
  test::TempDir dir;
  auto folder = platform::PipeFolder::create(dir.path() / "pipes");
  ASSERT_TRUE(folder);
  auto feeder = start_window_feeder(name, *folder, "cap", WindowSpec{window, 100, 100, 30});
  ASSERT_FALSE(feeder);
  EXPECT_EQ(feeder.error().text(), "the X server does not offer Composite 0.2");
}

}  // namespace
}  // namespace zavo::x11
