// The real `zavo` program's Settings view and first-run screen, driven through
// WebKitWebDriver under the test display: the tool report names the FFmpeg of
// this machine and its version; a frame rate and a clip length changed in the
// view and stored with Save are in "settings.json"; while capturing, the lock
// line shows and the frame-rate select is disabled; the output device select
// lists the test PulseAudio sink. Started with a PATH and data folder without
// FFmpeg, the program shows the manual install page, and once ffmpeg is linked
// into that PATH, "Check again" brings the Capture view. Every folder of the
// program lies in a temporary folder; screenshots go to the build's
// "test-results".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::run_tool;
using test::WebDriverSession;

template <class F>
bool wait_until(F done) {
  return test::wait_until(done, 60s, 100ms);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct SettingsViewDesktop : ::testing::Test {
  test::ProgramHome home;
  std::unique_ptr<test::PulseServer> pulse;  // the program's sound server: it goes after the program
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    if (!run_tool("sh", {"-c", "command -v ffmpeg"})) GTEST_SKIP() << "needs ffmpeg on PATH";
  }

  // The program as the driver's browser, with `extra` added to its environment.
  void start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .env = std::move(extra)}));
  }

  bool click_button(const std::string& label) { return program.click("//button[normalize-space(.)='" + label + "']"); }
  bool open_settings() {
    return wait_until([&] {
             auto nav = program.page().find_xpath("//button[@title='Settings (Ctrl+3)']");
             return nav && program.page().click(*nav).has_value();
           }) &&
           wait_until([&] { return program.page().find_xpath("//section[@aria-labelledby='s-ffmpeg']").has_value(); });
  }
  json stored_settings() const {
    const fs::path file = home.config() / "settings.json";
    if (!fs::exists(file)) return json::object();
    try {
      return json::parse(test::read_file(file));
    } catch (...) {
      return json::object();
    }
  }
};

TEST_F(SettingsViewDesktop, TheToolReportNamesThisMachinesFfmpegAndItsVersion) {
  home.write_capture_settings(2, 30);
  start();
  ASSERT_TRUE(open_settings()) << program.page_text();
  const std::string ffmpeg = trimmed(*run_tool("sh", {"-c", "command -v ffmpeg"}));
  // "ffmpeg version 5.1.6-0+deb12u1 Copyright …": the word after "ffmpeg version".
  const std::string banner = *run_tool(ffmpeg, {"-version"});
  const std::string version = banner.substr(15, banner.find(' ', 15) - 15);

  json report;
  ASSERT_TRUE(wait_until([&] {
    report = program.js(
        "const out = {}; for (const dt of document.querySelectorAll('.tool-report .kv dt'))"
        " out[dt.textContent] = dt.nextElementSibling.textContent;"
        " const pill = document.querySelector('.tool-report .status-pill');"
        " out.pill = pill ? pill.textContent : null; return out;");
    return report.contains("ffmpeg");
  })) << report.dump() << "\n" << program.page_text();
  EXPECT_EQ(report["pill"], "FFmpeg found");
  EXPECT_EQ(report["ffmpeg"], ffmpeg);
  EXPECT_EQ(report["Version"], version) << banner.substr(0, 80);
  EXPECT_NE(report["H.264 encoders"], "none") << "this machine's FFmpeg has libx264";
  program.screenshot("program-settings.png");
}

TEST_F(SettingsViewDesktop, AFrameRateAndClipLengthSavedThroughSaveAreInTheSettingsFile) {
  home.write_capture_settings(2, 30);
  start();
  ASSERT_TRUE(open_settings()) << program.page_text();
  ASSERT_EQ(stored_settings()["fps"], 15);

  // The user's choices, as the page's own controls receive them: a frame rate picked, then a
  // clip length typed and left.
  auto picked = program.page().act(R"(
    const fps = document.getElementById('settings-fps');
    fps.value = '30';
    fps.dispatchEvent(new Event('input', { bubbles: true }));
    fps.dispatchEvent(new Event('change', { bubbles: true }));)");
  ASSERT_TRUE(picked) << picked.error();
  auto typed = program.page().act(R"(
    const clip = document.getElementById('settings-clip');
    clip.focus();
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(clip, '12');
    clip.dispatchEvent(new Event('input', { bubbles: true }));
    clip.blur();)");
  ASSERT_TRUE(typed) << typed.error();
  // A lost choice shows as the stored value coming back.
  json changed;
  ASSERT_TRUE(wait_until([&] {
    changed = program.js("return [document.getElementById('settings-fps').value, document.getElementById('settings-clip').value];");
    return changed == json::array({"30", "12"});
  })) << changed.dump();
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//div[contains(@class,'save-bar is-visible')]").has_value(); }))
      << program.page_text();
  ASSERT_TRUE(click_button("Save changes")) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    const json stored = stored_settings();
    return stored["fps"] == 30 && stored["clipSeconds"] == 12;
  })) << stored_settings().dump() << "\n" << home.log();
  ASSERT_TRUE(wait_until([&] { return program.page_text().find("Settings saved") != std::string::npos; })) << program.page_text();
  EXPECT_FALSE(program.page().find_xpath("//div[contains(@class,'save-bar is-visible')]").has_value());
  EXPECT_EQ(stored_settings()["bufferSeconds"], 30);
}

TEST_F(SettingsViewDesktop, WhileCapturingTheLockLineShowsAndTheFrameRateIsLocked) {
  home.write_capture_settings(2, 30);
  start();
  ASSERT_TRUE(open_settings()) << program.page_text();
  auto fps = program.page().find_xpath("//select[@id='settings-fps']");
  ASSERT_TRUE(fps) << fps.error();
  EXPECT_EQ(program.page().enabled(*fps).value_or(false), true);

  const json started = program.invoke("start_capture");
  ASSERT_TRUE(started.contains("ok")) << started.dump() << "\n" << home.log();
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//div[contains(@class,'settings-lock')]").has_value(); }))
      << program.page_text();
  EXPECT_NE(program.page_text().find("Capture is running: display, video, audio and FFmpeg settings are locked until you stop it."),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return program.page().enabled(*fps).value_or(true) == false; }));
  auto library = program.page().find_xpath("//input[@id='settings-library']");
  ASSERT_TRUE(library);
  EXPECT_EQ(program.page().enabled(*library).value_or(false), true) << "the library folder is not locked";
  program.screenshot("program-settings-locked.png");

  ASSERT_TRUE(program.invoke("stop_capture").contains("ok")) << home.log();
  ASSERT_TRUE(wait_until([&] { return !program.page().find_xpath("//div[contains(@class,'settings-lock')]").has_value(); }));
  EXPECT_EQ(program.page().enabled(*fps).value_or(false), true);
}

TEST_F(SettingsViewDesktop, TheOutputDeviceSelectListsTheTestSink) {
  std::string why;
  pulse = test::PulseServer::start(&why);
  if (!pulse) GTEST_SKIP() << "no PulseAudio daemon: " << why;
  Settings settings = test::capture_settings(home.library(), 2, 30);
  settings.system_audio = true;
  ASSERT_TRUE(save_settings(home.config(), settings));
  start();  // the program inherits the daemon's PULSE_SERVER
  ASSERT_TRUE(open_settings()) << program.page_text();

  const json devices = program.invoke("list_audio_devices");
  ASSERT_TRUE(devices.contains("ok")) << devices.dump();

  json options;
  ASSERT_TRUE(wait_until([&] {
    options = program.js(
        "const s = document.getElementById('settings-output-device');"
        " return s && !s.disabled ? [...s.options].map((o) => o.textContent) : null;");
    return options.is_array() && options.size() > 1;
  })) << options.dump() << "\n" << devices.dump() << "\n" << program.page_text();
  EXPECT_EQ(options.front(), "Default output");
  EXPECT_NE(std::find(options.begin(), options.end(), json("Zavo-Null")), options.end()) << options.dump();
}

TEST_F(SettingsViewDesktop, WithoutFfmpegTheManualPageShowsAndCheckAgainFindsItOnceLinked) {
  const fs::path bin = home.dir / "bin";
  fs::create_directories(bin);
  home.write_capture_settings(2, 30);
  start({{"PATH", bin.string()}});

  ASSERT_TRUE(wait_until([&] {
    return program.page().find_xpath("//h2[normalize-space(.)='Install FFmpeg to start capturing']").has_value();
  })) << program.page_text() << "\n" << home.log();
  const std::string text = program.page_text();
  EXPECT_NE(text.find("sudo apt install ffmpeg"), std::string::npos) << text;
  EXPECT_EQ(text.find("Automatic install failed"), std::string::npos) << text;
  EXPECT_FALSE(program.button("Install automatically").has_value());
  program.screenshot("program-first-run-manual.png");

  const std::string ffmpeg = trimmed(*run_tool("sh", {"-c", "command -v ffmpeg"}));
  const std::string ffprobe = trimmed(*run_tool("sh", {"-c", "command -v ffprobe"}));
  fs::create_symlink(ffmpeg, bin / "ffmpeg");
  fs::create_symlink(ffprobe, bin / "ffprobe");
  ASSERT_TRUE(click_button("Check again")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.button("Start capture").has_value(); })) << program.page_text() << "\n" << home.log();
  const json tools = program.invoke("get_tools");
  EXPECT_EQ(tools["ok"]["ffmpeg"], (bin / "ffmpeg").string()) << tools.dump();
}

}  // namespace
}  // namespace zavo
