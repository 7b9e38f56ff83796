// The real `zavo` program under a decimal-comma locale (LC_ALL=de_DE.UTF-8, as
// on a German desktop; GTK takes the C library's locale from it), driven
// through its page under the test display. Every fraction the page sends and
// the library keeps must stay whole: a frame-accurate trim of 2.5–6.0 s of an
// imported 12.5 s clip gives 3.5 s, and one of 1.2–1.8 s gives 0.6 s; that clip
// still reads 12.5 s in library.json after a restart and a rename; and Vuvido
// ranges (the system sound of a private PulseAudio daemon playing a tone) of
// 0.5–4.0 s and 1.2–1.8 s keep their lengths, and one saved with its sound
// track at gain 0.5 holds that track about 6 dB below the same range at gain 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// The mean level in dB of a file's first audio stream, as FFmpeg's
// volumedetect reports it; none when there is no such stream.
std::optional<double> mean_volume(const fs::path& file) {
  auto out = run_tool("sh", {"-c", "ffmpeg -hide_banner -nostats -i \"$1\" -map 0:a:0 -af volumedetect -f null - 2>&1", "sh",
                             file.string()});
  if (!out) return std::nullopt;
  const std::string key = "mean_volume:";
  const std::size_t at = out->find(key);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(out->substr(at + key.size()));
  } catch (...) {
    return std::nullopt;
  }
}

// The item `id` as library.json holds it; null when it is not there.
json indexed_item(const fs::path& index, const std::string& id) {
  json found;
  const json doc = json::parse(test::read_file(index), nullptr, false);
  const auto look = [&](const json& node, const auto& self) -> void {
    if (node.is_object()) {
      if (node.contains("id") && node["id"] == id && node.contains("durationSeconds")) found = node;
      for (const auto& [key, value] : node.items()) self(value, self);
    } else if (node.is_array()) {
      for (const auto& value : node) self(value, self);
    }
  };
  look(doc, look);
  return found;
}

struct DecimalCommaDesktop : ::testing::Test {
  test::ProgramHome home;
  std::unique_ptr<test::PulseServer> pulse;
  std::unique_ptr<test::TonePlayer> tone;
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
    if (!run_tool("sh", {"-c", "command -v ffprobe"})) GTEST_SKIP() << "needs ffprobe (scripts/setup installs FFmpeg)";
    // The locale must be there: a machine without it would hide the fault.
    auto listed = run_tool("locale", {"-a"});
    ASSERT_TRUE(listed && (listed->find("de_DE.utf8") != std::string::npos || listed->find("de_DE.UTF-8") != std::string::npos))
        << "the locale de_DE.UTF-8 is not installed (scripts/setup generates it)";
    home.write_capture_settings(3, 30);
  }

  // Sound for the capture: the null sink's monitor, which hears a tone.
  void with_sound() {
    ::unsetenv("ZAVO_NO_AUDIO_DEVICES");
    std::string why;
    pulse = test::PulseServer::start(&why);
    ASSERT_TRUE(pulse) << why;
    ASSERT_NO_FATAL_FAILURE(home.write_capture_settings(3, 30, true));
    tone = test::play_tone(home.dir / "tone.wav", 440.0, 90.0);
    ASSERT_TRUE(tone->started());
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven,
                                           .env = {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}}}));
    ASSERT_TRUE(program.wait_for_button("Start capture")) << program.page_text() << "\n" << program.report();
  }

  // The reply of a command through the page's bridge; a test failure when it was refused.
  json ok(const std::string& command, const json& args) {
    json reply = program.invoke(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << " " << args.dump() << ": " << reply.dump() << "\n" << home.log();
    return reply.contains("ok") ? reply["ok"] : json();
  }
};

TEST_F(DecimalCommaDesktop, TrimsAndKeepsFractionsOfSecondsAcrossARenameAndARestart) {
  const fs::path source = home.dir / "twelve and a half.mp4";
  ASSERT_TRUE(run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=20:duration=12.5",
                                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p", source.string()}));
  const auto length = probed_duration(source);
  ASSERT_TRUE(length) << source;
  ASSERT_NEAR(*length, 12.5, 0.05);

  ASSERT_NO_FATAL_FAILURE(start());
  const json imported = ok("library_import", {{"path", source.string()}});
  ASSERT_TRUE(imported.is_object());
  const std::string id = imported["id"].get<std::string>();
  EXPECT_NEAR(imported["durationSeconds"].get<double>(), 12.5, 0.05) << imported.dump();

  // A frame-accurate trim of 2.5–6.0 s.
  const json trimmed = ok("library_trim", {{"id", id}, {"start", 2.5}, {"end", 6.0}, {"precise", true}});
  ASSERT_TRUE(trimmed.is_object());
  const auto cut = probed_duration(trimmed["path"].get<std::string>());
  ASSERT_TRUE(cut) << trimmed.dump();
  EXPECT_NEAR(*cut, 3.5, 0.1) << trimmed.dump();
  // A trim shorter than a second lies between two whole seconds.
  const json short_trim = ok("library_trim", {{"id", id}, {"start", 1.2}, {"end", 1.8}, {"precise", true}});
  ASSERT_TRUE(short_trim.is_object());
  const auto short_cut = probed_duration(short_trim["path"].get<std::string>());
  ASSERT_TRUE(short_cut) << short_trim.dump();
  EXPECT_NEAR(*short_cut, 0.6, 0.1) << short_trim.dump();

  // The index holds 12.5 s, and still does once the program has read it again
  // and written it anew for a rename.
  const fs::path index = home.library() / "library.json";
  const json before = indexed_item(index, id);
  ASSERT_TRUE(before.is_object()) << test::read_file(index);
  const double kept = before["durationSeconds"].get<double>();
  EXPECT_NEAR(kept, 12.5, 0.05);
  ASSERT_NO_FATAL_FAILURE(program.stop());
  ASSERT_NO_FATAL_FAILURE(start());
  const json listed = ok("library_list", json::object());
  ASSERT_TRUE(listed.is_array());
  bool seen = false;
  for (const auto& item : listed)
    if (item.value("id", "") == id) {
      seen = true;
      EXPECT_EQ(item["durationSeconds"].get<double>(), kept) << item.dump();
    }
  EXPECT_TRUE(seen) << listed.dump();
  const json renamed = ok("library_rename", {{"id", id}, {"title", "Halbe Sekunde"}});
  ASSERT_TRUE(renamed.is_object());
  ASSERT_TRUE(wait_until([&] { return indexed_item(index, id).value("title", "") == "Halbe Sekunde"; })) << test::read_file(index);
  EXPECT_EQ(indexed_item(index, id)["durationSeconds"].get<double>(), kept) << test::read_file(index);
}

TEST_F(DecimalCommaDesktop, ARangeSavedWithATrackAtHalfGainIsSixDecibelsBelowIt) {
  ASSERT_NO_FATAL_FAILURE(with_sound());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(program.click("//button[normalize-space(.)='Start capture']")) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    const json status = program.invoke("get_status");
    return status.contains("ok") && status["ok"].value("bufferedSeconds", 0.0) >= 5.0;
  }, 180s)) << program.page_text() << "\n" << home.log();

  const json snapshot = ok("buffer_snapshot", json::object());
  ASSERT_TRUE(snapshot.is_object());
  const std::string id = snapshot["id"].get<std::string>();
  ASSERT_GE(snapshot["durationSeconds"].get<double>(), 4.5) << snapshot.dump();

  // The same 3.5 s range with the sound track as it is and at half its amplitude.
  const json range = {{"id", id}, {"start", 0.5}, {"end", 4.0}, {"precise", true}, {"audio", json::array({0})}};
  const json plain = ok("buffer_save_range", range);
  ASSERT_TRUE(plain.is_object());
  json halved_args = range;
  halved_args["gain"] = json::array({json::array({0, 0.5})});
  const json halved = ok("buffer_save_range", halved_args);
  ASSERT_TRUE(halved.is_object());

  for (const json* clip : {&plain, &halved}) {
    const auto length = probed_duration((*clip)["path"].get<std::string>());
    ASSERT_TRUE(length) << clip->dump();
    EXPECT_NEAR(*length, 3.5, 0.15) << clip->dump();
  }
  // A range shorter than a second lies between two whole seconds.
  json short_range = range;
  short_range["start"] = 1.2;
  short_range["end"] = 1.8;
  const json short_clip = ok("buffer_save_range", short_range);
  ASSERT_TRUE(short_clip.is_object());
  const auto short_length = probed_duration(short_clip["path"].get<std::string>());
  ASSERT_TRUE(short_length) << short_clip.dump();
  EXPECT_NEAR(*short_length, 0.6, 0.15) << short_clip.dump();

  const auto loud = mean_volume(plain["path"].get<std::string>());
  const auto soft = mean_volume(halved["path"].get<std::string>());
  ASSERT_TRUE(loud && soft) << plain.dump() << "\n" << halved.dump();
  EXPECT_GT(*loud, -40.0) << "the source range holds no tone";
  EXPECT_NEAR(*soft - *loud, 20.0 * std::log10(0.5), 1.0) << "at gain 1: " << *loud << " dB, at gain 0.5: " << *soft << " dB";

  ok("buffer_discard", {{"id", id}});
}

}  // namespace
}  // namespace zavo
