// The real `zavo` program under the test display with a window manager and a
// tray on a private session bus: the window shows the page, a second start
// brings it back from the tray, and it reopens where it was left; where no
// tray runs, closing or minimising never hides it; its edges resize it. Every folder of the
// program lies in a temporary folder (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR, HOME).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/status_notifier_host.hpp"
#include "tests/support/window_manager.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nlohmann::json;
using test::run_tool;
using test::wait_until;

struct Where {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Where&) const = default;
};

struct MainWindowDesktop : ::testing::Test {
  test::ProgramHome home;
  std::optional<ChildProcess> wm;
  std::unique_ptr<test::StatusNotifierHost> bus;
  bool with_tray = true;  // the private bus has a tray watcher

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    if (!run_tool("sh", {"-c", "command -v openbox && command -v xdotool && command -v wmctrl && command -v dbus-daemon"}))
      GTEST_SKIP() << "needs openbox, xdotool, wmctrl and dbus-daemon (scripts/setup installs them)";
    std::string why;
    bus = test::StatusNotifierHost::start(&why, with_tray);
    ASSERT_TRUE(bus) << why;
    auto started = test::start_window_manager(home.dir.path());
    ASSERT_TRUE(started) << started.error().fmt();
    wm = std::move(*started);
  }

  fs::path state_file() const { return home.config() / "window-state.json"; }
  int count_in_log(const std::string& text) const { return home.count_in_log(text); }
  std::string log() const { return home.log(); }

  // Starts the program on the private bus.
  void start(test::ProgramSession& program) {
    ASSERT_NO_FATAL_FAILURE(program.start({.env = test::private_bus_env(bus->address())}));
  }

  // The program's visible top-level window, if there is exactly one.
  static std::optional<std::string> visible_window() {
    auto out = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^Zavo$"});
    if (!out) return std::nullopt;
    std::vector<std::string> ids;
    std::string line;
    for (char c : *out) {
      if (c == '\n') {
        if (!line.empty()) ids.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (ids.size() != 1) return std::nullopt;
    return ids[0];
  }

  static std::optional<Where> where(const std::string& id) {
    auto out = run_tool("xwininfo", {"-id", id});
    if (!out) return std::nullopt;
    auto field = [&](const char* name) -> std::optional<int> {
      std::smatch m;
      if (!std::regex_search(*out, m, std::regex(std::string(name) + R"(:\s+(-?\d+))"))) return std::nullopt;
      return std::stoi(m[1]);
    };
    auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y"), w = field("Width"),
         h = field("Height");
    if (!x || !y || !w || !h) return std::nullopt;
    return Where{*x, *y, *w, *h};
  }
};

TEST_F(MainWindowDesktop, ShowsThePageComesBackOnASecondStartAndReopensWhereItWasLeft) {
  test::ProgramSession first(home);
  ASSERT_NO_FATAL_FAILURE(start(first));
  ASSERT_TRUE(first.wait_for_page()) << first.report();
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = visible_window()).has_value(); }));

  // Moved by the user, then closed: the window goes to the tray, the
  // placement is written and the program keeps running.
  ASSERT_TRUE(run_tool("xdotool", {"windowmove", *id, "211", "157"}));
  std::optional<Where> left;
  ASSERT_TRUE(wait_until([&] { return (left = where(*id)) && left->x != 0 && left->y != 0 && left->x < 400; }));
  ASSERT_TRUE(wait_until([&] {
    auto w = where(*id);
    return w && *w == *left;  // settled
  }));
  left = where(*id);
  ASSERT_TRUE(run_tool("wmctrl", {"-c", "Zavo"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("window released to the tray") == 1; })) << log();
  ASSERT_TRUE(wait_until([&] { return !visible_window(); }));
  EXPECT_FALSE(first.ended()) << "the program ended with its window";
  ASSERT_TRUE(fs::exists(state_file()));

  // A second start hands over and ends; the first one shows its window again.
  test::ProgramSession second(home);
  ASSERT_NO_FATAL_FAILURE(start(second));
  auto second_status = second.wait_for_end();
  ASSERT_TRUE(second_status) << second.report();
  EXPECT_TRUE(second_status->success()) << second_status->describe();
  ASSERT_TRUE(wait_until([&] { return count_in_log("page loaded") == 2 && visible_window(); }));
  EXPECT_EQ(where(*visible_window()), left);

  ASSERT_NO_FATAL_FAILURE(first.stop());

  // Started anew: the window opens where it was left.
  test::ProgramSession third(home);
  ASSERT_NO_FATAL_FAILURE(start(third));
  ASSERT_TRUE(wait_until([&] { return count_in_log("page loaded") == 3 && visible_window(); }))
      << log();
  EXPECT_EQ(where(*visible_window()), left);
  ASSERT_NO_FATAL_FAILURE(third.stop());
}

TEST_F(MainWindowDesktop, MinimisingGoesToTheTrayAndAQuittingCloseEndsTheProgram) {
  test::ProgramSession first(home);
  ASSERT_NO_FATAL_FAILURE(start(first));
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return count_in_log("page loaded") == 1 && (id = visible_window()); }));
  ASSERT_TRUE(run_tool("xdotool", {"windowminimize", *id}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("window released to the tray") == 1; })) << log();
  EXPECT_FALSE(first.ended());
  ASSERT_NO_FATAL_FAILURE(first.stop());

  // With close-to-tray off, closing the idle window saves the placement and ends the program.
  test::write_file(home.config() / "app-settings.json", R"({"closeToTray": false})");
  fs::remove(state_file());
  test::ProgramSession second(home);
  ASSERT_NO_FATAL_FAILURE(start(second));
  ASSERT_TRUE(wait_until([&] { return count_in_log("page loaded") == 2 && (id = visible_window()); }));
  ASSERT_TRUE(run_tool("wmctrl", {"-c", "Zavo"}));
  auto status = second.wait_for_end();
  ASSERT_TRUE(status) << "the program did not end with its window\n" << second.report();
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(fs::exists(state_file()));
}

// The frameless window under a window manager: its WM_CLASS is the menu
// entry's StartupWMClass; a drag of its bottom-right corner resizes it, never
// below 920 × 650, and the placement file records the new size; the page's
// scroll bar at the window's right edge still takes its clicks.
TEST_F(MainWindowDesktop, TheEdgesResizeTheWindowAndTheScrollBarBesideThemStillScrolls) {
  test::ProgramSession program(home);
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .env = test::private_bus_env(bus->address())}));
  ASSERT_TRUE(program.wait_for_page()) << program.report();
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return (id = visible_window()).has_value(); }));

  std::smatch wm_class;
  const std::string entry = test::read_file(fs::path(ZAVO_SOURCE_DIR) / "apps/desktop/packaging/io.zavo.app.desktop");
  ASSERT_TRUE(std::regex_search(entry, wm_class, std::regex(R"(\nStartupWMClass=([^\n]+)\n)"))) << entry;
  EXPECT_EQ(run_tool("xprop", {"-id", *id, "WM_CLASS"}),
            "WM_CLASS(STRING) = \"" + wm_class[1].str() + "\", \"" + wm_class[1].str() + "\"\n");

  std::optional<Where> at;
  ASSERT_TRUE(wait_until([&] {
    auto before = where(*id);
    at = where(*id);
    // shown at its default size, settled, and the page laid out at that size
    return before && at && *before == *at && at->width == 1180 &&
           program.js("return [window.innerWidth, window.innerHeight];") == json::array({at->width, at->height});
  }));
  // Presses the button at the window's bottom-right corner, moves the pointer
  // by (dx, dy) from there until the window has the size `done` waits for,
  // and lets go; the window's place and size then.
  auto drag_corner = [&](int dx, int dy, auto done) {
    const Where from = *where(*id);
    const int x = from.x + from.width - 2, y = from.y + from.height - 2;
    EXPECT_TRUE(run_tool("xdotool", {"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
    // The window manager follows the pointer once it has taken it: moved again until it has.
    const bool reached = wait_until([&] {
      (void)run_tool("xdotool", {"mousemove", std::to_string(x + dx - 1), std::to_string(y + dy), "mousemove",
                                 std::to_string(x + dx), std::to_string(y + dy)});
      auto now = where(*id);
      return now && done(*now);
    });
    EXPECT_TRUE(run_tool("xdotool", {"mouseup", "1"}));
    EXPECT_TRUE(reached) << "the window did not follow the corner; it is " << where(*id)->width << " x "
                         << where(*id)->height;
    // Settled, and taken by the program: its page has the window's new size.
    Where settled;
    EXPECT_TRUE(wait_until([&] {
      auto a = where(*id);
      auto b = where(*id);
      if (!a || !b || !(*a == *b)) return false;
      settled = *a;
      const json page = program.js("return [window.innerWidth, window.innerHeight];");
      return page == json::array({settled.width, settled.height});
    })) << program.js("return [window.innerWidth, window.innerHeight];").dump();
    return settled;
  };
  auto near = [](int a, int b) { return a >= b - 2 && a <= b + 2; };

  // Inward past the smallest size: it stops at 920 × 650, its top-left corner where it was.
  const Where big = *at;
  const Where small = drag_corner(-600, -500, [](const Where& w) { return w.width == 920 && w.height == 650; });
  EXPECT_EQ(small.width, 920);
  EXPECT_EQ(small.height, 650);
  EXPECT_EQ(small.x, big.x);
  EXPECT_EQ(small.y, big.y);

  // Outward by (+100, +80): that much bigger.
  const Where grown = drag_corner(100, 80, [&](const Where& w) { return near(w.width, 1020) && near(w.height, 730); });
  EXPECT_TRUE(near(grown.width, 1020) && near(grown.height, 730)) << grown.width << " x " << grown.height;

  // The Library, its list longer than the window: the scroll bar of the page
  // at the window's right edge scrolls at a click beside the resize strip.
  ASSERT_TRUE(program.click("//button[contains(@class,'nav-item')][.//span[normalize-space(.)='Library']]")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.find("//section[@aria-label='Library']").has_value(); }));
  const json scroller = program.js(
      "const main = document.querySelector('.library-main');"
      "const tall = document.createElement('div'); tall.style.height = '4000px'; main.appendChild(tall);"
      "const m = document.querySelector('.main-content'); const r = m.getBoundingClientRect();"
      "return {right: r.right, width: window.innerWidth, scrolls: m.scrollHeight > m.clientHeight, top: m.scrollTop};");
  ASSERT_EQ(scroller.value("right", 0.0), scroller.value("width", -1.0)) << scroller.dump();
  ASSERT_EQ(scroller.value("scrolls", false), true) << scroller.dump();
  ASSERT_EQ(scroller.value("top", -1.0), 0.0) << scroller.dump();
  const Where now = *where(*id);
  ASSERT_TRUE(run_tool("xdotool", {"mousemove", std::to_string(now.x + now.width - 6), std::to_string(now.y + now.height - 40),
                                   "click", "1"}));
  EXPECT_TRUE(wait_until([&] {
    const json top = program.js("return document.querySelector('.main-content').scrollTop;");
    return top.is_number() && top.get<double>() > 0;
  })) << "the page did not scroll";
  EXPECT_EQ(where(*id), now);  // and the window kept its size

  // Closed to the tray: the placement file holds the new size.
  ASSERT_TRUE(run_tool("wmctrl", {"-c", "Zavo"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("window released to the tray") == 1; })) << log();
  const json saved = json::parse(test::read_file(state_file()), nullptr, false);
  EXPECT_EQ(saved.value("width", 0), grown.width) << saved.dump();
  EXPECT_EQ(saved.value("height", 0), grown.height) << saved.dump();
  ASSERT_NO_FATAL_FAILURE(program.stop());
}

// A session bus without a tray watcher: nothing shows Zavo's icon.
struct NoTrayMainWindowDesktop : MainWindowDesktop {
  NoTrayMainWindowDesktop() { with_tray = false; }
};

// Whether the window is minimised (iconic) as the window manager has it.
bool minimised(const std::string& id) {
  auto out = run_tool("xprop", {"-id", id, "_NET_WM_STATE"});
  return out && out->find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

TEST_F(NoTrayMainWindowDesktop, CloseAndMinimiseNeverHideTheWindowAndAnIdleCloseEnds) {
  // Buffered on disk: a segment shows that the capture runs.
  Settings settings = test::capture_settings(home.library(), 1, 10);
  settings.buffer_storage = BufferStorage::Disk;
  ASSERT_TRUE(save_settings(home.config(), settings));
  test::ProgramSession first(home);
  ASSERT_NO_FATAL_FAILURE(start(first));
  std::optional<std::string> id;
  ASSERT_TRUE(wait_until([&] { return count_in_log("page loaded") == 1 && (id = visible_window()); })) << log();

  // Minimised, it stays minimised (not released), and comes back.
  ASSERT_TRUE(run_tool("xdotool", {"windowminimize", *id}));
  ASSERT_TRUE(wait_until([&] { return minimised(*id); }));
  std::this_thread::sleep_for(300ms);  // the program has heard of it
  EXPECT_EQ(count_in_log("window released to the tray"), 0) << log();
  ASSERT_TRUE(run_tool("wmctrl", {"-a", "Zavo"}));
  ASSERT_TRUE(wait_until([&] { return !minimised(*id); }));

  // Closed while capturing: the capture runs on and the window is minimised, never hidden.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));
  ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << log();
  ASSERT_TRUE(run_tool("wmctrl", {"-c", "Zavo"}));
  ASSERT_TRUE(wait_until([&] { return count_in_log("window minimised: no tray shows Zavo's icon") == 1; }))
      << log() << "\nended: " << (first.ended() ? first.ended()->describe() : std::string("no"));
  EXPECT_TRUE(wait_until([&] { return minimised(*id); }));
  EXPECT_EQ(count_in_log("window released to the tray"), 0);
  EXPECT_EQ(count_in_log("Zavo is in the tray"), 0);
  EXPECT_FALSE(first.ended());

  // Idle again, a close ends the program as with close-to-tray off.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));
  ASSERT_TRUE(wait_until([&] { return home.segments() == 0; })) << log();
  ASSERT_TRUE(run_tool("wmctrl", {"-c", "Zavo"}));
  auto status = first.wait_for_end();
  ASSERT_TRUE(status) << "the program did not end with its window\n" << first.report();
  EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
}  // namespace zavo
