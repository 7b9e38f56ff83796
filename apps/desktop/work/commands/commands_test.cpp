/*
 * Each test sends commands by name through a real registry and checks the reply, with a real
 * engine over a fake library, pipelines and event sink. A test first scripts `verbs`, facilities
 * or `state`, then calls `start` to register the commands, then `call` to dispatch one and wait
 * for its answer. Afterwards it reads `state`, the fakes and the files to see what the command
 * left behind. Replies fail in two shapes: a plain string when an argument or the state is
 * rejected, an object with `code` and `message` when the command itself fails. The tests outside
 * the fixture check the JSON writers directly.
 */
#include "apps/desktop/work/commands/commands.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "apps/desktop/host/hotkeys/accelerator.hpp"
#include "apps/desktop/host/hotkeys/hotkeys.hpp"
#include "apps/desktop/host/login/launch_at_login.hpp"
#include "tests/support/desktop/fake_hotkey_facility.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "tests/support/desktop/scripted_verbs.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using shell::Reply;

// Members are destroyed in reverse order, so the declaration order matters: `layer` goes before
// the registry, verbs, state and app it works with, and `dir` goes last, after everything that may
// still use files in it.
class CommandsTest : public ::testing::Test {
 protected:
  // The PATH is narrowed to one empty folder before the engine exists, so an FFmpeg installed on
  // the machine cannot change a result. The verbs' fallback comes last because it needs the
  // finished engine.
  CommandsTest() {
    // The value is copied into a string at once, because the pointer from `getenv` may no longer
    // be valid after the `setenv` below.
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    setenv("PATH", (dir / "path").c_str(), 1);
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = settings;
    inputs.library = library;
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    state->settings_path = dir / "data" / "app-settings.json";
    fs::create_directories(dir / "data");
    app.state = state;
    // A verb that a test does not script goes to the real engine; that is how `stop_recording` can
    // answer "Not recording." in one test and a scripted checksum error in another.
    verbs->fallback = desktop::engine_verbs(state->engine);
  }
  // The environment belongs to the whole process, so without this the tests that follow would look
  // for programs in a folder that is already deleted.
  ~CommandsTest() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  // The layer over `facilities`, whose verbs are the test's unless it gives its own.
  void start(CommandFacilities facilities = {}) {
    // The lambda hands out the fixture's own object, not a copy, so the commands and the test
    // share one set of scripts. It captures `this`, which holds because the layer is a member of
    // the same fixture.
    if (!facilities.verbs) facilities.verbs = [this] { return std::shared_ptr<desktop::EngineVerbs>(verbs); };
    // Commands are registered here and not in the constructor, so a test can first change what
    // they will find, such as a null `app.state` or its own facilities.
    layer.emplace(registry, app, std::move(facilities));
  }

  // Dispatches and waits for the answer.
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    // The promise is shared because a lambda that owned it could not be copied, and because the
    // reply may arrive on a pool thread after `dispatch` has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    // Use this only with a registered name: the wait below ends when the callback runs, and an
    // unknown name never runs it. A command must also answer exactly once, since a second
    // `set_value` would throw.
    EXPECT_TRUE(registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); })) << name;
    return answer.get();
  }
  static std::string rejection_text(const Reply& r) {
    EXPECT_FALSE(r.ok);
    // A reply that is not a string is dumped instead of read as one, so a comparison that fails
    // shows the whole object rather than a type exception.
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  test::TempDir dir;
  shell::FakeShell fake;
  RealClock clock;
  // `fake` and `clock` are declared above because this initializer uses them. The state is not
  // passed here; the constructor body sets it once the engine is made.
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<test::CollectingEventSink> sink = std::make_shared<test::CollectingEventSink>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  // The user's verbs: the engine's, unless a test scripts one.
  std::shared_ptr<test::ScriptedVerbs> verbs = std::make_shared<test::ScriptedVerbs>();
  shell::CommandRegistry registry;
  // Empty until `start`, which leaves a test room to prepare the state before any command is
  // registered.
  std::optional<CommandLayer> layer;

 private:
  std::optional<std::string> old_path_;
};

// The expected message is taken from the error's own `fmt`, so the table pins the codes, and that
// code and message are the only keys. One literal text is checked after the loop.
TEST(CommandError, EveryVariantHasItsCodeAndDisplayText) {
  const std::vector<std::pair<CoreError, std::string>> cases = {
      {CoreError::ffmpeg_missing(), "ffmpegMissing"},
      {CoreError::no_encoder(), "noEncoder"},
      {CoreError::not_capturing(), "notCapturing"},
      {CoreError::already_capturing(), "alreadyCapturing"},
      {CoreError::buffer_too_short(3.25), "bufferTooShort"},
      {CoreError::ffmpeg("boom"), "ffmpeg"},
      {CoreError::from_errno(ENOSPC), "io"},
      {CoreError::http("h"), "http"},
      {CoreError::api(500, "m"), "api"},
      {CoreError::invalid("i"), "invalid"},
      {CoreError::device("d"), "device"},
      {CoreError::unsupported("u"), "unsupported"},
      {CoreError::network("n"), "network"},
      {CoreError::checksum("a", "b"), "checksum"},
      {CoreError::cancelled(), "cancelled"},
  };
  for (const auto& [error, code] : cases) {
    const nlohmann::json j = page::command_error_json(error);
    EXPECT_EQ(j, (nlohmann::json{{"code", code}, {"message", error.fmt()}})) << code;
  }
  EXPECT_EQ(page::command_error_json(CoreError::not_capturing())["message"], "Capture is not running.");
}

// The near misses are a trailing space, another case, an empty name and a shortened name.
// `dispatch` must return false for each without running the callback, which would record a
// failure.
TEST_F(CommandsTest, NamesAreMatchedWholeAndCaseSensitive) {
  start();
  for (const char* name : {"get_status ", "Get_status", "", "get_stat"})
    EXPECT_FALSE(registry.dispatch(name, nlohmann::json::object(), [](Reply) { ADD_FAILURE(); })) << name;
  EXPECT_EQ(shell::command_not_found("Get_status"), "Command Get_status not found");
  // A command of another issue still answers that it is not there yet.
  Reply r = call("zavo_devices");
  EXPECT_EQ(r.value["code"], "unsupported");
}

// The scripted verb counts its calls, so each case shows both the reply and whether the arguments
// got as far as the verb. Every case fails in the end; the shape of the failure tells where it
// stopped.
TEST_F(CommandsTest, ArgumentsAreReadInOrderWithTheShellsTexts) {
  // The verb runs on a pool thread. The two plain variables below are read only after `call` has
  // returned, and waiting on the reply's future orders those reads after the writes.
  std::atomic<int> saves{0};
  std::optional<std::uint32_t> seen_seconds;
  std::vector<std::string> seen_displays;
  verbs->on_save_clip = [&](std::optional<std::uint32_t> s, std::vector<std::string> d) -> Result<LibraryItem> {
    ++saves;
    seen_seconds = s;
    seen_displays = d;
    return fail(CoreError::not_capturing());
  };
  start();
  const std::string seconds_prefix = "invalid args `seconds` for command `save_clip`: ";
  struct Case {
    nlohmann::json args;
    std::string rejection_prefix;  // empty: the engine is called
  };
  // A missing value and null both mean none, and unknown keys are ignored. 4294967296 is 2^32, one
  // more than an unsigned 32-bit number can hold, so it is rejected rather than wrapped round to
  // 0.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), ""},
      {{{"seconds", nullptr}, {"displays", nullptr}}, ""},
      {{{"seconds", 10}, {"displays", nlohmann::json::array()}, {"extra", "ignored"}}, ""},
      {{{"seconds", "10"}}, seconds_prefix},
      {{{"seconds", 2.5}}, seconds_prefix},
      {{{"seconds", -1}}, seconds_prefix},
      {{{"seconds", 4294967296LL}}, seconds_prefix},
      {{{"seconds", 2.5}, {"displays", "x"}}, seconds_prefix},  // the first parameter's failure wins
      {{{"displays", "x11:DP-1"}}, "invalid args `displays` for command `save_clip`: "},
      {{{"displays", {1}}}, "invalid args `displays` for command `save_clip`: "},
      {nlohmann::json::array({1, 2}), ""},  // not an object: optional arguments are none
  };
  for (const auto& c : cases) {
    // The count is taken before each call, so the check is on this case alone: one more when the
    // verb was reached, unchanged when the arguments were rejected.
    const int before = saves.load();
    Reply r = call("save_clip", c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    if (c.rejection_prefix.empty()) {
      EXPECT_EQ(r.value, (nlohmann::ordered_json{{"code", "notCapturing"}, {"message", "Capture is not running."}}));
      EXPECT_EQ(saves.load(), before + 1) << c.args.dump();
    } else {
      // `rfind` with position 0 can match only at the start, so a result of 0 means that the text
      // begins with the prefix.
      EXPECT_EQ(rejection_text(r).rfind(c.rejection_prefix, 0), 0u) << rejection_text(r);
      EXPECT_EQ(saves.load(), before) << c.args.dump();
    }
  }
  // The same display given twice reaches the verb twice: the command passes the list on as it is
  // and leaves duplicates to the verb.
  call("save_clip", {{"seconds", 10}, {"displays", {"x11:DP-1", "x11:DP-1"}}});
  EXPECT_EQ(seen_seconds, 10u);
  EXPECT_EQ(seen_displays, (std::vector<std::string>{"x11:DP-1", "x11:DP-1"}));
  // The call before left 10 in `seen_seconds`, so finding none here proves that null was passed on
  // and not that the verb was skipped.
  call("save_clip", {{"seconds", nullptr}});
  EXPECT_EQ(seen_seconds, std::nullopt);

  EXPECT_EQ(rejection_text(call("save_clip", {{"seconds", "10"}})),
            R"(invalid args `seconds` for command `save_clip`: invalid type: string "10", expected u32)");
  // An array has no named keys, so for a required argument it counts as missing, just like an
  // empty object. For `save_clip`, whose arguments are optional, the same array was accepted.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json::array()})
    EXPECT_EQ(rejection_text(call("update_settings", args)),
              "invalid args `settings` for command `update_settings`: command update_settings missing required key "
              "settings");
  // Here the key is present but its value does not fit, so just the prefix is compared and the
  // reader's wording after it stays open.
  EXPECT_EQ(rejection_text(call("update_settings", {{"settings", nullptr}})).rfind(
                "invalid args `settings` for command `update_settings`: ", 0),
            0u);
  EXPECT_EQ(rejection_text(call("update_settings", {{"settings", {{"quality", "Medium"}}}})).rfind(
                "invalid args `settings` for command `update_settings`: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
}

TEST_F(CommandsTest, TaskCommandsAnswerLaterAndAFaultBecomesABackgroundFailure) {
  std::promise<void> release;
  // A shared future can be copied along with the lambda that holds it, which a plain future
  // cannot. The verb blocks on it, so the test decides when `start_capture` may finish.
  std::shared_future<void> released = release.get_future().share();
  verbs->on_start_capture = [this, released]() -> Result<EngineStatus> {
    released.wait();
    return state->engine->status();
  };
  verbs->on_stop_capture = []() -> Result<EngineStatus> { throw std::runtime_error("index out of range"); };
  verbs->on_stop_recording = []() -> Result<LibraryItem> { return fail(CoreError::checksum("a", "b")); };
  verbs->on_start_recording = []() -> Result<EngineStatus> { return fail(CoreError::ffmpeg_missing()); };
  start();

  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  // `call` would hang here: it waits for the reply, and the verb waits for `release`, which is set
  // further down. So the test dispatches by hand.
  ASSERT_TRUE(registry.dispatch("start_capture", nlohmann::json::object(),
                                [promise](Reply r) { promise->set_value(std::move(r)); }));
  // A wait of zero seconds only looks. The verb cannot have returned yet, so the result does not
  // depend on how fast the pool is.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // dispatch returned first
  release.set_value();
  Reply started = answer.get();
  ASSERT_TRUE(started.ok);
  // The scripted verb only returns the engine's current status and starts nothing, so false is the
  // right answer here.
  EXPECT_EQ(started.value["capturing"], false);
  EXPECT_EQ(started.value.size(), 16u);

  Reply fault = call("stop_capture");
  // An exception thrown in a task does not end the program or leave the page waiting: it becomes
  // an "invalid" reply that keeps the exception's text after the prefix. The two verbs that return
  // errors keep their own codes.
  EXPECT_EQ(fault.value["code"], "invalid");
  EXPECT_EQ(fault.value["message"].get<std::string>().rfind("Background task failed: ", 0), 0u);
  EXPECT_NE(fault.value["message"].get<std::string>().find("index out of range"), std::string::npos);
  EXPECT_EQ(call("stop_recording").value["code"], "checksum");
  EXPECT_EQ(call("start_recording").value["code"], "ffmpegMissing");
}

TEST_F(CommandsTest, CommandsBeforeTheStateIsRegisteredAnswerTheShellsText) {
  // This has to come before `start`. The fixture's `state` still holds the object, so only the
  // application's link to it is cut.
  app.state = nullptr;
  start();
  Reply r = call("get_status");
  ASSERT_FALSE(r.ok);
  ASSERT_TRUE(r.value.is_string());
  EXPECT_NE(r.value.get<std::string>().find("`state`"), std::string::npos);
  EXPECT_NE(r.value.get<std::string>().find("get_status"), std::string::npos);
}

TEST_F(CommandsTest, StatusSettingsAndTheirUpdate) {
  start();
  Reply status = call("get_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["capturing"], false);

  Reply settings = call("get_settings");
  ASSERT_TRUE(settings.ok);
  EXPECT_EQ(settings.value.size(), 24u);

  // The page sends the whole record back, so the test edits a full copy of the reply instead of
  // building a partial one.
  nlohmann::json next = settings.value;
  next["bufferSeconds"] = 90;
  next["libraryDir"] = (dir / "other").string();
  next["displayIds"] = {"123", "x11:DP-1"};
  Reply updated = call("update_settings", {{"settings", next}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value["bufferSeconds"], 90);
  EXPECT_EQ(updated.value["displayIds"], nlohmann::ordered_json({"x11:DP-1"}));  // as stored, normalised
  // `fs::canonical` throws for a path that does not exist, so this line also requires that the
  // update has created the new library folder. The page's file scope then holds that folder and no
  // other.
  EXPECT_EQ(fake.scope->folders(), std::vector<fs::path>{fs::canonical(dir / "other")});
  EXPECT_EQ(sink->types(), std::vector<std::string>{"libraryChanged"});

  // 5 is below the lowest allowed rate of 10. The record is well formed, so it passes argument
  // reading and is refused with a code, not with a rejection string.
  next["fps"] = 5;
  Reply refused = call("update_settings", {{"settings", next}});
  EXPECT_EQ(refused.value["code"], "invalid");
  EXPECT_EQ(refused.value["message"], "Frame rate must be between 10 and 120 (30 or 60 recommended).");
}

// Works on `ordered_json`, which keeps keys as inserted. The plain `json` type sorts them and
// would hide a wrong order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The replies carry each record's keys in its writer's order, not sorted:
// that is the order the page receives.
TEST_F(CommandsTest, RepliesKeepTheKeyOrderOfTheirRecords) {
  // Both extras are inserted out of order on purpose. The reply has "a-extra" before "b-extra",
  // and "a" before "z" inside it: the extras come out sorted, after the record's own keys, which
  // keep their fixed order.
  state->app_settings.extra["b-extra"] = nlohmann::json{{"z", 1}, {"a", 2}};
  state->app_settings.extra["a-extra"] = true;
  state->app_settings.ui["theme"] = "dark";
  start();
  using Keys = std::vector<std::string>;
  const Reply status = call("get_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(keys_of(status.value),
            (Keys{"capturing", "recording", "bufferedSeconds", "bufferBytes", "recordingSeconds", "displayId", "displays",
                  "canChooseDisplays", "encoder", "audioTracks", "bufferStorage", "autoCaptureTrigger",
                  "captureTarget", "captureSource", "error", "starting"}));

  const Reply settings = call("get_settings");
  ASSERT_TRUE(settings.ok) << settings.value.dump();
  EXPECT_EQ(keys_of(settings.value),
            (Keys{"ffmpegPath", "libraryDir", "displayId", "displayIds", "multiDisplayOutput", "fps", "maxHeight",
                  "quality", "encoder", "bufferSeconds", "bufferStorage", "clipSeconds", "systemAudio",
                  "systemAudioDevice", "audioSource", "audioApps", "audioAppTracks", "microphone",
                  "recordingPartMinutes", "targets", "autoCapture", "captureSource", "captureWindow", "captureArea"}));
  EXPECT_EQ(keys_of(settings.value["autoCapture"]),
            (Keys{"enabled", "steamGames", "chosenApps", "apps", "fullscreenGames", "stopWhenClosed",
                  "stopDelaySeconds", "reviewWhenClosed", "capture", "sound", "microphone"}));

  const Reply app_settings = call("get_app_settings");
  ASSERT_TRUE(app_settings.ok) << app_settings.value.dump();
  // Comparing the dumped text pins order, values and nesting in one step; comparing the keys alone
  // would miss a changed default.
  EXPECT_EQ(app_settings.value.dump(),
            R"({"hotkeys":{"saveClip":"Alt+Shift+F9","toggleRecording":"Alt+Shift+F10","toggleCapture":"Alt+Shift+F8",)"
            R"("reviewBuffer":"Alt+Shift+F7"},"startCaptureOnLaunch":false,"launchAtLogin":false,"startInTray":true,)"
            R"("closeToTray":true,"minimizeToTray":true,"ui":{"theme":"dark"},"a-extra":true,"b-extra":{"a":2,"z":1}})");

  const Reply refused = call("stop_recording");  // the engine's answer: nothing is recording
  EXPECT_EQ(refused.value.dump(), R"({"code":"invalid","message":"Not recording."})");
}

// The PATH folder starts empty and gets its programs between two calls, so the same command would
// answer differently if it searched each time.
TEST_F(CommandsTest, ToolsAreAnsweredFromTheCacheUntilARefreshLooksAgain) {
  start();
  // No FFmpeg on PATH: an ordinary answer with nulls and empty lists.
  Reply none = call("get_tools");
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value.dump(), R"({"ffmpeg":null,"ffprobe":null,"version":null,"encoders":[],"inputs":[]})");

  test::write_fake_ffmpeg(dir / "path" / "ffmpeg");
  test::write_fake_ffprobe(dir / "path" / "ffprobe");
  EXPECT_TRUE(call("get_tools").value["ffmpeg"].is_null());  // still the cached answer

  Reply found = call("refresh_tools");
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value["ffmpeg"], (dir / "path" / "ffmpeg").string());
  EXPECT_EQ(found.value["ffprobe"], (dir / "path" / "ffprobe").string());
  EXPECT_EQ(found.value["version"], "9.9-fake");
  EXPECT_EQ(found.value["encoders"][0], "libx264");
  // The refresh must also replace the cached answer. If it only returned what it found,
  // `get_tools` would still give the nulls from before.
  EXPECT_EQ(call("get_tools").value, found.value);
}

TEST(ToolsReply, KeysInOrderAndAPathThatIsNotUtf8CannotBeWritten) {
  Tools tools;
  tools.ffmpeg = "/opt/ff/ffmpeg";
  tools.version = "5.1";
  tools.encoders = {"libx264", "aac"};
  tools.inputs = {"x11grab"};
  auto written = page::tools_json(tools);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(), R"({"ffmpeg":"/opt/ff/ffmpeg","ffprobe":null,"version":"5.1","encoders":["libx264","aac"],)"
                             R"("inputs":["x11grab"]})");
  // The byte 0xff never occurs in UTF-8, while a Linux file name may contain it. The slash is not
  // a hex digit, so it ends the escape. Such a path gives an error instead of damaged text in the
  // reply.
  tools.ffprobe = std::filesystem::path(std::string("/opt/\xff/ffprobe"));
  EXPECT_EQ(page::tools_json(tools).error(), page::kInvalidPathText);
}

TEST_F(CommandsTest, PendingActionSupportAndInstallCancel) {
  CommandFacilities facilities;
  facilities.steam_path = [] { return std::optional<fs::path>("/home/u/.steam/steam"); };
  start(std::move(facilities));
  {
    // The inner scope releases the mutex before the next `call`. A command that needs the same
    // mutex would otherwise wait for this thread while this thread waits for its reply.
    std::lock_guard lock(state->pending_ui_mutex);
    state->pending_ui.action = "reviewBuffer";
  }
  EXPECT_EQ(call("take_pending_ui_action").value, "reviewBuffer");
  // Taking the action empties the slot, so a second request gets null and the same action is not
  // carried out twice.
  EXPECT_EQ(call("take_pending_ui_action").value, nullptr);
  EXPECT_TRUE(state->pending_ui.page_ready);

  EXPECT_EQ(call("auto_capture_support").value,
            (nlohmann::ordered_json{{"steamGames", true}, {"chosenApps", true}, {"fullscreenGames", true},
                            {"steamInstalled", true}, {"waylandSession", false}, {"screenCast", false},
                            {"globalShortcuts", false}, {"rememberedScreens", nlohmann::ordered_json::array()}}));

  // Cancelling when nothing is being installed is not an error. With a flag in the slot, as placed
  // below, the command raises that flag, and it is the installer that has to notice it.
  EXPECT_EQ(call("cancel_ffmpeg_install").value, nullptr);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state->ffmpeg_install = flag;
  EXPECT_TRUE(call("cancel_ffmpeg_install").ok);
  EXPECT_TRUE(flag->load());
}

// The portal is asked on a Wayland session only (the X11 key grabs serve
// elsewhere), off the main loop.
TEST_F(CommandsTest, TheSupportTellsWhetherAWaylandDesktopsPortalHasGlobalShortcuts) {
  // These plain variables are shared with a pool thread. That works because they are set before
  // `call` and read after it has returned, so the two threads never use them at once.
  int asked = 0;
  bool portal = false;
  CommandFacilities facilities;
  facilities.steam_path = [] { return std::nullopt; };
  facilities.global_shortcuts = [&] {
    ++asked;
    return portal;
  };
  start(std::move(facilities));
  for (const bool wayland : {false, true}) {
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = sink;
    inputs.settings = Settings::defaults();
    inputs.library = library;
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.wayland_session = wayland;
    // The engine is replaced under commands that are already registered, so they have to look it
    // up in the state on each call and not keep the one they started with.
    state->engine = Engine::create(std::move(inputs));
    for (const bool offered : {false, true}) {
      SCOPED_TRACE(fmt::format("wayland {}, portal {}", wayland, offered));
      portal = offered;
      asked = 0;
      const Reply r = call("auto_capture_support");
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["waylandSession"], wayland);
      EXPECT_EQ(r.value["globalShortcuts"], wayland && offered);
      // With X11 and a portal that would say yes, the answer is still false and the count 0, so
      // the portal was skipped and not merely overruled.
      EXPECT_EQ(asked, wayland ? 1 : 0);
    }
  }
}

TEST_F(CommandsTest, HotkeyCommandsNameTheRunningProgram) {
  CommandFacilities facilities;
  // The space in the folder name is the point: without the quotes a shell would split the path
  // into two words.
  facilities.program = [] { return Result<fs::path>(fs::path("/opt/My Games/zavo")); };
  start(std::move(facilities));
  const Reply r = call("hotkey_commands");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["saveClip"], "'/opt/My Games/zavo' --save-clip");
  EXPECT_EQ(r.value["reviewBuffer"], "'/opt/My Games/zavo' --open-review");
}

TEST_F(CommandsTest, WithoutAnInstallerTheProductSendsUsersToThePackageManager) {
  start();
  Reply r = call("install_ffmpeg");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "unsupported");
  EXPECT_EQ(r.value["message"], std::string(kNoFfmpegInstallText));
  EXPECT_EQ(r.value["message"],
            "Zavo does not install FFmpeg on Linux. Install it with your package manager (for example: sudo apt "
            "install ffmpeg), then look again.");
  // The refusal leaves no trace: no cancel flag in the slot, no running mark and no job counted,
  // so nothing suggests that an install is under way.
  EXPECT_EQ(state->ffmpeg_install, nullptr);
  EXPECT_FALSE(installer::INSTALLING.load());
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

// Both requests go out before either has finished. The download stands still until the cancel, so
// the winner surely still holds the slot when the other is refused.
TEST_F(CommandsTest, OfTwoRacingInstallsOneRunsAndACancelLeavesTheSlotIdleByTheReply) {
  using namespace std::chrono_literals;
  test::DownloadDouble host;
  test::DownloadDouble::Answer paused;
  // The body is 5000 bytes long and pauses after 0 of them, which is why the progress event
  // further down reports 0 received of 5000.
  paused.body = std::string(5000, 'z');
  paused.pause_after = 0;
  host.answer("/ffmpeg.zip", paused);
  installer::FfmpegBuild build{.version = "9.1", .flavour = "test", .url = host.url("/ffmpeg.zip"),
                               .sha256 = std::string(64, '0'), .license = "", .size = 5000};
  installer::DownloadOptions options;
  options.protocols = "http";
  CommandFacilities facilities;
  facilities.install_ffmpeg = [build, options](const fs::path& data, const std::atomic<bool>& cancel,
                                               const installer::ProgressSink& progress) {
    return installer::install_pinned_ffmpeg(build, options, data, cancel, progress);
  };
  start(std::move(facilities));

  // The slot and the running mark are read inside the reply callback. Read later by the test, they
  // could have been cleared in the meantime, and a reply sent too early would go unnoticed.
  struct Answer {
    Reply reply;
    bool slot_idle;
    bool installing;
  };
  std::vector<std::shared_ptr<std::promise<Answer>>> promises;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 2; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(registry.dispatch("install_ffmpeg", nlohmann::json::object(), [this, promise](Reply r) {
      bool idle;
      {
        std::lock_guard lock(state->ffmpeg_install_mutex);
        idle = state->ffmpeg_install == nullptr;
      }
      promise->set_value(Answer{std::move(r), idle, installer::INSTALLING.load()});
    }));
  }
  // The refused one answers while the other waits for its body.
  int refused = -1;
  // Either request may win, so both are polled. 500 rounds of 10 ms give about five seconds, after
  // which the test fails instead of hanging.
  for (int round = 0; round < 500 && refused < 0; ++round) {
    for (int i = 0; i < 2; ++i)
      if (answers[i].wait_for(0ms) == std::future_status::ready) refused = i;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(refused, 0);
  Answer second = answers[refused].get();
  ASSERT_FALSE(second.reply.ok);
  EXPECT_EQ(second.reply.value["code"], "invalid");
  EXPECT_EQ(second.reply.value["message"], "FFmpeg is already being installed.");
  // The progress event comes from the installing thread at a time of its own, so it gets the same
  // bounded wait.
  for (int i = 0; i < 500 && fake.emitted().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(fake.emitted().empty());
  EXPECT_EQ(fake.emitted()[0].event, "clips://ffmpeg-install");
  EXPECT_EQ(fake.emitted()[0].payload.dump(), R"({"phase":"downloading","receivedBytes":0,"totalBytes":5000})");
  // Only the running install counts as a job; the refused one must not leave its own count behind.
  EXPECT_EQ(state->ui_jobs.load(), 1u);

  EXPECT_TRUE(call("cancel_ffmpeg_install").ok);
  // The other index: 1 - 0 is 1 and 1 - 1 is 0.
  Answer first = answers[1 - refused].get();
  ASSERT_FALSE(first.reply.ok);
  EXPECT_EQ(first.reply.value["code"], "cancelled");
  EXPECT_EQ(first.reply.value["message"], "Cancelled.");
  // The slot must be free before the reply goes out, or a page that answers a cancel with a new
  // install at once could be refused.
  EXPECT_TRUE(first.slot_idle);
  EXPECT_FALSE(first.installing);
  EXPECT_EQ(state->ui_jobs.load(), 0u);
  // The name is built from the version "9.1" and the flavour "test". A cancelled download must not
  // leave its partial file behind.
  EXPECT_FALSE(fs::exists(dir / "data" / "bin" / ".ffmpeg-9.1-test.zip.part"));
}

TEST_F(CommandsTest, AThrowingInstallerIsABackgroundFailureAndTheNextInstallIsAccepted) {
  CommandFacilities facilities;
  // The counter is shared because the lambda moves into the layer with the facilities, while the
  // test still needs to read it.
  auto runs = std::make_shared<int>(0);
  facilities.install_ffmpeg = [runs](const fs::path&, const std::atomic<bool>&,
                                     const installer::ProgressSink&) -> Result<void> {
    if (++*runs == 1) throw std::runtime_error("installer broke");
    return fail(CoreError::network("Downloading FFmpeg failed: the connection stalled."));
  };
  start(std::move(facilities));
  Reply thrown = call("install_ffmpeg");
  ASSERT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.value["code"], "invalid");
  EXPECT_TRUE(thrown.value["message"].get<std::string>().starts_with("Background task failed: "))
      << thrown.value.dump();
  // The slot and the job count must be cleared on the exception path too. A leftover flag would
  // make the next request look like a second install.
  EXPECT_EQ(state->ffmpeg_install, nullptr);
  EXPECT_EQ(state->ui_jobs.load(), 0u);

  Reply next = call("install_ffmpeg");
  ASSERT_FALSE(next.ok);
  EXPECT_EQ(next.value["code"], "network");
  // Two runs prove that the second request reached the installer and was not turned away as
  // already installing.
  EXPECT_EQ(*runs, 2);
  EXPECT_EQ(state->ffmpeg_install, nullptr);
}

// The command over the program's own hotkeys (on a fake facility) and its
// launch-at-login entry (in a folder of the test).
TEST_F(CommandsTest, UpdateAppSettingsChangesOnlyWhatDiffersAndPutsBackOnFailure) {
  // The test keeps the same facility that the bindings use, so it can record calls, mark a key as
  // taken and see what is registered. The entry folder lies in the test's own directory, away from
  // the user's real autostart.
  auto facility = std::make_shared<desktop::FakeHotkeyFacility>();
  app.hotkeys = desktop::HotkeyBindings::open([&](desktop::HotkeyHandler) { return facility; }, nullptr, {}, {});
  // An empty result means that no hotkey failed to register. The current keys have to be held
  // first, or the later checks that they are put back would mean nothing.
  ASSERT_TRUE(app.hotkeys->register_hotkeys(state->app_settings.hotkeys).empty());
  app.launch_at_login = std::make_shared<desktop::LaunchAtLogin>(dir / "autostart", fs::path("/opt/zavo/zavo"));
  start();
  const AppSettings stored = state->app_settings;
  // The record is parsed from the reply's own text, so sending it back unchanged really is the
  // case where nothing differs.
  nlohmann::json record = nlohmann::json::parse(app_settings_reply(stored));
  // The parsed result is used without a check, so pass only texts that are valid accelerators.
  const auto id = [](const char* text) { return desktop::parse_accelerator(text)->id(); };

  // Nothing changed: no login switch, no hotkeys; the file is written.
  facility->calls.clear();
  ASSERT_TRUE(call("update_app_settings", {{"settings", record}}).ok);
  EXPECT_TRUE(facility->calls.empty());
  EXPECT_FALSE(app.launch_at_login->enabled());
  EXPECT_TRUE(fs::exists(state->settings_path));
  // Removed so that the next steps can tell from the missing file that a refused update has
  // written nothing.
  fs::remove(state->settings_path);

  // A bad binding: refused before anything is touched.
  nlohmann::json bad = record;
  bad["hotkeys"]["saveClip"] = "Nope";
  Reply refused = call("update_app_settings", {{"settings", bad}});
  EXPECT_EQ(refused.value["code"], "invalid");
  EXPECT_TRUE(facility->calls.empty());
  EXPECT_FALSE(fs::exists(state->settings_path));

  // Login and a hotkey change, the hotkey cannot be registered: login goes back.
  facility->taken.insert(id("Ctrl+K"));
  nlohmann::json both = record;
  both["launchAtLogin"] = true;
  both["hotkeys"]["saveClip"] = "Ctrl+K";
  Reply r = call("update_app_settings", {{"settings", both}});
  EXPECT_EQ(r.value["message"], "Cannot use Ctrl+K for Save clip: it is already in use by another application.");
  // A failed update has to leave four things as they were: the login entry, the registered keys,
  // the record in memory and the file. Each one is checked, since undoing only some would leave
  // them at odds.
  EXPECT_FALSE(app.launch_at_login->enabled());
  EXPECT_TRUE(facility->registered().contains(id("Alt+Shift+F9")));
  EXPECT_EQ(state->app_settings, stored);
  EXPECT_FALSE(fs::exists(state->settings_path));

  // A hotkey change (a letter's case counts), then the file cannot be written:
  // login and the old hotkeys go back.
  fs::create_directories(state->settings_path);  // a folder where the file goes
  nlohmann::json cased = record;
  cased["hotkeys"]["saveClip"] = "alt+Shift+F9";
  cased["launchAtLogin"] = true;
  r = call("update_app_settings", {{"settings", cased}});
  EXPECT_EQ(r.value["code"], "io");
  EXPECT_FALSE(app.launch_at_login->enabled());
  EXPECT_TRUE(facility->registered().contains(id("Alt+Shift+F9")));
  EXPECT_EQ(state->app_settings, stored);
  // The folder has to go, or the same record could not be saved in the next step, which shows that
  // the earlier failure came from the file alone.
  fs::remove_all(state->settings_path);

  // Success: the stored record and the reply are what was sent.
  r = call("update_app_settings", {{"settings", cased}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["hotkeys"]["saveClip"], "alt+Shift+F9");
  EXPECT_EQ(state->app_settings.hotkeys.save_clip, "alt+Shift+F9");
  EXPECT_TRUE(app.launch_at_login->enabled());

  // get_app_settings reads launch at login from the system, not the record.
  ASSERT_TRUE(app.launch_at_login->set(false));
  // The entry was switched off behind the command's back, so the reply says false while the stored
  // record still says true.
  EXPECT_EQ(call("get_app_settings").value["launchAtLogin"], false);
  EXPECT_TRUE(state->app_settings.launch_at_login);

  EXPECT_EQ(rejection_text(call("update_app_settings", {{"settings", {1, 2}}})).rfind(
                "invalid args `settings` for command `update_app_settings`: ", 0),
            0u);
}

}  // namespace
}  // namespace zavo::commands

namespace zavo::commands {
namespace {

TEST_F(CommandsTest, LibraryExportRefusesAZeroOrWrongTargetBeforeAnyWork) {
  start();
  // No item is set up under this id, so the message about the size shows that the target is
  // checked before the item is looked up.
  Reply zero = call("library_export", {{"id", "X"}, {"targetBytes", 0}});
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(zero.value,
            (nlohmann::json{{"code", "invalid"}, {"message", "The target size must be larger than zero."}}));
  EXPECT_EQ(state->ui_jobs.load(), 0u);
  // Neither 1.5 nor -5 can be read as an unsigned whole number, so they fail while arguments are
  // read and give a string. Zero can be read, and is refused later with a code.
  for (const nlohmann::json& wrong : {nlohmann::json(1.5), nlohmann::json(-5)}) {
    Reply r = call("library_export", {{"id", "X"}, {"targetBytes", wrong}});
    EXPECT_NE(rejection_text(r).find("invalid args `targetBytes` for command `library_export`"), std::string::npos)
        << r.value.dump();
  }
}

}  // namespace
}  // namespace zavo::commands
