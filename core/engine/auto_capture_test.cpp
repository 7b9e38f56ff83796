/*
 * Checks automatic capture from its pure rules up to its background thread, with the desktop,
 * clock, pipeline and FFmpeg replaced by fakes. The rule tests call functions directly; the
 * trigger tests fill a scripted desktop and ask which trigger it gives. The engine tests then
 * drive the tick by hand: a test edits the desktop, a tick moves the clock 3 s and compares that
 * desktop with the state kept from earlier ticks, and the outcome is read from the event sink and
 * the engine's state. The start tests run the real start procedure, whose waits move the fake
 * clock and run the test's script. The last tests use real threads and real time, so they poll
 * with a generous deadline.
 */
#include "core/engine/auto_capture.hpp"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/capture_target.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The process id that the fake desktop reports as our own. A program run under it must not become
// a trigger or count as one of a game's programs.
constexpr std::uint32_t kOwn = 100;

// The desktop as a test scripts it.
class FakeDesktop final : public AutoCaptureDesktop {
 public:
  std::optional<fs::path> steam;
  std::optional<std::uint32_t> steam_app;
  x11::ProcessTable table;
  std::map<std::uint32_t, fs::path> images;
  std::optional<WindowHandle> foreground;
  std::map<WindowHandle, std::uint32_t> window_pids;
  // Exclusive and covering are separate sets because the full-screen rule treats them differently:
  // exclusive is enough alone, while covering also needs a game folder in the program's path. A
  // case can thus set one without the other.
  std::set<WindowHandle> exclusive;
  std::set<WindowHandle> covering;
  std::set<WindowHandle> windows;
  std::optional<FoundWindow> game_window;
  // A Result, so a test could also script a failed query. The default is the same single display
  // that the engine fixture gives its capture backend.
  Result<std::vector<Display>> display_list = std::vector<Display>{Display{"x11:A", "A", 1920, 1080, 0, 0, true}};
  // Mutable because the const search records its calls here. The number of entries shows how often
  // a start polled for the window.
  mutable std::vector<TriggerSource> searched;

  // A running program: its table entry and its program path.
  void run(std::uint32_t pid, const fs::path& image) {
    table[pid] = x11::ProcessEntry{image.filename().string(), 1};
    images[pid] = image;
  }
  // Ends the program but leaves its window entries and the foreground as they were. A later
  // process_image_path for this pid gives nullopt.
  void end(std::uint32_t pid) {
    table.erase(pid);
    images.erase(pid);
  }
  // A foreground window of a running program.
  void front(WindowHandle window, std::uint32_t pid, bool is_exclusive, bool covers) {
    foreground = window;
    window_pids[window] = pid;
    windows.insert(window);
    if (is_exclusive) exclusive.insert(window);
    if (covers) covering.insert(window);
  }

  std::optional<fs::path> steam_path() const override { return steam; }
  std::optional<std::uint32_t> running_steam_app() const override { return steam_app; }
  x11::ProcessTable process_table() const override { return table; }
  std::uint32_t own_pid() const override { return kOwn; }
  std::optional<fs::path> process_image_path(std::uint32_t pid) const override {
    auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
  std::optional<WindowHandle> foreground_window() const override { return foreground; }
  std::optional<std::uint32_t> window_process(WindowHandle window) const override {
    auto it = window_pids.find(window);
    if (it == window_pids.end()) return std::nullopt;
    return it->second;
  }
  bool exclusive_fullscreen(WindowHandle window) const override { return exclusive.contains(window); }
  bool is_fullscreen(WindowHandle window) const override { return covering.contains(window); }
  bool is_window(WindowHandle window) const override { return windows.contains(window); }
  // Gives the scripted window whatever the source is. A test that cares about the source reads it
  // from `searched`.
  std::optional<FoundWindow> find_game_window(const TriggerSource& source) const override {
    searched.push_back(source);
    return game_window;
  }
  Result<std::vector<Display>> displays() const override { return display_list; }
};

// Time moves only by the waits; the test's script runs after each.
class StepClock final : public AutoCaptureClock {
 public:
  std::function<void()> after_wait;
  time_point now() override { return now_; }
  // Returns true when the watcher must stop. The flag is read before time moves, so a stopped
  // watcher uses no time and runs no script, and again after the script, because the script itself
  // may ask for the stop.
  bool wait(std::chrono::milliseconds duration, AutoCaptureWatcher& watcher) override {
    if (watcher.stop_requested()) return true;
    now_ += duration;
    if (after_wait) after_wait();
    return watcher.stop_requested();
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }

 private:
  // Starting well after the epoch keeps a reading of this clock from equalling a
  // default-constructed time_point. It must stay declared before now_, which is initialised from
  // it.
  const time_point start_ = time_point{} + 1000s;
  time_point now_ = start_;
};

// Builds enabled settings with the given trigger kinds; the remaining fields keep their defaults.
// Names can be given while `apps` is false, which lets a test show that the list alone turns
// nothing on.
AutoCapture wanted(bool steam, bool apps, bool fullscreen, std::vector<std::string> names = {}) {
  AutoCapture a;
  a.enabled = true;
  a.steam_games = steam;
  a.chosen_apps = apps;
  a.apps = std::move(names);
  a.fullscreen_games = fullscreen;
  return a;
}

// --- the rules ---

TEST(AutoCaptureRules, OnWhenEnabledWithAtLeastOneTriggerKind) {
  struct Case {
    AutoCapture settings;
    bool on;
  };
  // Everything is on here except the main switch, so a false result can come from that switch
  // alone.
  AutoCapture off = wanted(true, true, true, {"game"});
  off.enabled = false;
  const Case cases[] = {
      {wanted(true, false, false), true},   {wanted(false, false, true), true},
      {wanted(false, true, false, {"x"}), true}, {wanted(false, true, false), false},  // chosen apps, none chosen
      {wanted(false, false, false, {"x"}), false}, {off, false},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_capture_wanted(c.settings), c.on);
}

// The entry is trimmed and compared, ignoring case, with the file name and with the name less its
// ".exe". The suffix is dropped from the running program's name and not from the entry: "Game"
// matches "Game.exe", but "game.exe" does not match "game". Partial names such as "gam" do not
// match either.
TEST(AutoCaptureRules, AChosenAppMatchesTheFileNameOrItsStemInAnyAsciiCase) {
  struct Case {
    std::vector<std::string> apps;
    std::string exe;
    bool match;
  };
  const Case cases[] = {
      {{"Game"}, "Game.exe", true},   {{"game.EXE"}, "Game.exe", true}, {{"  game  "}, "game", true},
      {{"game.exe"}, "game", false},  // a Linux file name has no ".exe" to drop
      {{"Game"}, "Game.exe.bak", false}, {{"exe"}, ".exe", false},       {{".exe"}, ".exe", true},
      {{"Other", "GAME"}, "game", true}, {{}, "game", false},              {{"gam"}, "game", false},
      {{"", " "}, "", false},  // a process without a file name (a kernel thread) is no chosen app
  };
  for (const Case& c : cases) EXPECT_EQ(matches_app(c.apps, c.exe), c.match) << c.exe;
}

// The name is compared whole, after lower-casing and dropping ".exe". A name that merely contains
// or extends a listed one, such as "firefox-esr" or "steam-runtime", stays eligible, and so does
// an empty name.
TEST(AutoCaptureRules, BrowsersPlayersAndSteamNeverTriggerFullScreen) {
  for (const char* exe : {"chrome", "Chrome.EXE", "firefox", "FIREFOX.exe", "vlc", "mpv", "steam", "steam.exe",
                          "steamwebhelper", "msedge", "opera", "brave", "vivaldi", "explorer", "mpc-hc64",
                          "wmplayer", "video.ui", "powerpnt.exe", "epicgameslauncher"}) {
    EXPECT_TRUE(fullscreen_excluded(exe)) << exe;
  }
  for (const char* exe : {"game", "chromium-game", "steam-runtime", "firefox-esr", ""}) {
    EXPECT_FALSE(fullscreen_excluded(exe)) << exe;
  }
}

// A marker is a known launcher's folder, not just any folder called "Games". For Steam both parts
// are needed: "steamapps/common" marks a game, while "steamapps" alone does not.
TEST(AutoCaptureRules, GameFolderMarkersAreSoughtInTheLowerCasedPath) {
  const std::pair<std::string, bool> cases[] = {
      {"/home/u/.local/share/Steam/steamapps/common/Foo/foo", true},
      {"/mnt/Lib/SteamApps/Common/Foo/foo", true},
      {"/home/u/Games/Heroic/Prefixes/x/drive_c/Program Files/Epic Games/Foo/foo.exe", true},
      {"/opt/GOG Games/Foo/start", true},
      {"/g/gog galaxy/games/x", true},
      {"/g/Riot Games/x", true},
      {"/g/XboxGames/x", true},
      {"/g/Ubisoft Game Launcher/games/x", true},
      {"/g/EA Games/x", true},
      {"/g/Battle.net/x", true},
      {"/home/u/Games/Foo/foo", false},
      {"/home/u/steamapps/foo", false},
      {"C:\\Games\\steamapps\\common\\Foo\\foo.exe", false},  // "\" is a file-name character here
  };
  for (const auto& [path, marked] : cases) EXPECT_EQ(has_game_folder_marker(path), marked) << path;
}

TEST(AutoCaptureRules, FullScreenMeansCoveringTheDisplayOverlappedMost) {
  // The displays stand side by side: the first spans x 0 to 1920 and y 0 to 1080, the second x
  // 1920 to 3200 and y 0 to 1024.
  const std::vector<Display> two = {Display{"a", "A", 1920, 1080, 0, 0, true},
                                    Display{"b", "B", 1280, 1024, 1920, 0, false}};
  struct Case {
    ScreenRect rect;
    bool full;
  };
  // The display is picked by overlap area first and tested for coverage second. For {1000, 0,
  // 3200, 1080} the overlaps are 920 x 1080 = 993600 and 1280 x 1024 = 1310720, so the second
  // display decides, and it is covered. With the right edge at 3100 the second still wins with
  // 1180 x 1024 = 1208320, but its last 100 columns stay free, so the result is false.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, true},
      {{-10, -10, 1930, 1090}, true},     // larger counts
      {{0, 0, 1920, 1079}, false},
      {{1920, 0, 3200, 1024}, true},      // the second display
      {{1000, 0, 3200, 1080}, true},      // mostly over the second, which it covers
      {{1000, 0, 3100, 1080}, false},     // mostly over the second, which it does not cover
      {{0, 0, 3200, 1080}, true},         // both: overlaps the first most and covers it
      {{5000, 0, 6000, 100}, false},      // on no display
  };
  for (const Case& c : cases) {
    EXPECT_EQ(covers_display(c.rect, two), c.full) << c.rect.left << "," << c.rect.top << "," << c.rect.right;
  }
  // Without displays there is nothing to cover, so the answer is false even for a rectangle of
  // full size.
  EXPECT_FALSE(covers_display({0, 0, 1920, 1080}, {}));
}

TEST(AutoCaptureRules, AGamesProgramsAreNamedOnceInLowerCaseOrder) {
  test::TempDir dir;
  const fs::path game = dir.path() / "steamapps" / "common" / "Game";
  fs::create_directories(game);
  x11::ProcessTable table;
  // Pid 12 has a matching name outside the folder. Pid 14 lies in the sibling folder "GameBar",
  // whose path begins with the same text as the game's, so a plain string prefix test would
  // wrongly accept it. The entry under our own pid is inside the folder and must still be left
  // out.
  std::map<std::uint32_t, fs::path> images = {
      {10, game / "bin" / "Launcher.exe"}, {11, game / "Game.exe"},         {12, "/usr/bin/Game.exe"},
      {13, game / "game.EXE"},             {14, game.string() + "Bar/x"},    {kOwn, game / "own"},
  };
  for (const auto& [pid, image] : images) table[pid] = x11::ProcessEntry{image.filename().string(), 1};
  auto image_of = [&](std::uint32_t pid) -> std::optional<fs::path> { return images.at(pid); };
  const std::vector<std::string> names = game_program_names(game, table, kOwn, image_of);
  // The raw list follows pid order (10, 11, 13) and keeps both spellings of the game's name. The
  // distinct list below sorts by lower-cased name and keeps the first spelling met, so "Game.exe"
  // stays and "game.EXE" goes.
  EXPECT_THAT(names, ElementsAre("Launcher.exe", "Game.exe", "game.EXE"));
  EXPECT_THAT(distinct_program_names(names), ElementsAre("Game.exe", "Launcher.exe"));
  EXPECT_THAT(distinct_program_names({"b", "B", "a", "A"}), ElementsAre("a", "b"));
}

// The trigger search: one case a desktop and the trigger it gives.
TEST(AutoCaptureTrigger, SteamWinsOverChosenAppsAndChosenAppsOverFullScreen) {
  struct Case {
    std::string what;
    AutoCapture settings;
    std::function<void(FakeDesktop&)> setup;
    std::optional<std::string> id;
    std::string name = "";
  };
  const auto steam_game = [](FakeDesktop& d) { d.steam_app = 570; };
  const auto chosen = [](FakeDesktop& d) { d.run(20, "/home/u/games/Game.exe"); };
  const auto full = [](FakeDesktop& d) {
    d.run(30, "/home/u/.local/share/Steam/steamapps/common/Full/full_game");
    d.front(0x300001, 30, true, true);
  };
  // Puts the three kinds of trigger on one desktop. The first three cases then switch kinds off
  // from the top, which reveals the next one in rank.
  const auto all = [&](FakeDesktop& d) {
    steam_game(d);
    chosen(d);
    full(d);
  };
  const Case cases[] = {
      {"all three, all on", wanted(true, true, true, {"game"}), all, "steam:570", "Steam game 570"},
      {"Steam off", wanted(false, true, true, {"game"}), all, "app:game.exe", "Game"},
      {"chosen apps off", wanted(false, false, true, {"game"}), all, "fullscreen:full_game", "full_game"},
      {"RunningAppID 0", wanted(true, true, true, {"game"}), [&](FakeDesktop& d) { chosen(d); }, "app:game.exe",
       "Game"},
      {"our own process", wanted(false, true, false, {"zavo"}), [](FakeDesktop& d) { d.run(kOwn, "/usr/bin/zavo"); },
       std::nullopt},
      {"chosen apps without names", wanted(false, true, false), chosen, std::nullopt},
      {"full screen without the setting", wanted(false, false, false, {}), full, std::nullopt},
      {"a browser in exclusive full screen", wanted(false, false, true),
       [](FakeDesktop& d) {
         d.run(40, "/opt/google/chrome/Chrome.EXE");
         d.front(0x400001, 40, true, true);
       },
       std::nullopt},
      {"a browser from a game folder", wanted(false, false, true),
       [](FakeDesktop& d) {
         // The exclusion outranks both signs of a game: this window is exclusive and its program
         // lies under steamapps/common, yet a browser's name still rules it out.
         d.run(40, "/home/u/steamapps/common/x/chrome");
         d.front(0x400001, 40, true, true);
       },
       std::nullopt},
      {"covering without a marker", wanted(false, false, true),
       [](FakeDesktop& d) {
         d.run(50, "/home/u/Games/Foo/foo");
         d.front(0x500001, 50, false, true);
       },
       std::nullopt},
      {"covering from steamapps/common", wanted(false, false, true),
       [](FakeDesktop& d) {
         // Covering the display counts here because the path holds a marker. The case before it
         // has the same window over an unmarked folder, and the one after has the marker without
         // the covering; neither triggers.
         d.run(50, "/mnt/lib/steamapps/common/Foo/Foo");
         d.front(0x500001, 50, false, true);
       },
       "fullscreen:foo", "Foo"},
      {"a marker without covering", wanted(false, false, true),
       [](FakeDesktop& d) {
         d.run(50, "/mnt/lib/steamapps/common/Foo/foo");
         d.front(0x500001, 50, false, false);
       },
       std::nullopt},
      {"exclusive without a marker", wanted(false, false, true),
       [](FakeDesktop& d) {
         d.run(50, "/home/u/Games/Foo/foo.x86_64");
         d.front(0x500001, 50, true, false);
       },
       "fullscreen:foo.x86_64", "foo.x86_64"},
      {"our own window in front", wanted(false, false, true),
       [](FakeDesktop& d) {
         d.run(kOwn, "/mnt/lib/steamapps/common/Foo/foo");
         d.front(0x600001, kOwn, true, true);
       },
       std::nullopt},
      {"a window without a process", wanted(false, false, true),
       [](FakeDesktop& d) {
         // Set by hand instead of through front(), because front() would record a pid.
         // window_process then gives nullopt, so no program can be named even though the window is
         // exclusive.
         d.foreground = 0x700001;
         d.exclusive.insert(0x700001);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new desktop and name cache for each case, so windows or names from one row cannot decide
    // the next.
    FakeDesktop desktop;
    c.setup(desktop);
    SteamNameCache names;
    std::optional<AutoTrigger> trigger = find_auto_trigger(c.settings, names, desktop);
    // An assertion, not an expectation: the lines below dereference both optionals, which is valid
    // only when they agree on having a value.
    ASSERT_EQ(trigger.has_value(), c.id.has_value()) << c.what;
    if (!trigger) continue;
    EXPECT_EQ(trigger->id, *c.id) << c.what;
    EXPECT_EQ(trigger->name, c.name) << c.what;
  }
}

// The first lookup stores its result, even when that is just the fallback made from the app id. A
// manifest that appears later therefore does not rename a game in the middle of its run; a lookup
// with an empty cache does read it.
TEST(AutoCaptureTrigger, ASteamGameKeepsItsFirstNameForTheThreadsLife) {
  test::TempDir dir;
  const fs::path steam = dir.path() / "Steam";
  fs::create_directories(steam / "steamapps");
  FakeDesktop desktop;
  desktop.steam = steam;
  desktop.steam_app = 570;
  SteamNameCache names;
  const AutoCapture settings = wanted(true, false, false);
  std::optional<AutoTrigger> first = find_auto_trigger(settings, names, desktop);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Steam game 570");  // no readable manifest
  EXPECT_EQ(first->source, TriggerSource{TriggerSource::Steam{570}});

  test::write_file(steam / "steamapps" / "appmanifest_570.acf", "\"AppState\"\n{\n\t\"name\"\t\t\"Dota 2\"\n}\n");
  EXPECT_EQ(find_auto_trigger(settings, names, desktop)->name, "Steam game 570");
  SteamNameCache fresh;  // a new thread reads the manifest
  EXPECT_EQ(find_auto_trigger(settings, fresh, desktop)->name, "Dota 2");
  EXPECT_THAT(names, ElementsAre(std::pair<std::uint32_t, std::string>{570, "Steam game 570"}));
}

// --- the tick and the start over an engine of fakes ---

class AutoCaptureEngine : public ::testing::Test {
 public:
  // Gives each test a closed environment before an engine exists. The old PATH is copied into a
  // string first, since setenv may invalidate the pointer from getenv. PATH then names an empty
  // folder, so no program installed on the machine can be found through it, and the encoder
  // variables are cleared so the caller's shell cannot change the outcome.
  AutoCaptureEngine() {
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    setenv("PATH", (dir / "path").c_str(), 1);
    for (const char* name : {"ZAVO_FORCE_ENCODER", "ZAVO_FAIL_ENCODER", "ZAVO_ENCODER_SESSIONS"}) unsetenv(name);
    settings.library_dir = dir / "library";
    settings.ffmpeg_path = dir / "ffmpeg" / "ffmpeg";
    settings.system_audio = false;
    settings.buffer_seconds = 30;
    settings.auto_capture = wanted(true, true, true, {"game"});
    settings.auto_capture.review_when_closed = false;
    settings.auto_capture.capture = AutoCaptureTarget::Screens;
    settings.auto_capture.sound = AutoCaptureSound::Everything;
    backend->set_displays({Display{"x11:A", "A", 1920, 1080, 0, 0, true}});
  }
  ~AutoCaptureEngine() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  // Builds the engine from the settings as they are now, so a test changes `settings` before
  // calling this. The fake FFmpeg is written first so that the configured path exists when the
  // engine is created. A second call replaces the fixture's engine, while the sink, starter,
  // backend and temporary folder are shared with the earlier one.
  std::shared_ptr<Engine> make() {
    test::write_fake_ffmpeg(*settings.ffmpeg_path);
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = starter;
    inputs.program_dir = dir / "program";
    inputs.backend = backend;
    engine = Engine::create(std::move(inputs));
    return engine;
  }

  std::shared_ptr<test::FakePipeline> fake_pipeline() {
    auto p = std::make_shared<test::FakePipeline>(test::FakePipelineFacts{.folder = dir / "cache" / "sessions" / "s"});
    fs::create_directories(p->folder());
    return p;
  }

  // A start that stands in for the real one: capture runs at once.
  AutoCaptureStart recording_start() {
    return [this](Engine& e, const AutoTrigger& trigger, const AutoCapture&, const AutoCaptureContext&) {
      starts.push_back(trigger.name);
      e.state.pipeline.set(fake_pipeline());
      set_auto_capture_trigger(e, trigger.name);
    };
  }

  // One tick, 3 s after the one before.
  void tick() {
    clock.advance(3s);
    auto_capture_tick(*engine, state, names, context, recording_start());
  }

  // Trigger names of the stops made by the watcher since the sink was last cleared. A stop through
  // engine->stop_capture() does not show up here, which lets tests tell the two apart.
  std::vector<std::string> stops() const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (const auto* a = std::get_if<AutoCaptureEvent>(&e); a && a->action == AutoCaptureAction::Stopped) {
        out.push_back(a->trigger);
      }
    }
    return out;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const EngineEvent& e : sink->events()) {
      if (const auto* w = std::get_if<WarningEvent>(&e)) out.push_back(w->message);
    }
    return out;
  }
  std::vector<AutoCaptureEvent> auto_events() const {
    std::vector<AutoCaptureEvent> out;
    for (const EngineEvent& e : sink->events()) {
      if (const auto* a = std::get_if<AutoCaptureEvent>(&e)) out.push_back(*a);
    }
    return out;
  }

  // Declared first, so it is destroyed last: the engine and the other members that use paths
  // inside this folder are gone before it.
  test::TempDir dir;
  Settings settings = Settings::defaults();
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakePipelineStarter> starter = std::make_shared<test::FakePipelineStarter>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();
  std::shared_ptr<Engine> engine;
  FakeDesktop desktop;
  StepClock clock;
  AutoCaptureWatcher watcher;
  // Refers to the three objects declared just above, so it must stay below them. Changes a test
  // makes to the desktop or clock are seen by the next tick.
  AutoCaptureContext context{watcher, desktop, clock};
  WatcherState state;
  SteamNameCache names;
  std::vector<std::string> starts;

 private:
  std::optional<std::string> old_path_;
};

TEST_F(AutoCaptureEngine, TheStopComesAtTheFirstTickAtLeastTheDelayAfterTheFirstMiss) {
  struct Case {
    std::uint32_t delay;
    int stop_tick;  // ticks after the first miss (the miss is tick 0)
  };
  // With 3 s ticks the stop falls on the first multiple of 3 that reaches the delay. A delay of 3
  // stops at exactly 3 s, so the comparison includes equality; 4 stops at 6 s, and 0 at the miss
  // itself.
  for (const Case c : {Case{0, 0}, Case{10, 4}, Case{3, 1}, Case{4, 2}}) {
    settings.auto_capture.stop_delay_seconds = c.delay;
    make();
    sink->clear();
    // The engine is new in each round, so the watcher's memory is cleared too. Otherwise it would
    // still know "steam:570" from the round before and would not start it again.
    state = {};
    starts.clear();
    desktop.steam_app = 570;
    tick();
    ASSERT_THAT(starts, ElementsAre("Steam game 570")) << c.delay;
    desktop.steam_app.reset();
    int stopped_at = -1;
    for (int t = 0; t <= 6 && stopped_at < 0; ++t) {
      tick();
      if (!stops().empty()) stopped_at = t;
    }
    EXPECT_EQ(stopped_at, c.stop_tick) << c.delay;  // the default 10 s: 12 s after the miss
    EXPECT_THAT(stops(), ElementsAre("Steam game 570")) << c.delay;
    EXPECT_FALSE(engine->pipeline());
    EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
  }
}

// The return of the game cancels the countdown, and the next miss starts a new one from zero. The
// second run has another pid, so the game is recognised by its program name and not by its
// process.
TEST_F(AutoCaptureEngine, AGameThatComesBackWithinTheDelayKeepsCaptureGoing) {
  make();
  desktop.run(20, "/home/u/games/game");
  tick();
  desktop.end(20);
  tick();
  tick();
  desktop.run(21, "/home/u/games/game");  // restarted within 10 s
  tick();
  desktop.end(21);
  for (int t = 0; t < 4; ++t) tick();  // 9 s after the new miss: still within the delay
  EXPECT_THAT(stops(), IsEmpty());
  EXPECT_THAT(starts, ElementsAre("game"));
  tick();
  EXPECT_THAT(stops(), ElementsAre("game"));
}

TEST_F(AutoCaptureEngine, ALongRecordingHoldsTheStopBackUntilItEnds) {
  settings.auto_capture.stop_delay_seconds = 5;
  make();
  desktop.steam_app = 570;
  tick();
  // The cast reaches the fake's set_recording, which the pipeline interface returned by the engine
  // does not offer here.
  auto running = std::dynamic_pointer_cast<test::FakePipeline>(engine->pipeline());
  ASSERT_TRUE(running);
  running->set_recording(true);
  desktop.steam_app.reset();
  // Ten ticks cover 27 s from the first miss, far past the 5 s delay, so it is the recording that
  // holds the stop back. Once it ends, three ticks give 0, 3 and 6 s, and the third is the first
  // to reach the delay.
  for (int t = 0; t < 10; ++t) tick();
  EXPECT_THAT(stops(), IsEmpty());
  running->set_recording(false);
  tick();  // the countdown starts only now
  tick();
  EXPECT_THAT(stops(), IsEmpty());
  tick();
  EXPECT_THAT(stops(), ElementsAre("Steam game 570"));
}

TEST_F(AutoCaptureEngine, StopWhenClosedOffLeavesCaptureRunning) {
  settings.auto_capture.stop_when_closed = false;
  // With no delay a stop would come at the first miss, so five quiet ticks show that the setting
  // itself prevents it.
  settings.auto_capture.stop_delay_seconds = 0;
  make();
  desktop.steam_app = 570;
  tick();
  desktop.steam_app.reset();
  for (int t = 0; t < 5; ++t) tick();
  EXPECT_THAT(stops(), IsEmpty());
  EXPECT_TRUE(engine->pipeline());
}

// Ownership is decided by the trigger text. The game's arrival must not start a second capture,
// and its end must not stop this one, even with a delay of zero.
TEST_F(AutoCaptureEngine, ACaptureTheUserStartedIsNeverStartedOverNorStopped) {
  settings.auto_capture.stop_delay_seconds = 0;
  make();
  engine->state.pipeline.set(fake_pipeline());  // the user's, without a trigger text
  desktop.steam_app = 570;
  tick();
  desktop.steam_app.reset();
  tick();
  tick();
  EXPECT_THAT(starts, IsEmpty());
  EXPECT_THAT(stops(), IsEmpty());
  EXPECT_TRUE(engine->pipeline());
}

// The watcher remembers the last trigger it acted on and ignores it until a tick finds it gone.
// Without this, a user who stops capture during a game would see it start again 3 s later.
TEST_F(AutoCaptureEngine, AGameIsNotStartedTwiceInARow) {
  make();
  desktop.steam_app = 570;
  tick();
  ASSERT_THAT(starts, ElementsAre("Steam game 570"));
  ASSERT_TRUE(engine->stop_capture());  // the user stops while the game runs
  for (int t = 0; t < 3; ++t) tick();
  EXPECT_THAT(starts, ElementsAre("Steam game 570"));
  desktop.steam_app.reset();  // gone for one tick, then back
  tick();
  desktop.steam_app = 570;
  tick();
  EXPECT_THAT(starts, ElementsAre("Steam game 570", "Steam game 570"));

  // Another game while this one's capture runs: no new start, and no stop.
  ASSERT_TRUE(engine->stop_capture());
  desktop.steam_app.reset();
  tick();
  desktop.run(20, "/home/u/games/game");
  tick();
  EXPECT_THAT(starts, ElementsAre("Steam game 570", "Steam game 570", "game"));
  // The Steam game outranks the chosen app, so the trigger changes while capture runs. Neither
  // this nor the end of the first program leads to a stop, because some trigger is present at both
  // ticks.
  desktop.steam_app = 440;
  tick();
  desktop.end(20);
  tick();
  EXPECT_THAT(starts, ElementsAre("Steam game 570", "Steam game 570", "game"));
  EXPECT_THAT(stops(), IsEmpty());
}

TEST_F(AutoCaptureEngine, ACaptureBeingRestartedStaysTheWatchers) {
  settings.auto_capture.stop_delay_seconds = 0;
  make();
  desktop.steam_app = 570;
  tick();
  ASSERT_THAT(starts, ElementsAre("Steam game 570"));

  // A restart after a failure holds the control lock with the slot empty
  // while FFmpeg starts again.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  // Plays the restart on a second thread. It keeps the control lock from taking the failed
  // pipeline until the new one is in place, and waiting on the condition variable releases `mutex`
  // but not that lock.
  std::thread restart([&] {
    std::lock_guard control(engine->state.control);
    std::shared_ptr<CapturePipeline> failed = engine->state.pipeline.take();
    {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    engine->state.pipeline.set(fake_pipeline());  // the restarted capture
  });
  {
    // The tick must not run before the slot is empty and the control lock is taken, otherwise it
    // would see an ordinary running capture and prove nothing.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  // This call has to return while the other thread holds the control lock, since `release` is set
  // only afterwards; a tick that blocked on the lock would hang here. It must also not read the
  // empty slot as an ended capture and drop the trigger text, or the restarted capture would no
  // longer be stopped with the game.
  tick();
  EXPECT_EQ(engine->state.auto_trigger.get(), "Steam game 570");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  restart.join();

  desktop.steam_app.reset();  // the game closes: the restarted capture stops
  tick();
  EXPECT_THAT(stops(), ElementsAre("Steam game 570"));
  EXPECT_THAT(starts, ElementsAre("Steam game 570"));
}

TEST_F(AutoCaptureEngine, NothingHappensWhileAutoCaptureIsOff) {
  settings.auto_capture.enabled = false;
  make();
  desktop.steam_app = 570;
  tick();
  EXPECT_THAT(starts, IsEmpty());
  // While switched off, the tick does not even note the trigger it could have found, so the game
  // is still new to it if the setting is turned on later.
  EXPECT_THAT(state.pending_id, std::nullopt);
}

// The real start procedure.
class AutoCaptureStartTest : public AutoCaptureEngine {
 public:
  // Runs after the base constructor and overrides its plain choices, so by default these tests go
  // through both waits: for the game's window and for its program. The manifest's installdir,
  // joined to steamapps/common, gives the folder in which the game's programs are sought.
  AutoCaptureStartTest() {
    settings.auto_capture.capture = AutoCaptureTarget::Window;
    settings.auto_capture.sound = AutoCaptureSound::App;
    steam = dir / "home" / "Steam";
    game = steam / "steamapps" / "common" / "Game";
    fs::create_directories(game);
    test::write_file(steam / "steamapps" / "appmanifest_570.acf",
                     "\"AppState\"\n{\n\t\"name\"\t\t\"The Game\"\n\t\"installdir\"\t\t\"Game\"\n}\n");
    desktop.steam = steam;
    desktop.steam_app = 570;
  }

  // Reads the settings back from the engine, so make() has to come first.
  void start() { start_auto_capture(*engine, trigger, engine->settings().auto_capture, context); }

  AutoTrigger trigger{"steam:570", "The Game", TriggerSource{TriggerSource::Steam{570}}};
  fs::path steam;
  fs::path game;
  // The rectangle measures 1380 - 100 = 1280 by 820 - 100 = 720, the size the tests give the
  // backend for this window.
  const FoundWindow window{0x400001, ScreenRect{100, 100, 1380, 820}};
};

TEST_F(AutoCaptureStartTest, AWindowThatShowsUpAfter20SecondsIsCaptured) {
  backend->set_window_size(window.window, CaptureSize{1280, 720});
  make();
  starter->queue_pipeline(fake_pipeline());
  desktop.run(30, game / "game.x86_64");
  clock.after_wait = [&] {
    if (clock.since_start() >= 20s) desktop.game_window = window;
  };
  start();
  EXPECT_EQ(clock.since_start(), 20s);  // polled every 0.5 s
  // One search at the start and one after each of the 40 waits of 0.5 s. The script supplies the
  // window during the 40th wait, and the 41st search finds it.
  EXPECT_EQ(desktop.searched.size(), 41u);
  ASSERT_EQ(starter->configs().size(), 1u);
  const PipelineConfig config = starter->configs().front();
  ASSERT_TRUE(config.window.has_value());
  EXPECT_EQ(config.window->hwnd, window.window);
  ASSERT_TRUE(engine->state.auto_game.get());
  EXPECT_EQ(*engine->state.auto_game.get(), trigger);
  std::shared_ptr<const CaptureTarget> pinned = engine->state.pinned_target.get();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->label, "The Game");
  EXPECT_EQ(pinned->window, window.window);
  EXPECT_EQ(engine->state.auto_audio.get(),
            (AutoCaptureAudio{AutoCaptureMicrophone::SameAsCapture, AutoCaptureSound::App, {"game.x86_64"}}));
  EXPECT_EQ(engine->status().auto_capture_trigger, "The Game");
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_THAT(auto_events(), ElementsAre(AutoCaptureEvent{AutoCaptureAction::Started, "The Game", std::nullopt}));
  // The status event has to follow the Started event, so that a listener ends up with a status
  // that already shows the trigger.
  EXPECT_EQ(sink->types().back(), "status");
}

TEST_F(AutoCaptureStartTest, WithoutAWindowIn180SecondsTheScreensAreCaptured) {
  backend->set_window_size(window.window, CaptureSize{1280, 720});
  make();
  starter->queue_pipeline(fake_pipeline());
  desktop.run(30, game / "game.x86_64");
  // A window without a rectangle does not end the wait, although the search does return it. The
  // program is already running, so the sound adds no time and the total is exactly the window's
  // 180 s.
  desktop.game_window = FoundWindow{window.window, std::nullopt};  // minimised the whole time
  start();
  EXPECT_EQ(clock.since_start(), 180s);
  EXPECT_THAT(warnings(), ElementsAre("No window of The Game was found, so capture uses the screens selected on the "
                                      "Capture page."));
  ASSERT_EQ(starter->configs().size(), 1u);
  EXPECT_FALSE(starter->configs().front().window.has_value());
  EXPECT_FALSE(engine->state.auto_game.get());
  EXPECT_FALSE(engine->state.pinned_target.get());
  EXPECT_THAT(auto_events(), ElementsAre(AutoCaptureEvent{AutoCaptureAction::Started, "The Game", std::nullopt}));
}

// Capturing the screens skips the wait for a window, which leaves the 15 s wait for the program as
// the whole elapsed time. The start still goes ahead, with wider sound and a warning.
TEST_F(AutoCaptureStartTest, WithoutItsProgramIn15SecondsEverythingYouHearIsRecorded) {
  settings.auto_capture.capture = AutoCaptureTarget::Screens;
  make();
  starter->queue_pipeline(fake_pipeline());
  desktop.run(30, "/usr/bin/launcher");  // nothing inside the install folder
  start();
  EXPECT_EQ(clock.since_start(), 15s);
  EXPECT_THAT(warnings(), ElementsAre("The program of The Game was not found, so capture records everything you "
                                      "hear instead of only its sound."));
  EXPECT_EQ(engine->state.auto_audio.get(),
            (AutoCaptureAudio{AutoCaptureMicrophone::SameAsCapture, AutoCaptureSound::Everything, {}}));
  EXPECT_EQ(starter->start_count(), 1);
}

TEST_F(AutoCaptureStartTest, TheSoundOfASteamGameIsThatOfEachOfItsProgramsOnce) {
  settings.auto_capture.capture = AutoCaptureTarget::Screens;
  make();
  starter->queue_pipeline(fake_pipeline());
  desktop.run(30, game / "Game.exe");
  desktop.run(31, game / "game.EXE");
  desktop.run(32, game / "bin" / "Launcher.exe");
  desktop.run(33, "/usr/bin/wineserver");
  start();
  // Programs are present at the first look, so no wait happens. Two spellings of one name collapse
  // into the first, and the program outside the install folder is left out.
  EXPECT_EQ(clock.since_start(), 0s);
  EXPECT_EQ(engine->state.auto_audio.get(),
            (AutoCaptureAudio{AutoCaptureMicrophone::SameAsCapture, AutoCaptureSound::App,
                              {"Game.exe", "Launcher.exe"}}));
}

// No program of the game runs here, so App sound would have waited 15 s. A clock still at zero
// shows that these choices skip the search. The clock is shared by the rounds, so a wait in one
// would also show in the next.
TEST_F(AutoCaptureStartTest, OtherSoundChoicesDoNotWaitAndPassThrough) {
  for (AutoCaptureSound sound :
       {AutoCaptureSound::Off, AutoCaptureSound::Everything, AutoCaptureSound::SameAsCapture}) {
    settings.auto_capture.capture = AutoCaptureTarget::Screens;
    settings.auto_capture.sound = sound;
    settings.auto_capture.microphone = AutoCaptureMicrophone::On;
    make();
    starter->queue_pipeline(fake_pipeline());
    start();
    EXPECT_EQ(clock.since_start(), 0s);
    EXPECT_EQ(engine->state.auto_audio.get(), (AutoCaptureAudio{AutoCaptureMicrophone::On, sound, {}}));
    ASSERT_TRUE(engine->stop_capture());
  }
}

TEST_F(AutoCaptureStartTest, TheWaitEndsSilentlyWhenTheGameGoesOrAutoCaptureIsOffOrTheUserStartsOrTheWatcherStops) {
  struct Case {
    std::string what;
    std::function<void(AutoCaptureStartTest&)> at_5s;
    int starts;  // the user's start counts
  };
  const Case cases[] = {
      {"auto-capture turned off",
       [](AutoCaptureStartTest& t) {
         Settings s = t.engine->settings();
         s.auto_capture.enabled = false;
         t.engine->state.settings.set(s);
       },
       0},
      {"every trigger kind turned off",
       [](AutoCaptureStartTest& t) {
         Settings s = t.engine->settings();
         // chosen_apps is left as it is: an empty list of names is enough to make that kind count
         // as off.
         s.auto_capture.steam_games = s.auto_capture.fullscreen_games = false;
         s.auto_capture.apps.clear();
         t.engine->state.settings.set(s);
       },
       0},
      {"the user starts capture", [](AutoCaptureStartTest& t) { ASSERT_TRUE(t.engine->start_capture()); }, 1},
      {"the game ends", [](AutoCaptureStartTest& t) { t.desktop.steam_app = 440; }, 0},
      {"the watcher is told to stop", [](AutoCaptureStartTest& t) { t.watcher.request_stop(); }, 0},
  };
  for (const Case& c : cases) {
    make();
    sink->clear();
    desktop.steam_app = 570;
    starter->queue_pipeline(fake_pipeline());
    const int before = starter->start_count();
    bool done = false;
    // The clock and the starter's count run on from case to case, so both are measured as
    // differences from the start of this one.
    const auto began = clock.since_start();
    clock.after_wait = [&] {
      // Acts once, at the first wait that reaches 5 s. Without `done` it would repeat after later
      // waits, for instance calling start_capture() on a capture that already runs.
      if (!done && clock.since_start() - began >= 5s) {
        done = true;
        c.at_5s(*this);
      }
    };
    start();
    EXPECT_LE(clock.since_start() - began, 6s) << c.what;
    EXPECT_EQ(starter->start_count() - before, c.starts) << c.what;
    EXPECT_THAT(auto_events(), IsEmpty()) << c.what;
    EXPECT_THAT(warnings(), IsEmpty()) << c.what;
    (void)engine->stop_capture();
    // Empties the slot whether or not the case started a capture, so the next one begins without a
    // pipeline. The result of the stop above is ignored because there may be nothing to stop.
    engine->state.pipeline.set(nullptr);
  }
}

TEST_F(AutoCaptureStartTest, AUserStartDuringTheProgramWaitLeavesItsCaptureAlone) {
  settings.auto_capture.capture = AutoCaptureTarget::Screens;
  make();
  starter->queue_pipeline(fake_pipeline());
  // The user's start lands inside the 15 s wait for the program. The procedure has to look at the
  // slot again after waiting; the single start, the unset trigger and the absence of events show
  // that it then steps back without claiming the capture.
  clock.after_wait = [&] {
    if (!engine->pipeline()) {
      ASSERT_TRUE(engine->start_capture());
    }
  };
  start();
  EXPECT_EQ(starter->start_count(), 1);
  EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);
  EXPECT_THAT(auto_events(), IsEmpty());
}

TEST_F(AutoCaptureStartTest, AFailedStartGivesOneFailedEventWithTheErrorsText) {
  settings.auto_capture.capture = AutoCaptureTarget::Screens;
  settings.auto_capture.sound = AutoCaptureSound::Off;
  make();
  starter->queue_failure(CoreError::ffmpeg("Conversion failed!"));
  start();
  EXPECT_THAT(auto_events(),
              ElementsAre(AutoCaptureEvent{AutoCaptureAction::Failed, "The Game",
                                           CoreError::ffmpeg("Conversion failed!").fmt()}));
  EXPECT_FALSE(engine->pipeline());
  EXPECT_EQ(engine->state.auto_trigger.get(), std::nullopt);

  // The tick does not try this game again while it runs.
  sink->clear();
  const int before = starter->start_count();
  // A cleared state makes the game new to the watcher, so the first tick makes one attempt. Called
  // without a start argument, the tick uses its default, which reaches the starter. The two later
  // ticks must leave both counts at one.
  state = {};
  desktop.steam_app = 570;
  for (int t = 0; t < 3; ++t) {
    clock.advance(3s);
    auto_capture_tick(*engine, state, names, context);
  }
  EXPECT_EQ(starter->start_count() - before, 1);
  EXPECT_EQ(auto_events().size(), 1u);
}

// --- the watcher's thread ---

// A wait that only the stop flag ends (or a minute): a watcher that is not
// told to stop shows as a thread that stays.
class StopOnlyClock final : public AutoCaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::chrono::milliseconds, AutoCaptureWatcher& watcher) override { return watcher.wait_for(60s); }
};

// Counts this process's threads by name through /proc, where each thread has a folder with its
// name in `comm`. A thread that ends between the listing and the read gives an empty name and is
// not counted.
std::size_t watcher_threads() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "auto-capture") ++n;
  }
  return n;
}

// Waits for `done` as long as a loaded machine may need to start or end a thread.
template <typename F>
bool eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, in case the condition became true during the final sleep.
  return done();
}

TEST_F(AutoCaptureEngine, SettingsUpdatesKeepAtMostOneWatcherAndTheExitLeavesNone) {
  settings.auto_capture.enabled = false;
  make();
  sync_auto_capture(*engine);
  EXPECT_FALSE(engine->state.auto_watcher.get());
  EXPECT_EQ(watcher_threads(), 0u);

  Settings on = engine->settings();
  on.auto_capture.enabled = true;
  ASSERT_TRUE(engine->update_settings(on));
  // Holding this pointer keeps the first watcher alive after the engine lets go of it. A later
  // watcher therefore cannot reuse its address, which makes the inequality check further down
  // meaningful.
  std::shared_ptr<AutoCaptureWatcher> first = engine->state.auto_watcher.get();
  ASSERT_TRUE(first);
  EXPECT_TRUE(eventually([] { return watcher_threads() == 1; }));

  on.auto_capture.stop_delay_seconds = 30;  // still on: the same watcher
  ASSERT_TRUE(engine->update_settings(on));
  EXPECT_EQ(engine->state.auto_watcher.get(), first);
  EXPECT_EQ(watcher_threads(), 1u);

  Settings off = on;
  off.auto_capture.steam_games = false;  // no trigger kind left
  off.auto_capture.chosen_apps = false;
  off.auto_capture.fullscreen_games = false;
  ASSERT_TRUE(engine->update_settings(off));
  EXPECT_FALSE(engine->state.auto_watcher.get());
  EXPECT_TRUE(first->stop_requested());
  EXPECT_TRUE(eventually([] { return watcher_threads() == 0; }));  // woken at once, not after 3 s

  // Two updates in a row with the same settings must still give one thread: the first creates the
  // watcher and the second finds it in place.
  ASSERT_TRUE(engine->update_settings(on));
  ASSERT_TRUE(engine->update_settings(on));
  EXPECT_NE(engine->state.auto_watcher.get(), first);
  EXPECT_TRUE(eventually([] { return watcher_threads() == 1; }));

  engine->join_workers();  // the final exit
  // Checked at once, without polling, because join_workers() returns only after the thread has
  // ended.
  EXPECT_EQ(watcher_threads(), 0u);
  EXPECT_FALSE(engine->state.auto_watcher.get());
}

TEST_F(AutoCaptureEngine, TheEngineEndsItsWatcherWhenItGoes) {
  make();
  // This clock's wait lasts up to 60 s unless the stop flag wakes it. The limit of 30 s below can
  // therefore be met only if destroying the engine signals the watcher before joining it.
  sync_auto_capture(*engine, AutoCaptureFacilities{std::make_shared<FakeDesktop>(), std::make_shared<StopOnlyClock>()});
  ASSERT_TRUE(eventually([] { return watcher_threads() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_EQ(watcher_threads(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // told to stop, not left to its wait
}

}  // namespace
}  // namespace zavo
