// The real `zavo` program's Library view, driven through WebKitWebDriver under
// the test display: a clip saved from the Capture view is shown by the
// last-saved card and listed in the Library with its thumbnail, plays over
// the program's asset server, is trimmed frame-accurately to [0.5, 1.5] into a
// new clip of about a second titled "{title} (trim)", is renamed (the index
// file changes) and moved to the trash of the test home; a file chosen in the
// GTK file dialog of "Import" is imported. A step whose command this build
// does not offer yet is skipped with the command's own answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/webdriver.hpp"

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

struct LibraryDesktop : ::testing::Test {
  test::ProgramHome home;
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    home.write_capture_settings(3, 30);
  }

  // Clicks the element once it is there and enabled. The Capture view may
  // greet a saved clip with its modal "Clip saved" dialog, which can open a
  // moment after the library lists the clip: Done closes it whenever it
  // stands over the view.
  bool click(const std::string& xpath) {
    return wait_until([&] {
      if (auto done = program.find("//*[@role='dialog'][.//*[normalize-space(.)='Clip saved']]//button[normalize-space(.)='Done']"))
        (void)program.page().click(*done);
      auto found = program.find(xpath);
      if (!found) return false;
      auto on = program.page().enabled(*found);
      return on && *on && program.page().click(*found).has_value();
    });
  }

  // The reason this build cannot do a command, or none when it can.
  static std::optional<std::string> lacking(const json& reply) {
    if (!reply.contains("failed")) return std::nullopt;
    const json& failed = reply["failed"];
    if (failed.is_object() && failed.value("code", "") == "unsupported") return failed.value("message", "unsupported");
    const std::string text = failed.is_string() ? failed.get<std::string>() : failed.value("message", "");
    if (text.find("not found") != std::string::npos || text.find("unknown command") != std::string::npos ||
        text.find("is not available yet.") != std::string::npos)
      return text;
    return std::nullopt;
  }
  // Asks a command about an item that does not exist: only a missing command is a reason to stop.
  std::optional<std::string> lacks(const std::string& command, const json& args) {
    return lacking(program.invoke(command, args));
  }
  json items() {
    json got = program.invoke("library_list");
    return got.contains("ok") && got["ok"].is_array() ? got["ok"] : json::array();
  }
  std::optional<json> item_titled(const std::string& title) {
    for (const auto& i : items())
      if (i.value("title", "") == title) return i;
    return std::nullopt;
  }
  // Types into a React field as the user would, then presses a key in it.
  bool type_into(const std::string& selector, const std::string& text, const std::string& key) {
    auto done = program.page().act(R"(
      const field = document.querySelector(arguments[0]);
      if (!field) return false;
      field.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[1]);
      field.dispatchEvent(new Event('input', {bubbles: true}));
      field.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[2], bubbles: true}));
      return true;)",
                          json::array({selector, text, key}));
    return done && *done == true;
  }
  // Seeks the player and waits until it has got there.
  bool seek(double at) {
    auto got = program.page().execute_async(R"(
      const done = arguments[arguments.length - 1];
      const v = document.querySelector('.player video');
      if (!v) return done(false);
      v.addEventListener('seeked', () => done(true), {once: true});
      v.currentTime = arguments[0];)",
                                   json::array({at}));
    return got && *got == true;
  }
  void press(const std::string& key) {
    program.js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], bubbles: true}));", json::array({key}));
  }
  double probed_seconds(const fs::path& file) {
    auto out = run_tool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    return out ? std::stod(*out) : -1.0;
  }
};

TEST_F(LibraryDesktop, ASavedClipIsListedPlayedTrimmedRenamedTrashedAndAFileIsImported) {
  program.start_on_capture_view();
  if (auto why = lacks("library_list", json::object())) FAIL() << "library_list: " << *why;

  // ---- save a clip from the Capture view
  const std::string start_button = "//button[normalize-space(.)='Start capture']";
  ASSERT_TRUE(click(start_button)) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    const json status = program.invoke("get_status");
    if (!status.contains("ok")) return false;
    const json& value = status["ok"];
    // A start that failed on a busy machine (FFmpeg slow to show its first
    // picture) is tried again, as the user would, once the page offers it.
    if (!value.value("capturing", false) && value.contains("error") && value["error"].is_string()) {
      if (auto button = program.find(start_button)) {
        auto on = program.page().enabled(*button);
        if (on && *on) (void)program.page().click(*button);
      }
    }
    return value.value("bufferedSeconds", 0.0) >= 4.0;
  }, 180s)) << program.invoke("get_status").dump() << "\n" << home.log();
  ASSERT_TRUE(click("//button[normalize-space(.)='Save last 3 s']")) << program.page_text() << "\n" << home.log();
  ASSERT_TRUE(wait_until([&] { return items().size() == 1; })) << items().dump() << "\n" << home.log();
  const json clip = items()[0];
  const std::string title = clip["title"].get<std::string>();
  const fs::path clip_file = clip["path"].get<std::string>();
  ASSERT_TRUE(click("//button[normalize-space(.)='Stop capture']")) << program.page_text();

  // ---- the last-saved card shows it
  ASSERT_TRUE(wait_until([&] {
    return program.js("const f = document.querySelector('.last-saved-title'); return f ? f.value : null;") == title;
  })) << program.page_text();
  program.screenshot("program-last-saved.png");

  // ---- listed in the Library, with its thumbnail
  ASSERT_TRUE(click("//button[@title='Library (Ctrl+2)']")) << program.page_text();
  const std::string card = "//button[contains(concat(' ', @class, ' '), ' item-open ') and @title='" + title + "']";
  ASSERT_TRUE(wait_until([&] { return program.find(card).has_value(); })) << program.page_text();
  if (auto why = lacks("library_thumbnail", {{"id", "no-such-item"}})) FAIL() << "library_thumbnail: " << *why;
  ASSERT_TRUE(wait_until([&] {
    return program.js("const i = document.querySelector('.item-thumb img'); return !!i && i.complete && i.naturalWidth > 0;") == true;
  })) << program.page_text() << "\n" << items().dump();

  // ---- it plays over the asset server: its time advances
  ASSERT_TRUE(click(card)) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.js("const v = document.querySelector('.player video'); return !!v && v.readyState >= 1;") == true; }))
      << program.page_text();
  program.js("const v = document.querySelector('.player video'); v.muted = true; v.play().catch(() => {});");
  ASSERT_TRUE(wait_until([&] {
    json t = program.js("const v = document.querySelector('.player video'); return v ? v.currentTime : 0;");
    return t.is_number() && t.get<double>() > 0.3;
  })) << program.page_text();
  program.js("document.querySelector('.player video').pause();");
  program.screenshot("program-library-detail.png");

  // ---- trim to [0.5, 1.5], frame-accurate
  if (auto why = lacks("library_trim", {{"id", "no-such-item"}, {"start", 0.5}, {"end", 1.5}, {"precise", true}}))
    FAIL() << "library_trim: " << *why;
  ASSERT_TRUE(click("//aside//button[normalize-space(.)='Trim']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.find("//section[@aria-label='Trim']").has_value(); })) << program.page_text();
  ASSERT_TRUE(seek(0.5));
  press("i");
  ASSERT_TRUE(seek(1.5));
  press("o");
  ASSERT_TRUE(click("//button[@role='switch' and @aria-label='Frame-accurate (re-encode)']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.find("//button[@role='switch' and @aria-checked='true']").has_value(); }));
  program.screenshot("program-trim.png");
  ASSERT_TRUE(click("//button[normalize-space(.)='Save as new clip']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return item_titled(title + " (trim)").has_value(); }, 180s)) << program.page_text() << "\n" << home.log();
  EXPECT_TRUE(wait_until([&] { return program.page_text().find("Saved trimmed clip — 0:01") != std::string::npos; }))
      << program.page_text();
  const json trimmed = *item_titled(title + " (trim)");
  const double seconds = probed_seconds(trimmed["path"].get<std::string>());
  EXPECT_NEAR(seconds, 1.0, 0.15) << trimmed.dump();
  // the new clip is the one shown
  ASSERT_TRUE(wait_until([&] { return program.find("//aside//h2[@title='" + title + " (trim)']").has_value(); })) << program.page_text();

  // ---- rename the new clip from the pane: the index file holds the new title
  if (auto why = lacks("library_rename", {{"id", "no-such-item"}, {"title", "x"}})) FAIL() << "library_rename: " << *why;
  ASSERT_TRUE(click("//aside//button[normalize-space(.)='Rename']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.find("//aside//input[@aria-label='Title']").has_value(); })) << program.page_text();
  ASSERT_TRUE(type_into("aside .title-input", "Short cut", "Enter"));
  ASSERT_TRUE(wait_until([&] { return test::read_file(home.library() / "library.json").find("\"Short cut\"") != std::string::npos; }))
      << test::read_file(home.library() / "library.json");

  // ---- trash it: the file lands in the trash of the test home
  if (auto why = lacks("library_delete", {{"id", "no-such-item"}})) FAIL() << "library_delete: " << *why;
  const fs::path trimmed_file = trimmed["path"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return program.find("//aside//h2[@title='Short cut']").has_value(); })) << program.page_text();
  ASSERT_TRUE(click("//aside//button[normalize-space(.)='Delete']")) << program.page_text();
  ASSERT_TRUE(click("//*[@role='dialog']//button[normalize-space(.)='Move to trash']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return !fs::exists(trimmed_file) && !item_titled("Short cut"); })) << items().dump();
  bool in_trash = false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.dir.path(), ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().parent_path().filename() == "files" && it->path().parent_path().parent_path().filename() == "Trash" &&
        it->path().filename() == trimmed_file.filename())
      in_trash = true;
  EXPECT_TRUE(in_trash) << "no " << trimmed_file.filename() << " in a Trash/files folder of the test home";
  EXPECT_TRUE(fs::exists(clip_file));

  // ---- import a file chosen in the GTK file dialog
  if (auto why = lacks("library_import", {{"path", (home.dir / "none.mp4").string()}})) FAIL() << "library_import: " << *why;
  const fs::path source = home.dir / "import me.mp4";
  ASSERT_TRUE(run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-c:v", "libx264",
                                  "-pix_fmt", "yuv420p", source.string()}));
  // The dialog takes keys only once it has settled, which may be late on a
  // busy machine: a dialog that did not take the path is cancelled and the
  // next one opened, until one has taken it.
  const auto imported = [&] {
    for (const auto& i : items())
      if (i.value("kind", "") == "import") return true;
    return false;
  };
  bool taken = false;
  for (int attempt = 0; attempt < 4 && !taken; ++attempt) {
    ASSERT_TRUE(click("//header//button[normalize-space(.)='Import']")) << program.page_text();
    std::string dialog;
    ASSERT_TRUE(wait_until([&] {
      auto found = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^Import videos$"});
      if (!found || found->empty()) return false;
      dialog = found->substr(0, found->find('\n'));
      return true;
    }, 120s)) << "no GTK dialog titled Import videos";
    // the location field takes the path; keys go through XTest to the focused dialog
    ASSERT_TRUE(wait_until([&] {
      run_tool("xdotool", {"windowfocus", "--sync", dialog});
      auto focused = run_tool("xdotool", {"getwindowfocus"});
      return focused && focused->substr(0, focused->find('\n')) == dialog;
    })) << "the dialog does not take the focus";
    run_tool("xdotool", {"key", "ctrl+l"});
    run_tool("xdotool", {"type", "--delay", "5", source.string()});
    const auto open = [&] {
      auto found = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^Import videos$"});
      return found && !found->empty();
    };
    // Return is taken once the field has caught up with the path; until then
    // it is pressed again, and only ever into the dialog itself.
    taken = wait_until([&] {
      if (!open()) return true;
      run_tool("xdotool", {"key", "--window", dialog, "Return"});
      return !open() || imported();
    }, 30s);
    if (!taken) {
      ASSERT_TRUE(wait_until([&] {
        if (!open()) return true;
        run_tool("xdotool", {"windowfocus", "--sync", dialog});
        run_tool("xdotool", {"key", "Escape"});
        return !open();
      })) << "the dialog that did not take the path does not close";
    }
  }
  ASSERT_TRUE(taken) << "no dialog took the path";
  ASSERT_TRUE(wait_until(imported, 120s)) << items().dump() << "\n" << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.page_text().find("Imported ") != std::string::npos; })) << program.page_text();
  program.screenshot("program-library-imported.png");
}

// A library the size a player reaches after years of clipping: every clip
// has its thumbnail (all of them links of one small video and one JPEG).
// The window shows the count and the first cards with their pictures, draws
// only a few hundred cards at most, and the arrow keys walk down into rows
// that were not drawn when the view came.
TEST_F(LibraryDesktop, TwentyThousandClipsShowTheirCountAndFirstCardsAndAnswerKeys) {
  constexpr int kClips = 20'000;
  const fs::path root = home.library();
  fs::create_directories(root / "clips");
  fs::create_directories(root / "thumbs");
  const fs::path media = home.dir.path() / "media";
  fs::create_directories(media);
  ASSERT_TRUE(run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=480x270:rate=1:duration=1", "-frames:v", "1",
                                  (media / "thumb.jpg").string()}));
  test::write_file(media / "clip.mp4", "not probed: the index lists it");
  std::vector<LibraryItem> clips;
  for (int i = 0; i < kClips; ++i) {
    LibraryItem item;
    item.id = new_ulid();
    item.title = "Round " + std::to_string(i + 1);
    item.path = root / "clips" / (item.id + ".mp4");
    // a minute apart, Round 1 the newest (the list comes newest first)
    const int minute = 28 * 1440 - 1 - i;
    item.created_at = fmt::format("2026-11-{:02}T{:02}:{:02}:00+01:00", 1 + minute / 1440, minute % 1440 / 60, minute % 60);
    item.duration_seconds = 30;
    item.size_bytes = 1'000'000;
    item.width = 1920;
    item.height = 1080;
    item.has_audio = true;
    item.thumbnail = root / "thumbs" / (item.id + ".jpg");
    fs::create_hard_link(media / "clip.mp4", item.path);
    fs::create_hard_link(media / "thumb.jpg", *item.thumbnail);
    clips.push_back(std::move(item));
  }
  ASSERT_TRUE(Library::save(root, clips));

  program.start_on_capture_view();
  ASSERT_TRUE(click("//button[@title='Library (Ctrl+2)']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.page_text().find("20000 items") != std::string::npos; }, 120s)) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    return program.js("const i = document.querySelector('.item-card[aria-posinset=\"1\"] .item-thumb img');"
                      "return !!i && i.complete && i.naturalWidth > 0;") == true;
  })) << program.page_text();
  EXPECT_EQ(program.js("return document.querySelector('.item-card[aria-posinset=\"1\"] .item-open').title;"), "Round 1");
  const json drawn = program.js("return document.querySelectorAll('.item-card').length;");
  ASSERT_TRUE(drawn.is_number()) << drawn.dump();
  EXPECT_GT(drawn.get<int>(), 0);
  EXPECT_LT(drawn.get<int>(), 300);
  program.screenshot("program-library-20000.png");

  // 30 rows down from the first card, one key at a time as the page takes them
  const json walked = program.page().execute_async(R"(
    const done = arguments[arguments.length - 1];
    const first = document.querySelector('.item-card[aria-posinset="1"] .item-open');
    const columns = Math.round(document.querySelector('.item-grid').clientWidth / first.getBoundingClientRect().width);
    const want = 1 + 30 * columns;
    const drawnAtFirst = !!document.querySelector(`.item-card[aria-posinset="${want}"]`);
    first.focus();
    let n = 0;
    const press = () => {
      if (n === 30) {
        const card = document.activeElement.closest('[role=listitem]');
        const box = card.getBoundingClientRect();
        const view = document.querySelector('.main-content').getBoundingClientRect();
        return done({want, drawnAtFirst, at: Number(card.getAttribute('aria-posinset')), title: document.activeElement.title,
                     seen: box.bottom > view.top && box.top < view.bottom});
      }
      n++;
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true, cancelable: true}));
      setTimeout(press, 0);
    };
    press();)").value_or(json());
  ASSERT_TRUE(walked.is_object()) << walked.dump() << "\n" << program.page_text();
  EXPECT_FALSE(walked["drawnAtFirst"].get<bool>()) << walked.dump();
  EXPECT_EQ(walked["at"], walked["want"]) << walked.dump();
  EXPECT_EQ(walked["title"], "Round " + std::to_string(walked["want"].get<int>())) << walked.dump();
  EXPECT_TRUE(walked["seen"].get<bool>()) << walked.dump();
  program.screenshot("program-library-20000-keys.png");
}

}  // namespace
}  // namespace zavo
