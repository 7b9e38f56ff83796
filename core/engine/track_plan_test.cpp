/*
 * Checks whole sound track plans: settings and a fake backend go in, and the tracks, the count of
 * per-program tracks and the notices are compared with exact expected values. The fake plays both
 * the window system and the sound server, so a test decides which program owns a window and which
 * programs are running. It starts with test tones on, and tests about real devices and programs
 * have to switch them off before planning. Notices are compared word for word, so a changed
 * wording in the plan has to be changed here too.
 */
#include "core/engine/track_plan.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_capture_backend.hpp"

namespace zavo {
namespace {

using audio::AudioTrack;
using audio::TrackSource;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kWindowNotice =
    "Only the window's app sound needs a window to be captured; recording everything you hear.";
const std::string kNoApps = "No apps are chosen to record, so the app audio track is silent.";
// The 6 is kMaxAppTracks written out; a new limit changes this text and the titles expected from
// the nine-program test.
const std::string kOnlySix = "Only the first 6 apps get a sound track of their own; the others are in the mix.";

// Hands back the backend it was given, so the call can stand inside the arguments of plan_tracks.
// With tones left on, every device and program source would come out as a tone.
test::FakeCaptureBackend& devices(test::FakeCaptureBackend& backend) {
  backend.set_uses_test_tones(false);
  return backend;
}

TEST(AppsTitle, TrimsSkipsBlanksAndDropsAFinalExe) {
  EXPECT_EQ(apps_title({}), "Apps: none selected");
  EXPECT_EQ(apps_title({"  ", ""}), "Apps: none selected");
  // Trimming has to come before the ending is cut: in " Game.EXE " the last four characters are
  // "EXE " until the space is gone.
  EXPECT_EQ(apps_title({" Game.EXE ", "", "chat.exe", "tool"}), "Apps: Game, chat, tool");
  // The dot is the first character here, so the name stays whole instead of becoming empty.
  EXPECT_EQ(apps_title({".exe"}), "Apps: .exe");
  EXPECT_EQ(without_exe("a.Exe"), "a");
  EXPECT_EQ(without_exe("exe"), "exe");
}

TEST(TrackPlan, DeviceSourcesFollowTheSettings) {
  struct Case {
    const char* what;
    bool system_audio;
    AudioSource source;
    std::vector<std::string> apps;
    bool app_tracks;
    std::optional<std::string> microphone;
    std::vector<AudioTrack> tracks;
    // Counts only the per-program tracks at the end of `tracks`: the row with two chosen apps
    // expects three tracks but a count of 2, because the mix comes first.
    std::size_t app_track_count;
    std::vector<std::string> notices;
  };
  // Titles lose ".exe" but the sources keep the name as it was set, since that is what programs
  // are matched by. Blank names vanish from both. A single chosen program gets no track of its own
  // even with app_tracks on, because its mix would hold the same sound; hence the 0 in the
  // leading-dot row.
  std::vector<Case> cases = {
      {"nothing", false, AudioSource::System, {}, false, std::nullopt, {}, 0, {}},
      {"microphone Default only", false, AudioSource::System, {}, false, "Default",
       {{"Microphone", TrackSource::InputDevice{}}},
       0,
       {}},
      {"blank microphone is the default input", false, AudioSource::System, {}, false, "  ",
       {{"Microphone", TrackSource::InputDevice{}}},
       0,
       {}},
      {"a named microphone, untrimmed", false, AudioSource::System, {}, false, " USB Mic",
       {{"Microphone", TrackSource::InputDevice{" USB Mic"}}},
       0,
       {}},
      {"chosen apps with their own tracks", true, AudioSource::Apps, {"Game.EXE", " ", "chat.exe"}, true,
       std::nullopt,
       {{"Apps: Game, chat", TrackSource::AppMix{{"Game.EXE", "chat.exe"}}},
        {"Game", TrackSource::AppMix{{"Game.EXE"}}},
        {"chat", TrackSource::AppMix{{"chat.exe"}}}},
       2,
       {}},
      {"a leading dot is no extension", true, AudioSource::Apps, {".exe"}, true, std::nullopt,
       {{"Apps: .exe", TrackSource::AppMix{{".exe"}}}},
       0,
       {}},
      {"no apps chosen", true, AudioSource::Apps, {}, false, std::nullopt,
       {{"Apps: none selected", TrackSource::AppMix{}}},
       0,
       {kNoApps}},
      {"window sound without a window", true, AudioSource::Window, {}, false, std::nullopt,
       {{"System audio", TrackSource::OutputLoopback{}}},
       0,
       {kWindowNotice}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s = Settings::defaults();
    s.system_audio = c.system_audio;
    s.audio_source = c.source;
    s.audio_apps = c.apps;
    s.audio_app_tracks = c.app_tracks;
    s.microphone = c.microphone;
    test::FakeCaptureBackend backend;
    // No target is passed, which is what makes the row with window sound fall back to everything
    // you hear.
    TrackPlan plan = plan_tracks(s, std::nullopt, devices(backend));
    EXPECT_EQ(plan.tracks, c.tracks);
    EXPECT_EQ(plan.app_tracks, c.app_track_count);
    EXPECT_EQ(plan.notices, c.notices);
  }
}

TEST(TrackPlan, WindowSoundRecordsTheWindowsProgram) {
  test::FakeCaptureBackend backend;
  devices(backend);
  // Two lookups lead from the window to its program: handle 42 gives process 900, and process 900
  // gives the image path, of which only the file name reaches the title and the mix.
  backend.set_window_process(42, 900);
  backend.set_process_image(900, std::filesystem::path("/usr/games/supertux2"));
  Settings s = Settings::defaults();
  s.audio_source = AudioSource::Window;
  s.audio_app_tracks = true;
  CaptureTarget window{"SuperTux", Display{}, 42, 0, 0, 800, 600};
  TrackPlan plan = plan_tracks(s, window, backend);
  // One program: its mix is the main track, no track of its own.
  EXPECT_THAT(plan.tracks, ElementsAre(AudioTrack{"Apps: supertux2", TrackSource::AppMix{{"supertux2"}}}));
  EXPECT_THAT(plan.notices, IsEmpty());

  // A screen area has no window, and a window without a program falls back.
  CaptureTarget area{"Screen area", Display{}, 0, 0, 0, 800, 600};
  // Handle 0 stands for no window, so no program is looked for.
  EXPECT_THAT(plan_tracks(s, area, backend).notices, ElementsAre(kWindowNotice));
  // The fake was told of no process for handle 43, so the lookup stops at its first step and the
  // plan falls back with the same notice.
  window.window = 43;
  EXPECT_THAT(plan_tracks(s, window, backend).notices, ElementsAre(kWindowNotice));
}

TEST(TrackPlan, EverythingYouHearGivesTheFirstSixRunningProgramsATrackActiveFirst) {
  test::FakeCaptureBackend backend;
  devices(backend);
  std::vector<AudioApp> apps;
  for (int i = 0; i < 9; ++i) {
    // p0 to p5 run silently, p6 and p7 are playing, and p8 is marked as playing but no longer
    // running. That leaves eight programs for six places: p6 and p7 go first, p0 to p3 follow, and
    // p4 and p5 are heard in the mix only.
    apps.push_back(AudioApp{fmt::format("p{}", i), fmt::format("Program {}", i), i >= 6, i != 8});
  }
  backend.set_audio_apps(apps);  // p8 has ended; p6 and p7 are playing
  Settings s = Settings::defaults();
  s.audio_app_tracks = true;
  s.microphone = "default";
  TrackPlan plan = plan_tracks(s, std::nullopt, backend);
  std::vector<std::string> titles;
  for (const AudioTrack& t : plan.tracks) titles.push_back(t.title);
  EXPECT_THAT(titles, ElementsAre("System audio", "Microphone", "Program 6", "Program 7", "Program 0", "Program 1",
                                  "Program 2", "Program 3"));
  // The source carries the program's id, while the title shows its display name.
  EXPECT_EQ(plan.tracks[2].source, TrackSource(TrackSource::AppMix{{"p6"}}));
  EXPECT_EQ(plan.app_tracks, 6u);
  EXPECT_THAT(plan.notices, ElementsAre(kOnlySix));

  // A failed listing costs only the per-program tracks; system audio and microphone remain.
  backend.set_audio_apps(fail(CoreError::invalid("The audio query failed unexpectedly.")));
  plan = plan_tracks(s, std::nullopt, backend);
  EXPECT_EQ(plan.tracks.size(), 2u);
  EXPECT_EQ(plan.app_tracks, 0u);
}

TEST(TrackPlan, TestModeUsesTonesForEverySource) {
  test::FakeCaptureBackend backend;  // test tones by default
  Settings s = Settings::defaults();
  s.audio_apps = {"a.exe", "b"};
  s.audio_app_tracks = true;
  s.microphone = "default";
  TrackPlan plan = plan_tracks(s, std::nullopt, backend);
  // The program tracks take their names from audio_apps, and their tones differ (880 and 990 Hz)
  // so that they can be told apart by ear or by measurement.
  EXPECT_THAT(plan.tracks, ElementsAre(AudioTrack{"System audio", TrackSource::Tone{440.0f}},
                                       AudioTrack{"Microphone", TrackSource::Tone{660.0f}},
                                       AudioTrack{"a", TrackSource::Tone{880.0f}},
                                       AudioTrack{"b", TrackSource::Tone{990.0f}}));
  EXPECT_EQ(plan.app_tracks, 2u);
}

}  // namespace
}  // namespace zavo
