// The real `zavo` program's page, driven through WebKitWebDriver under the
// test display: the page shows the capture state the program reports and
// follows its status events, the Capture view's buttons start capture, save
// the last seconds into the library and stop, and a SIGTERM while the page's
// commands are still running ends the program with status 0, and a page whose web process is
// killed (as a crash ends it) is loaded again. The program runs with
// "--automation" and every folder of it in a temporary folder; screenshots of
// the real window go to the build's "test-results".
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/host/shell/render_policy.hpp"
#include "core/base/process.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::run_tool;
using test::WebDriverSession;

// Polls `done` every 100 ms (each poll asks the driver) for up to 60 s.
template <class F>
bool wait_until(F done) {
  return test::wait_until(done, 60s, 100ms);
}

// "m:ss" (or "h:mm:ss") as seconds.
std::optional<int> clock_seconds(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"((?:(\d+):)?(\d+):(\d\d))"))) return std::nullopt;
  const int hours = m[1].matched ? std::stoi(m[1]) : 0;
  return hours * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

struct PageDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    // A short clip: soon possible.
    home.write_capture_settings(2, 30);
  }

  std::string log() const { return home.log(); }
  std::vector<fs::path> clips() const { return home.clips(); }

  bool click_button(const std::string& label) { return program.click("//button[normalize-space(.)='" + label + "']"); }
  std::string sidebar_status() {
    auto label = program.page().execute(
        "const b = document.querySelector('[aria-label^=\"Capture status:\"]');"
        "return b ? b.getAttribute('aria-label') : null;");
    return label && label->is_string() ? label->get<std::string>() : std::string();
  }
  std::string shown_time() {
    auto text = program.page().execute("const t = document.querySelector('.cp-time'); return t ? t.textContent : null;");
    return text && text->is_string() ? text->get<std::string>() : std::string();
  }
  // What `get_status` answers the page, through the page's own bridge.
  json engine_status() {
    const json status = program.invoke("get_status");
    return status.contains("ok") ? status["ok"] : status;
  }
};

TEST_F(PageDesktop, ShowsTheReportedCaptureStateAndFollowsStatusEvents) {
  if (!run_tool("sh", {"-c", "command -v xdotool"})) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  program.start_on_capture_view();
  EXPECT_EQ(engine_status()["capturing"], false);
  EXPECT_EQ(sidebar_status(), "Capture status: Idle, Capture is off");

  // Capture started outside the page (its global hotkey): the page hears of
  // it only through the program's status event.
  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));
  ASSERT_TRUE(wait_until([&] { return sidebar_status().starts_with("Capture status: Buffer live"); }))
      << sidebar_status() << "\n" << log();
  const json running = engine_status();
  EXPECT_EQ(running["capturing"], true) << running.dump();
  EXPECT_EQ(running["recording"], false);
  program.screenshot("program-buffering.png");

  ASSERT_TRUE(run_tool("xdotool", {"key", "alt+shift+F8"}));
  ASSERT_TRUE(wait_until([&] { return sidebar_status() == "Capture status: Idle, Capture is off"; })) << sidebar_status();
  EXPECT_EQ(engine_status()["capturing"], false);
}

TEST_F(PageDesktop, CaptureViewStartsCaptureSavesTheLastSecondsAndStops) {
  program.start_on_capture_view();
  program.screenshot("program-capture-idle.png");
  ASSERT_TRUE(click_button("Start capture")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return engine_status()["capturing"] == true; })) << program.page_text() << "\n" << log();
  ASSERT_TRUE(wait_until([&] { return program.button("Stop capture").has_value(); })) << program.page_text();

  // The buffered time shown grows.
  std::optional<int> first;
  ASSERT_TRUE(wait_until([&] { return (first = clock_seconds(shown_time())).has_value(); })) << shown_time();
  ASSERT_TRUE(wait_until([&] {
    auto now = clock_seconds(shown_time());
    return now && *now >= *first + 2;
  })) << shown_time();

  // Once the buffer holds the clip length, "Save last 2 s" files one clip.
  program.screenshot("program-capture-buffering.png");
  ASSERT_TRUE(click_button("Save last 2 s")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return clips().size() == 1; })) << program.page_text() << "\n" << log();
  EXPECT_GT(fs::file_size(clips()[0]), 0u);

  // The page tells of the saved clip in a dialog; closed, the view is free again.
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//*[@role='dialog']//h2[.='Clip saved']").has_value(); }))
      << program.page_text();
  program.screenshot("program-capture-saved.png");
  auto close = program.page().find_xpath("//*[@role='dialog']//button[@aria-label='Close dialog']");
  ASSERT_TRUE(close) << close.error();
  ASSERT_TRUE(program.page().click(*close));
  ASSERT_TRUE(wait_until([&] { return !program.page().find_xpath("//*[@role='dialog']").has_value(); })) << program.page_text();

  ASSERT_TRUE(click_button("Stop capture")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return engine_status()["capturing"] == false; }))
      << engine_status().dump() << "\n" << program.page_text() << "\n" << log();
  ASSERT_TRUE(wait_until([&] { return program.button("Start capture").has_value(); })) << program.page_text();
  EXPECT_EQ(sidebar_status(), "Capture status: Idle, Capture is off");
  EXPECT_EQ(clips().size(), 1u);
}

// The program's records reach the page with their keys in the records' own
// order, not sorted: the replies of get_status and get_app_settings and a
// status event, as the page parsed them from the program's text.
TEST_F(PageDesktop, RepliesAndStatusEventsArriveInTheKeyOrderOfTheirRecords) {
  program.start_on_capture_view();
  auto listening = program.page().execute_async(R"(
    const done = arguments[arguments.length - 1];
    window.statusTexts = [];
    window.__ZAVO_IPC__.listen("clips://event", (p) => { if (p.type === "status") window.statusTexts.push(JSON.stringify(p)); })
      .then((stop) => { window.stopListening = stop; done(true); }, (e) => done(String(e)));)");
  ASSERT_TRUE(listening && *listening == true) << (listening ? listening->dump() : listening.error());
  auto keys = [&](const std::string& command) -> json {
    auto got = program.page().execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__ZAVO_IPC__.invoke(arguments[0], {}).then((v) => done({text: JSON.stringify(v), keys: Object.keys(v),"
        " hotkeys: v.hotkeys ? Object.keys(v.hotkeys) : null}), (e) => done({failed: String(e)}));",
        json::array({command}));
    return got ? *got : json{{"failed", got.error()}};
  };
  const json status_keys = {"capturing",  "recording",    "bufferedSeconds",    "bufferBytes",   "recordingSeconds",
                            "displayId",  "displays",     "canChooseDisplays",  "encoder",       "audioTracks",
                            "bufferStorage", "autoCaptureTrigger", "captureTarget", "captureSource", "error",
                            "starting"};
  const json status = keys("get_status");
  EXPECT_EQ(status["keys"], status_keys) << status.dump();
  const json app_settings = keys("get_app_settings");
  EXPECT_EQ(app_settings["keys"], (json{"hotkeys", "startCaptureOnLaunch", "launchAtLogin", "startInTray",
                                        "closeToTray", "minimizeToTray", "ui"}))
      << app_settings.dump();
  EXPECT_EQ(app_settings["hotkeys"], (json{"saveClip", "toggleRecording", "toggleCapture", "reviewBuffer"}));

  // While capturing, the status events follow one another.
  const json started = keys("start_capture");
  ASSERT_EQ(started["keys"], status_keys) << started.dump() << "\n" << log();
  std::string event;
  ASSERT_TRUE(wait_until([&] {
    auto texts = program.page().execute("return window.statusTexts;");
    if (!texts || !texts->is_array() || texts->empty()) return false;
    event = texts->back().get<std::string>();
    return true;
  })) << log();
  const auto parsed = nlohmann::ordered_json::parse(event);
  json event_keys = json::array();
  for (const auto& [key, value] : parsed.items()) event_keys.push_back(key);
  json expected = json::array({"type"});
  for (const auto& key : status_keys) expected.push_back(key);
  EXPECT_EQ(event_keys, expected) << event;
  EXPECT_EQ(parsed["type"], "status");
  ASSERT_TRUE(keys("stop_capture")["keys"] == status_keys) << log();
}

TEST_F(PageDesktop, ASigtermWhileThePagesCommandsRunEndsWithStatusZero) {
  // The driver is the browser's parent: the session's shell in between runs
  // the program as its own child and writes down its pid and its exit status.
  program.start_on_capture_view();

  // Four settings updates are sent and none is awaited; the end comes 50 ms
  // later. Each names another FFmpeg, which the program then looks at anew.
  auto sent = program.page().execute_async(
      "const done = arguments[arguments.length - 1];"
      "const ipc = window.__ZAVO_IPC__;"
      "ipc.invoke('get_settings', {}).then((settings) => {"
      "  for (let i = 0; i < 4; ++i) {"
      "    const ffmpegPath = i % 2 ? null : '/usr/bin/ffmpeg';"
      "    ipc.invoke('update_settings', {settings: {...settings, ffmpegPath}}).catch(() => {});"
      "  }"
      "  done(true);"
      "}, (e) => done(String(e)));");
  ASSERT_TRUE(sent && *sent == true) << (sent ? sent->dump() : sent.error());
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);

  const auto status = program.wait_for_end();
  ASSERT_TRUE(status) << "the program did not end on SIGTERM\n" << program.report();
  EXPECT_EQ(*status, ExitStatus::exited(0)) << log();
}

// The web process behind the page ends as a crash ends it: the program loads
// its page again within 10 s, the new page answers its commands, and the
// capture that ran meanwhile goes on. The driver drops a session whose page's
// process ended, so the test starts the program itself and the driver reaches
// it through its inspector, once before the end and once after.
TEST_F(PageDesktop, AKilledWebProcessLoadsThePageAgainWhileCaptureGoesOn) {
  ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Inspected}));
  ASSERT_NO_FATAL_FAILURE(program.attach());
  ASSERT_TRUE(program.wait_for_button("Start capture")) << program.page_text() << "\n" << log();
  auto started = program.page().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZAVO_IPC__.invoke('start_capture', {}).then((s) => done(s.capturing), (e) => done(String(e)));");
  ASSERT_TRUE(started && *started == true) << (started ? started->dump() : started.error()) << "\n" << log();
  std::vector<pid_t> web;
  ASSERT_TRUE(wait_until([&] { return (web = test::children_named(program.pid(), "WebKitWebProcess")).size() == 1; }))
      << web.size() << " web processes";
  const int loads = home.count_in_log("page loaded");
  const int takes = home.count_in_log("pending UI action taken");
  ASSERT_GE(loads, 1) << log();

  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return home.count_in_log("page loaded") > loads; }, 10s, 100ms))
      << "the page was not loaded again\n" << log();
  EXPECT_EQ(home.count_in_log("the page's web process crashed; loading the page again"), 1) << log();
  const std::vector<pid_t> now = test::children_named(program.pid(), "WebKitWebProcess");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], web[0]);

  // The new page asks for its kept UI action, shows the capture that never
  // stopped and saves a clip from it.
  ASSERT_TRUE(wait_until([&] { return home.count_in_log("pending UI action taken") > takes; })) << log();
  ASSERT_NO_FATAL_FAILURE(program.attach());
  ASSERT_TRUE(wait_until([&] { return program.button("Stop capture").has_value(); })) << program.page_text() << "\n" << log();
  EXPECT_EQ(engine_status()["capturing"], true) << log();
  EXPECT_EQ(home.count_in_log("capture failed"), 0) << log();
  // A loaded machine may have buffered less than the clip so far.
  ASSERT_TRUE(wait_until([&] { return engine_status().value("bufferedSeconds", 0.0) >= 2.0; })) << log();
  auto saved = program.page().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZAVO_IPC__.invoke('save_clip', {seconds: 2, displays: null}).then((item) => done(item.kind),"
      " (e) => done(String(e && e.message ? e.message : e)));");
  EXPECT_TRUE(saved && *saved == "clip") << (saved ? saved->dump() : saved.error()) << "\n" << log();
  EXPECT_EQ(clips().size(), 1u);
  program.screenshot("program-page-loaded-again.png");

  ASSERT_NO_FATAL_FAILURE(program.stop());
}

// In the real window, at its default size and at the smallest it allows, no
// select of the Capture page cuts an option's text: the page check's own
// measure runs in the program's page, with sound from the window's app, the
// microphone and auto-start on, so that every select of the rail shows.
TEST_F(PageDesktop, TheCaptureSelectsShowEveryOptionWholeAtTheDefaultAndSmallestWindowSizes) {
  if (!run_tool("sh", {"-c", "command -v xdotool"})) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
  Settings settings = test::capture_settings(home.library(), 2, 30);
  settings.system_audio = true;
  settings.audio_source = AudioSource::Window;
  settings.microphone = "default";
  settings.auto_capture.enabled = true;
  ASSERT_TRUE(save_settings(home.config(), settings));
  program.start_on_capture_view();
  const std::string measure =
      test::read_file(fs::path(ZAVO_SOURCE_DIR) / "apps" / "desktop" / "web" / "e2e" / "harness" / "cut-selects.js");
  auto window = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^Zavo$"});
  ASSERT_TRUE(window && std::count(window->begin(), window->end(), '\n') == 1) << window.value_or("no window");
  window->pop_back();

  // The window's entry "main": its default inner size, then its minimum.
  for (const auto& [width, height] : {std::pair{1180, 820}, std::pair{920, 650}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ASSERT_TRUE(run_tool("xdotool", {"windowsize", *window, std::to_string(width), std::to_string(height)}));
    ASSERT_TRUE(wait_until([&] {
      auto inner = program.page().execute("return [innerWidth, innerHeight];");
      return inner && *inner == json::array({width, height});
    })) << size;
    ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//select[@aria-label='Microphone device']").has_value(); }))
        << program.page_text();
    auto names = program.page().execute(
        "return [...document.querySelectorAll('.capture-page select')].map((s) => s.getAttribute('aria-label') ||"
        " s.closest('label').querySelector('span').textContent.trim());");
    ASSERT_TRUE(names) << names.error();
    for (const char* name : {"Sound to capture", "Microphone device", "Resolution", "Frame rate", "Quality", "Encoder"})
      EXPECT_NE(std::find(names->begin(), names->end(), name), names->end()) << size << ": no select " << name;
    auto cut = program.page().execute(measure);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(*cut, json::array()) << size << ": option texts cut by their select: " << cut->dump();
    program.screenshot("program-capture-rail-" + size + ".png");
  }
}

// Where GL runs only in Mesa's software rasteriser (no render node, as under
// Xvfb here), the page's web process paints on the CPU: none of the web
// engine's GPU painting threads, which crashed inside swrast_dri.so, runs in it.
TEST_F(PageDesktop, OnSoftwareGlThePageIsPaintedOnTheCpu) {
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  if (shell::gpu_rendering_available("/dev/dri", software ? std::optional<std::string_view>(software) : std::nullopt))
    GTEST_SKIP() << "this machine draws with a GPU";
  program.start_on_capture_view();
  const std::optional<pid_t> zavo = test::program_with(ZAVO_BINARY, "XDG_RUNTIME_DIR=" + home.runtime().string());
  ASSERT_TRUE(zavo);
  const std::vector<pid_t> web = test::children_named(*zavo, "WebKitWebProcess");
  ASSERT_EQ(web.size(), 1u);
  program.screenshot("program-painted-on-the-cpu.png");  // the page is drawn
  std::vector<std::string> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(web[0]) / "task", ec)) {
    std::string name = test::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.starts_with("SkiaGPU")) threads.push_back(name);
  }
  EXPECT_EQ(threads, std::vector<std::string>{});
}

}  // namespace
}  // namespace zavo
