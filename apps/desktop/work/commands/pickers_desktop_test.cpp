// The real `zavo` program's source pickers and export dialog, driven through
// WebKitWebDriver under the test display: the screen picker shows a JPEG
// still of the display, the window picker lists an X window the test opens
// (with its thumbnail) and choosing it stores it as the window to capture, and
// a saved clip of a moving picture exported from the "Clip saved" dialog at a
// custom size of 1 MB lands in the exports folder and on the clipboard as a
// file list. A case whose commands this build does not offer yet is skipped
// with the command's own answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/window_manager.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::run_tool;
using test::WebDriverSession;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 60s) {
  return test::wait_until(done, limit, 100ms);
}

// "%20" and the like back to their bytes.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct PickersDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    home.write_capture_settings(8, 30);
  }

  // The reason this build cannot do a command, or none when it can: the
  // answer "unsupported", or a command the program does not know.
  static std::optional<std::string> lacking(const json& reply) {
    if (!reply.contains("failed")) return std::nullopt;
    const json& failed = reply["failed"];
    if (failed.is_object() && failed.value("code", "") == "unsupported") return failed.value("message", "unsupported");
    const std::string text = failed.is_string() ? failed.get<std::string>() : failed.value("message", "");
    if (text.find("not found") != std::string::npos || text.find("unknown command") != std::string::npos) return text;
    return std::nullopt;
  }
  json settings() {
    json got = program.invoke("get_settings");
    return got.contains("ok") ? got["ok"] : json();
  }
};

TEST_F(PickersDesktop, TheScreenPickerShowsAJpegStillOfTheTestDisplay) {
  program.start_on_capture_view();
  const json listed = program.invoke("list_displays");
  if (auto why = lacking(listed)) FAIL() << "list_displays: " << *why;
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].is_array() && !listed["ok"].empty()) << listed.dump();
  const std::string id = listed["ok"][0]["id"].get<std::string>();
  if (auto why = lacking(program.invoke("capture_preview", {{"displayId", id}, {"maxWidth", 960}})))
    FAIL() << "capture_preview: " << *why;

  // The first still of a display is never shown; the next one is.
  json still;
  ASSERT_TRUE(wait_until([&] {
    auto got = program.page().execute(
        "const i = document.querySelector('.screen-box .screen-still');"
        "return i && i.complete ? {src: i.src.slice(0, 23), width: i.naturalWidth, height: i.naturalHeight} : null;");
    if (!got || !got->is_object()) return false;
    still = *got;
    return still["width"].get<int>() > 0;
  })) << program.page_text();
  EXPECT_EQ(still["src"], "data:image/jpeg;base64,") << still.dump();
  EXPECT_LE(still["width"].get<int>(), 960);
  program.screenshot("program-screen-picker.png");
}

TEST_F(PickersDesktop, TheWindowPickerListsAnXWindowAndChoosingItStoresIt) {
  // The window program waits for a window manager to take its window.
  if (!run_tool("sh", {"-c", "command -v openbox && command -v wmctrl"}))
    GTEST_SKIP() << "needs openbox and wmctrl (scripts/setup installs them)";
  auto wm = test::start_window_manager(home.dir / "wm");
  ASSERT_TRUE(wm) << wm.error().fmt();
  auto windows = test::TestWindowProgram::start();
  ASSERT_TRUE(windows) << windows.error().fmt();
  const std::string title = "Zavo picker test window";
  auto opened = windows->open("picked", 480, 320, "2080ff", "normal", title);
  ASSERT_TRUE(opened) << opened.error().fmt();
  program.start_on_capture_view();
  if (auto why = lacking(program.invoke("list_windows"))) FAIL() << "list_windows: " << *why;

  ASSERT_TRUE(program.click("//button[@role='radio' and normalize-space(.)='Window']")) << program.page_text();
  const std::string card = "//button[@role='option'][.//span[normalize-space(.)='" + title + "']]";
  ASSERT_TRUE(wait_until([&] { return program.find(card).has_value(); })) << program.page_text();
  // Its thumbnail comes once the listing is in.
  const json listed = program.invoke("list_windows");
  std::string window_id;
  for (const auto& w : listed.value("ok", json::array()))
    if (w.value("title", "") == title) window_id = w.value("id", "");
  ASSERT_FALSE(window_id.empty()) << listed.dump();
  if (auto why = lacking(program.invoke("window_preview", {{"id", window_id}, {"maxWidth", 320}}))) FAIL() << "window_preview: " << *why;
  EXPECT_TRUE(wait_until([&] { return program.find(card + "//img[starts-with(@src, 'data:image/')]").has_value(); })) << program.page_text();
  program.screenshot("program-window-picker.png");

  ASSERT_TRUE(program.click(card)) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    const json s = settings();
    return s.is_object() && s["captureWindow"].is_object() && s["captureWindow"].value("title", "") == title;
  })) << settings().dump();
  const json chosen = settings()["captureWindow"];
  EXPECT_EQ(chosen["id"], window_id);
  EXPECT_FALSE(chosen.value("exe", "").empty()) << chosen.dump();
  // Written to the settings file, not only held by the program.
  EXPECT_NE(test::read_file(home.config() / "settings.json").find(title), std::string::npos);
}

TEST_F(PickersDesktop, AClipExportedAtOneMegabyteIsInTheExportsFolderAndOnTheClipboard) {
  if (!run_tool("sh", {"-c", "command -v ffplay && command -v xclip"}))
    GTEST_SKIP() << "needs ffplay and xclip (scripts/setup installs them)";
  // A moving picture of noise right of the program's window (the window
  // under the pointer has the focus, and the page opens its dialog only
  // while it has it), so the clip cannot be small.
  auto player = ChildProcess::spawn(
      {"ffplay",
       {"-loglevel", "error", "-an", "-noborder", "-left", "1200", "-top", "0", "-x", "720", "-y", "1080", "-f", "lavfi", "-i",
        "nullsrc=s=90x135:r=15,geq=lum='random(1)*255':cb='random(2)*255':cr=128,scale=720:1080:flags=neighbor"},
       {},
       {}});
  ASSERT_TRUE(player) << player.error().fmt();

  program.start_on_capture_view();
  if (auto why = lacking(program.invoke("clipboard_copy_file", {{"path", (home.dir / "none.mp4").string()}})))
    FAIL() << "clipboard_copy_file: " << *why;

  ASSERT_TRUE(wait_until([&] {
    auto focused = program.page().execute("return document.hasFocus();");
    return focused && *focused == true;
  }, 10s)) << "the page has no focus";
  ASSERT_TRUE(program.click("//button[normalize-space(.)='Start capture']")) << program.page_text();
  // Once the buffer holds more than the clip length, the clip is saved.
  ASSERT_TRUE(wait_until([&] {
    const json status = program.invoke("get_status");
    return status.contains("ok") && status["ok"].value("bufferedSeconds", 0.0) >= 9.0;
  })) << program.invoke("get_status").dump() << "\n" << home.log();
  ASSERT_TRUE(program.click("//button[normalize-space(.)='Save last 8 s']")) << program.page_text() << "\n" << home.log();
  const std::string saved = "//*[@role='dialog'][.//h2[.='Clip saved']]";
  ASSERT_TRUE(wait_until([&] { return program.find(saved).has_value(); })) << program.page_text() << "\n" << home.log();
  ASSERT_TRUE(program.click(saved + "//button[normalize-space(.)='Export…']")) << program.page_text();
  const std::string dialog = "//*[@role='dialog'][.//h2[.='Export a copy']]";
  ASSERT_TRUE(wait_until([&] { return program.find(dialog).has_value(); })) << program.page_text();
  ASSERT_EQ(home.clips().size(), 1u);
  ASSERT_GT(fs::file_size(home.clips()[0]), 1'000'000u) << "the clip already fits 1 MB; the test needs a larger one";

  // "Custom size" at 1 MB, typed into its field.
  auto typed = program.page().act(R"(
    const field = document.getElementById('export-custom-mb');
    if (!field) return 'no field';
    field.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '1');
    field.dispatchEvent(new Event('input', {bubbles: true}));
    field.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    return 'typed';)");
  ASSERT_TRUE(typed && *typed == "typed") << (typed ? typed->dump() : typed.error());
  ASSERT_TRUE(wait_until([&] {
    auto side = program.page().execute(
        "const r = document.querySelector('input[type=radio]:checked');"
        "const l = r && r.closest('label');"
        "return l ? l.textContent : null;");
    return side && side->is_string() && side->get<std::string>().find("Custom size") != std::string::npos &&
           side->get<std::string>().find("≈ ") != std::string::npos;
  })) << program.page_text();
  program.screenshot("program-export-form.png");

  ASSERT_TRUE(program.click(dialog + "//button[normalize-space(.)='Copy to clipboard']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.page_text().find("Copied to the clipboard") != std::string::npos; }, 120s))
      << program.page_text() << "\n" << home.log();
  program.screenshot("program-export-done.png");

  std::vector<fs::path> exports;
  for (const auto& e : fs::directory_iterator(home.local() / "exports"))
    if (e.path().extension() == ".mp4") exports.push_back(e.path());
  ASSERT_EQ(exports.size(), 1u);
  const auto size = fs::file_size(exports[0]);
  EXPECT_GT(size, 0u);
  EXPECT_LE(size, 970'000u);

  auto uris = run_tool("xclip", {"-selection", "clipboard", "-t", "text/uri-list", "-o"});
  ASSERT_TRUE(uris) << "the clipboard offers no text/uri-list";
  std::string first = uris->substr(0, uris->find_first_of("\r\n"));
  ASSERT_EQ(first.rfind("file://", 0), 0u) << *uris;
  EXPECT_EQ(fs::path(percent_decoded(first.substr(7))), exports[0]) << *uris;
}

}  // namespace
}  // namespace zavo
