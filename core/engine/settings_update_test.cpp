/*
 * Tests the settings rules at two levels. The ValidateSettings tests hand normalised records
 * straight to the checks and compare the exact message, while the SettingsUpdateTest ones send
 * records through an engine built on fakes in a temporary folder. After each call they compare
 * what was returned with what can be seen outside it: the record in force, the stored file and its
 * backup, the library root and the events. A running capture is imitated by placing a fake
 * pipeline in the engine's state.
 */
#include "core/settings/settings_checks.hpp"

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/settings/settings_file.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;

// The record that the table cases start from. It has to pass every check as it stands, so that a
// refusal can only come from what the case changed. The library path is absolute but need not
// exist, since a folder that is not there yet is accepted.
Settings valid() {
  Settings s = Settings::defaults();
  s.library_dir = "/videos/Zavo";
  return s;
}

// Gives the refusal message, or an empty string when the record is accepted, so one comparison
// covers both outcomes. The record is normalised first, as update_settings does, but the trimming
// of the encoder and the reading of "auto" happen in update_settings itself and are not run here.
std::string refusal(const Settings& s) {
  Settings copy = s;
  copy.normalize();
  auto ok = validate_settings(copy);
  if (ok) return "";
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
  // cannot be used in a function that returns a string.
  EXPECT_EQ(ok.error().kind(), CoreError::Kind::Invalid);
  return ok.error().fmt();
}

// Only the id varies between targets made here; name and address are fixed. Targets with different
// ids are accepted with these equal values, so a refusal in the table is about the ids alone.
TargetConfig target(std::string id) {
  TargetConfig t;
  t.value = TargetConfig::Zavo{std::move(id), "Server", "https://zavo.example"};
  return t;
}

// Limits are tried on the accepted value and on its neighbour outside, such as frame rate 10
// against 9 and 120 against 121. When a limit is moved, both its cases and its message here have
// to move with it.
TEST(ValidateSettings, EachRuleWithItsBoundsAndMessage) {
  const std::string displays = "Choose at most 4 displays.";
  const std::string fps = "Frame rate must be between 10 and 120 (30 or 60 recommended).";
  const std::string buffer = "Replay buffer length must be at least 15 seconds.";
  const std::string clip = "Clip length must be at least 1 second.";
  const std::string height = "Resolution cap must be between 144 and 4320 pixels.";
  const std::string part = "Recording part length must be between 1 and 1440 minutes.";
  const std::string library = "Choose a library folder.";
  const std::string absolute = "The library folder must be an absolute path.";
  const std::string whole_disk = "Choose a folder for the library, not the whole disk.";
  const std::string not_folder = "The library folder must be a folder.";
  const std::string apps = "Choose at most 64 apps to start capture.";
  const std::string app_name = "Apps that start capture are named by their program file, like Game.exe.";
  const std::string delay = "The wait before stopping capture must be at most 600 seconds.";
  const std::string window = "The chosen window is named by its program file and title.";
  const std::string area = "The screen area must lie on a display.";
  const std::string targets = "Every upload target needs a unique, non-empty id.";
  const std::string encoder = "Choose an H.264 encoder: h264_nvenc, h264_vaapi, h264_qsv, libx264 or automatic.";
  // Builds n distinct names, Game0.exe onwards; the twin repeats the first one in capitals.
  // names(64, true) therefore sends 65 entries, yet it is accepted where 65 distinct names are
  // refused: names that differ only in case count once towards the limit of 64.
  auto names = [](int n, bool case_twin) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("Game" + std::to_string(i) + ".exe");
    if (case_twin) v.push_back("GAME0.EXE");
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string message;  // empty: accepted
  };
  // Most entries break one rule at most. The last three break several at once and pin the order of
  // the checks, because only the first failure is reported: displays come before the frame rate,
  // the frame rate before targets, and targets before the encoder. Lambdas that call names capture
  // it by reference, which holds because they run before this function returns.
  const std::vector<Case> cases = {
      {"defaults", [](Settings&) {}, ""},
      {"five ids, two repeats", [](Settings& s) { s.display_ids = {"a", "b", "c", "a", "b"}; }, ""},
      {"five distinct ids", [](Settings& s) { s.display_ids = {"a", "b", "c", "d", "e"}; }, displays},
      {"fps 10", [](Settings& s) { s.fps = 10; }, ""},
      {"fps 120", [](Settings& s) { s.fps = 120; }, ""},
      {"fps 9", [](Settings& s) { s.fps = 9; }, fps},
      {"fps 121", [](Settings& s) { s.fps = 121; }, fps},
      {"buffer 15", [](Settings& s) { s.buffer_seconds = 15; }, ""},
      {"buffer 14", [](Settings& s) { s.buffer_seconds = 14; }, buffer},
      {"clip 0", [](Settings& s) { s.clip_seconds = 0; }, clip},
      {"height unset", [](Settings& s) { s.max_height.reset(); }, ""},
      {"height 144", [](Settings& s) { s.max_height = 144; }, ""},
      {"height 143", [](Settings& s) { s.max_height = 143; }, height},
      {"height 4321", [](Settings& s) { s.max_height = 4321; }, height},
      {"height 0", [](Settings& s) { s.max_height = 0; }, height},
      {"part 0", [](Settings& s) { s.recording_part_minutes = 0; }, part},
      {"part 1440", [](Settings& s) { s.recording_part_minutes = 1440; }, ""},
      {"part 1441", [](Settings& s) { s.recording_part_minutes = 1441; }, part},
      {"library empty", [](Settings& s) { s.library_dir = ""; }, library},
      {"library of spaces", [](Settings& s) { s.library_dir = "   "; }, absolute},
      {"library relative", [](Settings& s) { s.library_dir = "relative/dir"; }, absolute},
      {"library under ~", [](Settings& s) { s.library_dir = "~/Videos"; }, absolute},
      {"library with a NUL byte", [](Settings& s) { s.library_dir = std::string("/tmp/a\0b", 8); }, absolute},
      {"library the whole disk", [](Settings& s) { s.library_dir = "/"; }, whole_disk},
      {"library the whole disk, written longer", [](Settings& s) { s.library_dir = "//./"; }, whole_disk},
      {"library the whole disk from below", [](Settings& s) { s.library_dir = "/tmp/.."; }, whole_disk},
      {"library a file", [](Settings& s) { s.library_dir = "/etc/passwd"; }, not_folder},
      {"library a folder of the system", [](Settings& s) { s.library_dir = "/etc"; }, ""},
      {"library not there yet", [](Settings& s) { s.library_dir = "/videos/Zavo/new"; }, ""},
      {"64 apps", [&](Settings& s) { s.auto_capture.apps = names(64, false); }, ""},
      {"65 apps", [&](Settings& s) { s.auto_capture.apps = names(65, false); }, apps},
      {"64 apps and a case twin", [&](Settings& s) { s.auto_capture.apps = names(64, true); }, ""},
      {"app as a path", [](Settings& s) { s.auto_capture.apps = {"C:\\Games\\Game.exe"}; }, app_name},
      {"app of 261 bytes", [](Settings& s) { s.auto_capture.apps = {std::string(261, 'a')}; }, app_name},
      {"delay 600", [](Settings& s) { s.auto_capture.stop_delay_seconds = 600; }, ""},
      {"delay 601", [](Settings& s) { s.auto_capture.stop_delay_seconds = 601; }, delay},
      {"window exe as a path under screens",
       [](Settings& s) { s.capture_window = WindowChoice{"1", "/usr/bin/game", "Game", "Game"}; }, window},
      {"window title of 1025 bytes",
       [](Settings& s) { s.capture_window = WindowChoice{"", "game", std::string(1025, 't'), ""}; }, window},
      {"window title of 1024 bytes",
       [](Settings& s) { s.capture_window = WindowChoice{"", "game", std::string(1024, 't'), std::string(260, 'n')}; },
       ""},
      {"area at the edge", [](Settings& s) { s.capture_area = CaptureArea{false, "", -16384, 16384, 16384, 0}; }, ""},
      {"area x -16385", [](Settings& s) { s.capture_area = CaptureArea{false, "", -16385, 0, 10, 10}; }, area},
      {"area width 16385", [](Settings& s) { s.capture_area = CaptureArea{true, "", 0, 0, 16385, 10}; }, area},
      // One credential entry per trimmed id: these two would share a secret.
      {"ids differing by a trailing space", [](Settings& s) { s.targets = {target("a"), target("a ")}; }, targets},
      {"ids differing by a leading tab", [](Settings& s) { s.targets = {target("\tb"), target("b")}; }, targets},
      {"ids differing inside", [](Settings& s) { s.targets = {target("a b"), target("ab")}; }, ""},
      {"repeated id", [](Settings& s) { s.targets = {target("a"), target("a")}; }, targets},
      {"id of a space", [](Settings& s) { s.targets = {target(" ")}; }, targets},
      {"encoder auto", [](Settings& s) { s.encoder.reset(); }, ""},
      {"encoder h264_nvenc", [](Settings& s) { s.encoder = "h264_nvenc"; }, ""},
      {"encoder h264_vaapi", [](Settings& s) { s.encoder = "h264_vaapi"; }, ""},
      {"encoder h264_qsv", [](Settings& s) { s.encoder = "h264_qsv"; }, ""},
      {"encoder libx264", [](Settings& s) { s.encoder = "libx264"; }, ""},
      {"encoder rawvideo", [](Settings& s) { s.encoder = "rawvideo"; }, encoder},
      {"encoder mjpeg", [](Settings& s) { s.encoder = "mjpeg"; }, encoder},
      {"encoder libx265", [](Settings& s) { s.encoder = "libx265"; }, encoder},
      {"encoder libx264rgb", [](Settings& s) { s.encoder = "libx264rgb"; }, encoder},
      {"encoder h264_amf", [](Settings& s) { s.encoder = "h264_amf"; }, encoder},
      {"encoder in capitals", [](Settings& s) { s.encoder = "LIBX264"; }, encoder},
      {"targets before the encoder",
       [](Settings& s) {
         // Both the encoder and the repeated id would be refused on their own; the expected
         // message is the one for targets, so that check has to run first.
         s.encoder = "rawvideo";
         s.targets = {target("a"), target("a")};
       },
       targets},
      {"frame rate before targets",
       [](Settings& s) {
         s.fps = 5;
         s.targets = {target("a"), target("a")};
       },
       fps},
      {"displays before everything",
       [](Settings& s) {
         // Three faults together: five distinct displays, a frame rate below 10 and an empty
         // library folder. Only the message about displays may come back.
         s.display_ids = {"a", "b", "c", "d", "e"};
         s.fps = 5;
         s.library_dir = "";
       },
       displays},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so a change made by one cannot leak into the next.
    Settings s = valid();
    c.change(s);
    EXPECT_EQ(refusal(s), c.message) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so each one starts with its own engine, an empty
// temporary folder and no settings.json. No pipeline is set until a test calls capture().
class SettingsUpdateTest : public ::testing::Test {
 protected:
  SettingsUpdateTest() {
    // The value is copied into a string, since the pointer from getenv may no longer be valid once
    // setenv has replaced the variable.
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    // PATH points to an empty folder, so a program looked up through it is not found, and the
    // outcome does not depend on what is installed on the machine.
    setenv("PATH", (dir / "path").c_str(), 1);
    current = valid();
    current.library_dir = dir / "library";
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    // The engine gets a copy; current stays in the fixture as the record to compare with after a
    // refusal.
    inputs.settings = current;
    inputs.library = library;
    inputs.pipelines = starter;
    inputs.program_dir = dir / "program";
    engine = Engine::create(std::move(inputs));
    // The data folder has to exist before a test saves. It also gives meaning to the checks that
    // settings.json is absent: the folder was ready, so the file is missing because nothing was
    // written.
    fs::create_directories(dir / "data");
  }
  ~SettingsUpdateTest() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  // Makes the engine count as capturing without going through a start. The facts name a single
  // display even in the test with two, which does no harm: update_settings asks only whether there
  // is a pipeline and then compares the old record with the new one.
  void capture() {
    test::FakePipelineFacts facts;
    facts.folder = dir / "cache" / "sessions" / "session-1";
    facts.displays = {{"x11:DP-1", "One"}};
    fs::create_directories(facts.folder);
    engine->state.pipeline.set(std::make_shared<test::FakePipeline>(facts));
  }

  // Reads the disk on each call, so a text kept from before an update can be compared with the
  // file after it.
  std::string settings_file() const { return test::read_file(dir / "data" / "settings.json"); }

  // Declared first and therefore destroyed last: the folder is still there while the engine and
  // the fakes below it are released.
  test::TempDir dir;
  Settings current;
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::shared_ptr<test::FakePipelineStarter> starter = std::make_shared<test::FakePipelineStarter>();
  std::shared_ptr<Engine> engine;

 private:
  std::optional<std::string> old_path_;
};

TEST_F(SettingsUpdateTest, SavesNormalisedAndPutsTheLengthsIntoForce) {
  Settings next = current;
  next.buffer_seconds = 120;
  // Minutes in the record become seconds in the engine: 2 minutes are expected as 120 below.
  next.recording_part_minutes = 2;
  next.display_ids = {"x11:DP-1", "12345"};  // an all-digit id is dropped by normalisation
  ASSERT_TRUE(engine->update_settings(next));
  EXPECT_EQ(engine->buffer_seconds()->load(), 120u);
  EXPECT_EQ(engine->part_seconds()->load(), 120u);
  // The record is passed by value, so next still holds both ids after the call. What was kept has
  // to be read from the engine.
  EXPECT_EQ(engine->settings().display_ids, std::vector<std::string>{"x11:DP-1"});
  auto stored = settings_from_json(settings_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, engine->settings());
  // The first save already leaves a backup, with the same content as the file itself.
  EXPECT_EQ(test::read_file(dir / "data" / "settings.json.bak"), settings_file());
}

TEST_F(SettingsUpdateTest, ARefusalChangesNothing) {
  Settings next = current;
  next.fps = 9;
  auto ok = engine->update_settings(next);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().fmt(), "Frame rate must be between 10 and 120 (30 or 60 recommended).");
  // Validation comes before the save, so a refused record must not even create the file.
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
  EXPECT_EQ(engine->settings(), current);
}

TEST_F(SettingsUpdateTest, TakesOnlyAnH264EncoderOfTheCandidates) {
  const std::string refused = "Choose an H.264 encoder: h264_nvenc, h264_vaapi, h264_qsv, libx264 or automatic.";
  // This loop has to stay ahead of the accepted names: it expects no settings.json, and the first
  // accepted record writes one.
  for (const char* name : {"rawvideo", "mjpeg", "libx265"}) {
    Settings next = current;
    next.encoder = name;
    auto ok = engine->update_settings(next);
    ASSERT_FALSE(ok) << name;
    EXPECT_EQ(ok.error().fmt(), refused) << name;
    EXPECT_EQ(engine->settings(), current) << name;
    EXPECT_FALSE(fs::exists(dir / "data" / "settings.json")) << name;
  }
  struct Kept {
    std::string sent;
    std::optional<std::string> stored;
  };
  // Traced through update_settings: "h264_nvenc " loses its space and is kept; " Auto " is
  // trimmed, its lower-case copy equals "auto", and the encoder becomes unset; the empty text is
  // unset as well. The lower-case copy serves only that comparison, so a name is stored with the
  // letters it was typed in.
  const Kept kept[] = {
      {"h264_nvenc ", "h264_nvenc"}, {"\tlibx264", "libx264"}, {" Auto ", std::nullopt}, {"", std::nullopt}};
  for (const Kept& k : kept) {
    Settings next = current;
    next.encoder = k.sent;
    ASSERT_TRUE(engine->update_settings(next)) << k.sent;
    EXPECT_EQ(engine->settings().encoder, k.stored) << k.sent;
    // The stored file is read back too, so the cleaned value and not the typed one must have
    // reached the disk.
    EXPECT_EQ(settings_from_json(settings_file())->encoder, k.stored) << k.sent;
  }
}

TEST(ValidateSettings, TheHomeFolderAndEveryFolderAboveItAreNoLibrary) {
  test::TempDir tmp;
  // Two levels below the temporary folder, so that there are folders above the home folder to
  // refuse as well.
  const fs::path home = tmp / "home" / "player";
  fs::create_directories(home / "Videos");
  fs::create_directory_symlink(home, tmp / "to-home");
  setenv("HOME", home.c_str(), 1);  // each test runs as a process of its own
  const std::string whole_home = "Choose a folder of its own for the library, not your whole home folder.";
  // Paths are judged by where they lead: "Videos/.." and the link both end at the home folder and
  // are refused, while Videos reached through the link is accepted. The last two guard against
  // comparing plain text: "player2" begins with "player" and "play" is the beginning of it, yet
  // both are mere neighbours of the home folder.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {home, whole_home},
      {home.string() + "/", whole_home},
      {home / ".", whole_home},
      {home / "Videos" / "..", whole_home},
      {tmp / "home", whole_home},
      {tmp.path(), whole_home},
      {tmp / "to-home", whole_home},  // a link to the home folder
      {"/", "Choose a folder for the library, not the whole disk."},
      {home / "Videos" / "Zavo", ""},
      {tmp / "to-home" / "Videos", ""},
      {tmp / "home" / "player2", ""},
      {tmp / "home" / "play", ""},
  };
  for (const auto& [dir, message] : cases) {
    Settings s = Settings::defaults();
    s.library_dir = dir;
    EXPECT_EQ(refusal(s), message) << dir;
  }
}

TEST_F(SettingsUpdateTest, ALibraryFolderThatCannotServeIsNotStored) {
  // The text with the NUL byte needs its length of 8 given; built from the literal alone it would
  // end at the NUL and become the ordinary path "/tmp/a".
  const std::pair<std::string, std::string> cases[] = {
      {"/", "Choose a folder for the library, not the whole disk."},
      {"relative/dir", "The library folder must be an absolute path."},
      {"~/Videos", "The library folder must be an absolute path."},
      {std::string("/tmp/a\0b", 8), "The library folder must be an absolute path."},
      {"/etc/passwd", "The library folder must be a folder."},
  };
  for (const auto& [dir_text, message] : cases) {
    Settings next = current;
    next.library_dir = dir_text;
    auto ok = engine->update_settings(next);
    ASSERT_FALSE(ok) << dir_text;
    EXPECT_EQ(ok.error().fmt(), message) << dir_text;
    EXPECT_FALSE(fs::exists(dir / "data" / "settings.json")) << dir_text;
    EXPECT_EQ(engine->settings(), current) << dir_text;
  }
  // Checked once after the loop and without clearing the sink, so it covers all the refusals above
  // and the creation of the engine.
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(SettingsUpdateTest, WhileCapturingOnlyTheFreeFieldsMayChange) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    bool accepted;
  };
  // Some fields are fixed only when the capture uses them. With one display the multi-display
  // output is free, and so are the app list while system sound is recorded and the chosen window
  // while screens are captured. An empty microphone differs from the default value and counts as a
  // change.
  const std::vector<Case> cases = {
      {"buffer length", [](Settings& s) { s.buffer_seconds = 90; }, true},
      {"clip length and targets", [](Settings& s) { s.clip_seconds = 10; s.targets = {target("t")}; }, true},
      {"frame rate", [](Settings& s) { s.fps = 30; }, false},
      {"quality", [](Settings& s) { s.quality = Quality::High; }, false},
      {"encoder", [](Settings& s) { s.encoder = "libx264"; }, false},
      {"display", [](Settings& s) { s.display_ids = {"x11:HDMI-1"}; }, false},
      {"microphone", [](Settings& s) { s.microphone = ""; }, false},
      {"ffmpeg set", [](Settings& s) { s.ffmpeg_path = "/opt/ffmpeg"; }, false},
      {"multi-display output with one display", [](Settings& s) { s.multi_display_output = MultiDisplayOutput::Separate; },
       true},
      {"apps under system sound", [](Settings& s) { s.audio_apps = {"game"}; }, true},
      {"window under screens", [](Settings& s) { s.capture_window = WindowChoice{"1", "game", "Game", "Game"}; }, true},
      {"capture source", [](Settings& s) { s.capture_source = CaptureSource::Area; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the record in force with one display captured.
    Settings base = valid();
    base.library_dir = dir / "library";
    base.display_ids = {"x11:DP-1"};
    // The pipeline of the previous case has to go first; otherwise the return to the base record
    // would itself be held against a running capture and might be refused.
    engine->state.pipeline.set(nullptr);
    ASSERT_TRUE(engine->update_settings(base));
    capture();
    // Taken after the base record is saved, so a refused case can be compared with exactly the
    // text it must leave in place.
    const std::string before = settings_file();
    // Starts from the normalised record in force rather than from base, so the case's own change
    // is the only difference.
    Settings next = engine->settings();
    c.change(next);
    auto ok = engine->update_settings(next);
    EXPECT_EQ(ok.has_value(), c.accepted);
    if (c.accepted) {
      // An accepted change takes effect during the capture: 90 in the first case, the unchanged
      // length in the others.
      EXPECT_EQ(engine->buffer_seconds()->load(), next.buffer_seconds);
    } else {
      EXPECT_EQ(ok.error().fmt(), kStopCaptureFirst);
      EXPECT_EQ(settings_file(), before);
    }
  }
}

// The counterpart of the free fields above: with two displays the output mode matters, and with
// sound taken from chosen apps so does the list of them.
TEST_F(SettingsUpdateTest, WhileCapturingTwoDisplaysTheirOutputAndTheChosenAppsAreFixed) {
  Settings base = current;
  base.display_ids = {"x11:DP-1", "x11:HDMI-1"};
  base.audio_source = AudioSource::Apps;
  base.audio_apps = {"game", "voice"};
  ASSERT_TRUE(engine->update_settings(base));
  capture();
  Settings reordered = engine->settings();
  // Still the two apps "game" and "voice": spaces, capitals, order and repeats do not make it a
  // different choice.
  reordered.audio_apps = {" VOICE ", "Game", "game"};
  EXPECT_TRUE(engine->update_settings(reordered));
  Settings added = engine->settings();
  // A third app is a real change to what is recorded, so it is refused.
  added.audio_apps.push_back("music");
  EXPECT_FALSE(engine->update_settings(added));
  Settings output = engine->settings();
  output.multi_display_output = MultiDisplayOutput::Separate;
  EXPECT_FALSE(engine->update_settings(output));
}

TEST_F(SettingsUpdateTest, AnFfmpegPathWrittenDifferentlyIsNoChange) {
  Settings base = current;
  base.ffmpeg_path = "/opt/ffmpeg/bin";
  ASSERT_TRUE(engine->update_settings(base));
  capture();
  // A trailing slash, a doubled slash and a "." step lead to the same place, so the running
  // capture is not disturbed. Each round builds on the spelling accepted in the round before.
  for (const char* same : {"/opt/ffmpeg/bin/", "/opt//ffmpeg/./bin"}) {
    Settings next = engine->settings();
    next.ffmpeg_path = same;
    EXPECT_TRUE(engine->update_settings(next)) << same;
  }
  Settings other = engine->settings();
  other.ffmpeg_path = "/opt/ffmpeg\\bin";  // a backslash is part of a Linux file name
  EXPECT_FALSE(engine->update_settings(other));
  Settings unset = engine->settings();
  // Going from a set path to none is a change too, just as setting one is.
  unset.ffmpeg_path.reset();
  EXPECT_FALSE(engine->update_settings(unset));
}

TEST_F(SettingsUpdateTest, AFailedWriteKeepsTheOldRecordAndFiles) {
  Settings first = current;
  // A successful save first, so there is a file, a backup and a length in force that the failed
  // call could damage.
  first.buffer_seconds = 45;
  ASSERT_TRUE(engine->update_settings(first));
  const std::string before = settings_file();
  const std::string backup = test::read_file(dir / "data" / "settings.json.bak");
  // Root ignores permissions: the write fails on a folder at its ".tmp" path.
  fs::create_directory(dir / "data" / "settings.json.tmp");

  Settings next = engine->settings();
  next.buffer_seconds = 300;
  // The library folder changes as well: had any step after the save run, the root or an event
  // would show it.
  next.library_dir = dir / "elsewhere";
  // Emptied so that the count at the end speaks for the failed call alone.
  sink->clear();
  auto ok = engine->update_settings(next);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(engine->settings().buffer_seconds, 45u);
  EXPECT_EQ(engine->buffer_seconds()->load(), 45u);
  EXPECT_EQ(library->root(), dir / "library");
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(test::read_file(dir / "data" / "settings.json.bak"), backup);
  EXPECT_EQ(sink->count(), 0u);
}

TEST_F(SettingsUpdateTest, ANewLibraryFolderIsAnnouncedOnceAndTheSameOneNever) {
  Settings next = current;
  next.library_dir = dir / "new-library";
  ASSERT_TRUE(engine->update_settings(next));
  // The whole list is compared, so this proves one announcement and no other event.
  EXPECT_EQ(sink->types(), std::vector<std::string>{"libraryChanged"});
  EXPECT_EQ(library->root(), dir / "new-library");
  sink->clear();
  ASSERT_TRUE(engine->update_settings(next));
  Settings same = next;
  // The text differs from the stored path by its final slash, but the paths are compared as
  // places, so no event follows.
  same.library_dir = (dir / "new-library").string() + "/";
  ASSERT_TRUE(engine->update_settings(same));
  EXPECT_EQ(sink->count(), 0u);
}

}  // namespace
}  // namespace zavo
