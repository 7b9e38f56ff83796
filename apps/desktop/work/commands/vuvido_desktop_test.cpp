// Vuvido in the real `zavo` program, driven through WebKitWebDriver under the
// test display, with the system sound of a private PulseAudio daemon whose
// null sink plays a tone: after a few seconds of capture Vuvido freezes the
// buffer, its video plays over the program's asset server, a 2 s range saves a
// clip of about that length with sound, the same range with the sound track
// switched off saves one without an audio stream, and closing the panel
// removes that snapshot's files from the review folder. A build whose buffer
// review commands answer "unsupported" skips, saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/webdriver.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::probed_duration;
using test::run_tool;
using test::WebDriverSession;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 60s) {
  return test::wait_until(done, limit, 100ms);
}

// The number of audio streams of a file, or -1 when ffprobe cannot read it.
int audio_streams(const fs::path& file) {
  auto out = run_tool("ffprobe", {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", file.string()});
  if (!out) return -1;
  int n = 0;
  for (char c : *out) n += c == '\n';
  return n;
}

struct VuvidoDesktop : ::testing::Test {
  test::ProgramHome home;
  std::unique_ptr<test::PulseServer> pulse;
  std::unique_ptr<test::TonePlayer> tone;
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    if (!run_tool("sh", {"-c", "command -v ffprobe"})) GTEST_SKIP() << "needs ffprobe (scripts/setup installs FFmpeg)";
    ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
    std::string why;
    pulse = test::PulseServer::start(&why);
    ASSERT_TRUE(pulse) << why;
    // A 2 s clip length, so that Vuvido opens on a 2 s selection; the system sound
    // is the null sink's monitor, which hears the tone.
    ASSERT_NO_FATAL_FAILURE(home.write_capture_settings(2, 30, true));
    tone = test::play_tone(home.dir / "tone.wav", 440.0, 90.0);
    ASSERT_TRUE(tone->started());
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven}));
    ASSERT_TRUE(wait_until([&] { return button("Start capture").has_value(); })) << program.page_text();
  }

  fs::path review_dir() const { return home.local() / "review"; }
  std::vector<fs::path> files_of(const std::string& id) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(review_dir(), ec))
      if (e.path().filename().string().starts_with(id)) out.push_back(e.path());
    return out;
  }

  std::string text_of(const std::string& selector) {
    const json got = program.js("const e = document.querySelector('" + selector + "'); return e ? e.textContent : null;");
    return got.is_string() ? got.get<std::string>() : std::string();
  }
  // The button whose whole text or label is `label`, inside `scope` (an XPath; the page by default).
  std::optional<std::string> button(const std::string& label, const std::string& scope = "") {
    return program.find(scope + "//button[normalize-space(.)='" + label + "' or @aria-label='" + label + "']");
  }
  bool click_button(const std::string& label, const std::string& scope = "") {
    return program.click(scope + "//button[normalize-space(.)='" + label + "' or @aria-label='" + label + "']");
  }
  static constexpr const char* kPanel = "//section[contains(@class,'scroll-panel')]";
  bool click_in_panel(const std::string& label) { return click_button(label, kPanel); }

  std::set<fs::path> clip_set() const {
    auto list = home.clips();
    return {list.begin(), list.end()};
  }
  // Saves the selection and waits for the one new clip.
  std::optional<fs::path> save_clip(const std::string& label) {
    const auto before = clip_set();
    if (!click_in_panel(label)) return std::nullopt;
    std::optional<fs::path> made;
    wait_until([&] {
      for (const auto& c : clip_set())
        if (!before.contains(c)) made = c;
      return made.has_value();
    });
    // The status says so once the page has the reply.
    wait_until([&] { return !text_of(".review-saved-text").empty(); }, 20s);
    return made;
  }
};

TEST_F(VuvidoDesktop, AFrozenSnapshotPlaysSavesARangeWithAndWithoutSoundAndGoesOnClose) {
  start();
  const json kept = program.invoke("buffer_kept");
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();

  ASSERT_TRUE(click_button("Start capture")) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    const json status = program.invoke("get_status");
    return status.contains("ok") && status["ok"].value("bufferedSeconds", 0.0) >= 3.0;
  })) << program.page_text() << "\n" << home.log();

  ASSERT_TRUE(click_button("Vuvido")) << program.page_text();
  std::string error;
  ASSERT_TRUE(wait_until([&] {
    error = text_of(".scroll-error");
    return !error.empty() || program.js("const v = document.querySelector('.review-video'); return !!v && v.readyState >= 2;") == true;
  })) << program.page_text() << "\n" << home.log();
  ASSERT_TRUE(error.empty()) << error << "\n" << home.log();

  // The snapshot's video comes over the asset server; its files lie in the review folder.
  const std::string src = program.js("return document.querySelector('.review-video').currentSrc;").get<std::string>();
  ASSERT_TRUE(src.starts_with("http://127.0.0.1:")) << src;
  const std::string name = fs::path(src).filename().string();
  ASSERT_TRUE(name.ends_with(".mp4")) << src;
  const std::string id = name.substr(0, name.size() - 4);
  ASSERT_EQ(id.size(), 26u) << src;
  EXPECT_FALSE(files_of(id).empty()) << review_dir();
  EXPECT_NE(text_of(".scroll-line").find("frozen at"), std::string::npos) << text_of(".scroll-line");

  // The player opens at the selection's start, 2 s before the end, and plays from there.
  EXPECT_EQ(program.js("const v = document.querySelector('.review-video'); return Math.abs(v.currentTime - (v.duration - 2)) < 0.3;"), true)
      << program.js("const v = document.querySelector('.review-video'); return [v.currentTime, v.duration];");
  const double from = program.js("return document.querySelector('.review-video').currentTime;").get<double>();
  ASSERT_TRUE(click_in_panel("Play")) << program.page_text();
  EXPECT_TRUE(wait_until([&] {
    return program.js("const v = document.querySelector('.review-video'); return v.currentTime > arguments[0] + 0.5;", json::array({from})) == true;
  }, 20s)) << program.js("const v = document.querySelector('.review-video'); return [v.currentTime, v.paused, v.readyState, String(v.error && v.error.message)];");
  if (button("Pause", kPanel)) {
    ASSERT_TRUE(click_in_panel("Pause")) << program.page_text();
  }
  const int tracks = program.js("return document.querySelectorAll('.audio-track').length;").get<int>();
  ASSERT_GE(tracks, 1) << "the snapshot has no sound track\n" << program.page_text();
  program.screenshot("program-vuvido-ready.png");

  // A 2 s range with its sound.
  const auto with_sound = save_clip("Save 0:02 clip");
  ASSERT_TRUE(with_sound) << program.page_text() << "\n" << home.log();
  const auto first_length = probed_duration(*with_sound);
  ASSERT_TRUE(first_length) << *with_sound;
  EXPECT_NEAR(*first_length, 2.0, 1.0);
  EXPECT_GE(audio_streams(*with_sound), 1);

  // Every sound track switched off: the clip has no audio stream.
  ASSERT_TRUE(wait_until([&] {
    auto on = program.page().find_xpath(std::string(kPanel) + "//div[contains(@class,'audio-track')]//button[@role='switch' and @aria-checked='true']");
    if (!on) return true;
    (void)program.page().click(*on);
    return false;
  }, 10s)) << program.page_text();
  const auto silent = save_clip("Save 0:02 clip");
  ASSERT_TRUE(silent) << program.page_text() << "\n" << home.log();
  const auto second_length = probed_duration(*silent);
  ASSERT_TRUE(second_length) << *silent;
  EXPECT_NEAR(*second_length, 2.0, 1.0);
  EXPECT_EQ(audio_streams(*silent), 0);
  program.screenshot("program-vuvido-saved.png");

  // Closing gives the snapshot back: its files leave the review folder.
  ASSERT_TRUE(click_in_panel("Close Vuvido Esc")) << program.page_text();
  EXPECT_TRUE(wait_until([&] { return files_of(id).empty(); }, 20s)) << files_of(id).size() << " files left";

  ASSERT_TRUE(click_button("Stop capture")) << program.page_text();
  EXPECT_TRUE(wait_until([&] {
    const json status = program.invoke("get_status");
    return status.contains("ok") && status["ok"]["capturing"] == false;
  }));
}

}  // namespace
}  // namespace zavo
