/*
 * Checks the display, preview and program-list commands without an X server. The first group sends
 * commands by name through a registry and compares the JSON replies with what a fake capture
 * backend was told to give and with the calls it recorded. The fixture and the engine share that
 * backend, so a test can change its displays or make it fail after the commands are registered.
 * The other tests call the helpers underneath directly, with the clock, the sleep, the process
 * table and the name lookup handed in, so that results depend neither on the machine nor on real
 * time.
 */
#include "apps/desktop/work/commands/source_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "apps/desktop/work/commands/commands.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/jpeg_size.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

using namespace std::chrono_literals;
using shell::Reply;

using test::jpeg_size;

// The name is derived from the id ("x11:A" gives "x11:A screen") and y stays 0, so the expected
// JSON can be read off the arguments.
Display display(std::string id, std::uint32_t width, std::uint32_t height, std::int32_t x, bool primary) {
  return Display{id, id + " screen", width, height, x, 0, primary};
}

class SourceCommands : public ::testing::Test {
 protected:
  SourceCommands() {
    Settings settings = Settings::defaults();
    settings.library_dir = dir.path() / "library";
    EngineInputs inputs;
    inputs.data_dir = dir.path() / "data";
    inputs.cache_dir = dir.path() / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    // Copied, not moved: the fixture keeps its handle to steer the backend and to read its calls.
    inputs.backend = backend;
    inputs.program_dir = dir.path() / "program";
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
    // The primary display is deliberately the second one, so that falling back to the primary
    // cannot be mistaken for taking the first.
    backend->set_displays({display("x11:A", 1920, 1080, 0, false), display("x11:B", 1280, 1024, 1920, true)});
    register_source_commands(registry, pool, app);
  }

  // Sends one command and blocks until its callback has delivered the reply, which makes the
  // asynchronous dispatch look like a function call. The EXPECT covers only whether the registry
  // accepted the name; success or failure of the command is in the reply.
  Reply call(std::string_view name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); }));
    return answer.get();
  }

  test::TempDir dir;
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>();
  shell::CommandRegistry registry;
  BlockingPool pool;
};

TEST_F(SourceCommands, ListDisplaysGivesTheBackendsListUnchanged) {
  Reply r = call("list_displays", nlohmann::json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Comparing the dumped text, not the values, also fixes the order of the keys and the order of
  // the displays.
  EXPECT_EQ(r.value.dump(),
            R"([{"id":"x11:A","name":"x11:A screen","width":1920,"height":1080,"x":0,"y":0,"primary":false},)"
            R"({"id":"x11:B","name":"x11:B screen","width":1280,"height":1024,"x":1920,"y":0,"primary":true}])");
  // A failing backend's kind and text must both reach the caller as they are, with nothing put in
  // front.
  backend->fail_displays(CoreError::invalid("Could not enumerate displays: no server"));
  r = call("list_displays", nlohmann::json::object());
  EXPECT_EQ(r.value["code"], "invalid");
  EXPECT_EQ(r.value["message"], "Could not enumerate displays: no server");
}

TEST_F(SourceCommands, CapturePreviewPicksTheDisplayAndRepliesWithTheJpegsSize) {
  struct Case {
    nlohmann::json args;
    std::string expected_call;
  };
  // Each row pairs the arguments with the one preview call they must lead to. The width is passed
  // on as given, even 0; an unknown, empty, null or absent id ends at x11:B, since the default
  // settings name no display.
  const Case cases[] = {
      {{{"displayId", "x11:A"}, {"maxWidth", 960}}, "preview x11:A 960"},
      {{{"displayId", "x11:NONE"}, {"maxWidth", 960}}, "preview x11:B 960"},  // unknown: the primary
      {{{"displayId", ""}, {"maxWidth", 0}}, "preview x11:B 0"},
      {{{"displayId", nullptr}, {"maxWidth", 320}}, "preview x11:B 320"},  // the settings choose none
      {{{"maxWidth", 320}}, "preview x11:B 320"},
  };
  for (const Case& c : cases) {
    // The backend's log grows over the whole test, so each round looks only at the entries added
    // after this point.
    const std::size_t before = backend->calls().size();
    Reply r = call("capture_preview", c.args);
    ASSERT_TRUE(r.ok) << c.args.dump() << " " << r.value.dump();
    const auto calls = backend->calls();
    ASSERT_GE(calls.size(), before + 2);
    // The displays are asked for before the picture, because the id has to be resolved to a
    // display first.
    EXPECT_EQ(calls[before], "displays");
    EXPECT_EQ(calls[before + 1], c.expected_call) << c.args.dump();
    // The size in the reply is held against the JPEG's own header, not against maxWidth: it must
    // describe the picture really sent.
    const auto [w, h] = jpeg_size(r.value["dataUrl"].get<std::string>());
    EXPECT_EQ(r.value["width"], w);
    EXPECT_EQ(r.value["height"], h);
  }
}

TEST_F(SourceCommands, CapturePreviewFollowsTheSettingsWithoutAnId) {
  Settings s = state->engine->settings();
  // Two ids are set and the first must win, although x11:B is the primary display.
  s.display_ids = {"x11:A", "x11:B"};
  ASSERT_TRUE(state->engine->update_settings(s));
  call("capture_preview", {{"maxWidth", 100}});
  EXPECT_EQ(backend->calls().back(), "preview x11:A 100");
}

TEST_F(SourceCommands, CapturePreviewRefusesABadMaxWidthBeforeAnyWork) {
  // In turn: absent, null, negative, fractional, 4294967296 (one more than 32 unsigned bits can
  // hold), and a good width beside an id that is not text.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"maxWidth", nullptr}},
                                     nlohmann::json{{"maxWidth", -1}}, nlohmann::json{{"maxWidth", 1.5}},
                                     nlohmann::json{{"maxWidth", 4294967296}},
                                     nlohmann::json{{"displayId", 3}, {"maxWidth", 10}}}) {
    Reply r = call("capture_preview", args);
    EXPECT_FALSE(r.ok) << args.dump();
    // A rejected argument gives a bare string, while a command that ran and failed gives an object
    // with code and message. That difference shows where the call was stopped.
    EXPECT_TRUE(r.value.is_string()) << "the shell's argument rejection: " << r.value.dump();
  }
  // Not even the display list was asked for, so the arguments were checked before any call to the
  // backend.
  EXPECT_TRUE(backend->calls().empty());
  Reply r = call("window_preview", {{"id", "42"}});
  EXPECT_TRUE(r.value.is_string()) << r.value.dump();
  // The rejection has to name the argument at fault; the id given here is a good one.
  EXPECT_NE(r.value.get<std::string>().find("maxWidth"), std::string::npos);
}

TEST_F(SourceCommands, CapturePreviewFailuresAreInvalid) {
  // The kind is turned into "invalid" on the way out while the text is kept, so callers see one
  // code for a failed preview.
  backend->set_preview(fail(CoreError::unsupported("no previews here")));
  Reply r = call("capture_preview", {{"maxWidth", 100}});
  EXPECT_EQ(r.value["code"], "invalid");
  EXPECT_EQ(r.value["message"], "no previews here");
  // A frame of 5 × 5 pixels needs 75 bytes at three per pixel and this one has 2, so the capture
  // succeeds and the encoding fails.
  backend->set_preview(PreviewFrame{{1, 2}, 5, 5});
  r = call("capture_preview", {{"maxWidth", 100}});
  EXPECT_EQ(r.value["code"], "invalid");
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("Could not encode the preview: "));
  // The unusable frame is still set, yet the message is about the display: choosing one comes
  // before taking the picture.
  backend->set_displays({});
  r = call("capture_preview", {{"maxWidth", 100}});
  EXPECT_EQ(r.value["message"], "No display was found to capture.");
}

TEST_F(SourceCommands, WindowPreviewRefusesIdsThatAreNotNumbers) {
  // Besides plain nonsense the list has a lone sign, a hexadecimal number, two numbers in one text
  // and a value too large for 64 bits. All give the same message, so callers need not tell them
  // apart.
  for (const char* id : {"4a", "", "-", "+", " ", "0x10", "1 2", "99999999999999999999"}) {
    Reply r = call("window_preview", {{"id", id}, {"maxWidth", 320}});
    EXPECT_EQ(r.value["code"], "invalid") << id;
    EXPECT_EQ(r.value["message"], "Unknown window.") << id;
  }
}

TEST(WindowIds, ReadAsSignedDecimalIntegers) {
  // White space around the number is dropped and one leading sign is allowed. Both ends of the
  // 64-bit range are accepted; 9223372036854775808, one past the upper end, gives nothing instead
  // of wrapping round or stopping at the limit.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"\t+7\n", 7},
      {"-12", -12},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"4a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_window_id(text), expected) << "\"" << text << "\"";
}

TEST(WindowPreviewSize, EvenSidesWithinTheAskedWidthAndNineteenTwenty) {
  struct Case {
    std::uint32_t w, h, max_width;
    PreviewSize expected;
  };
  // A window is shrunk but not enlarged: 300 × 200 stays as it is at 320. An asked width of 5000
  // is held to 1920. A width of 0 acts as 16, and 50 × 16 / 101 is about 7.9, which gives 8. Odd
  // sides become even, 1919 × 1081 turning into 1918 × 1080, and no side falls below 2.
  const Case cases[] = {
      {1920, 1080, 320, {320, 180}}, {300, 200, 320, {300, 200}}, {2560, 1440, 5000, {1920, 1080}},
      {101, 50, 0, {16, 8}},         {1, 1, 320, {2, 2}},         {1, 300, 320, {2, 300}},
      {1919, 1081, 4000, {1918, 1080}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_preview_size(c.w, c.h, c.max_width), c.expected) << c.w << "×" << c.h << " at " << c.max_width;
}

TEST(WindowPicture, IsFittedOnBlackKeepingItsAspect) {
  // A 2 × 1 white picture into 4 × 4: rows 1 and 2 white, the others black.
  const PreviewFrame white{std::vector<std::uint8_t>(6, 255), 2, 1};
  // The 2 × 1 picture doubles to 4 × 2 to fill the width, which leaves two spare rows, shared
  // evenly above and below.
  const PreviewFrame fitted = fit_window_picture(white, {4, 4});
  ASSERT_EQ(fitted.pixels.size(), 48u);
  // A row is 4 pixels of 3 bytes, so y * 12 is the first byte of row y.
  for (std::uint32_t y = 0; y < 4; ++y)
    EXPECT_EQ(fitted.pixels[y * 12], (y == 1 || y == 2) ? 255 : 0) << y;
}

TEST(WindowPicture, WaitsASecondInFifteenMillisecondSteps) {
  auto t = std::chrono::steady_clock::time_point(1h);
  std::vector<std::chrono::milliseconds> sleeps;
  auto now = [&] { return t; };
  // The sleep moves the fake clock forward by what it was asked to wait, so a second passes
  // without any real delay.
  auto sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    t += d;
  };
  int reads = 0;
  auto nothing = [&]() -> Result<std::optional<PreviewFrame>> {
    ++reads;
    return std::optional<PreviewFrame>();
  };
  auto none = wait_for_window_picture(nothing, now, sleep);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::Unsupported);
  EXPECT_EQ(none.error().text(), "the window sent no picture (it may be minimised)");
  // After 66 sleeps 990 ms have passed, which is still under a second; the 67th brings 1005 ms.
  // With the read made before the first sleep that makes 68.
  EXPECT_EQ(reads, 68) << "at once, then every 15 ms until a second has passed";
  EXPECT_EQ(sleeps.front(), 15ms);

  // The first answer comes before any sleep; a failure ends the wait at once.
  sleeps.clear();
  auto at_once = wait_for_window_picture([] { return Result<std::optional<PreviewFrame>>(PreviewFrame{{1, 2, 3}, 1, 1}); },
                                         now, sleep);
  ASSERT_TRUE(at_once);
  EXPECT_TRUE(sleeps.empty());
  // An error is not the same as no picture yet: it is returned with its own text, not replaced by
  // the timeout's.
  auto gone = wait_for_window_picture(
      [] { return Result<std::optional<PreviewFrame>>(fail(CoreError::unsupported("BadWindow"))); }, now, sleep);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "BadWindow");

  // A clock that goes back counts as no time.
  int back_reads = 0;
  auto backwards = [&]() -> Result<std::optional<PreviewFrame>> {
    // The third read comes 30 ms into the wait, and the clock then drops to 9.97 seconds before
    // its start. The wait must neither take that for a timeout nor go on without end; more than 68
    // reads show that it lasted longer than usual.
    if (++back_reads == 3) t -= 10s;
    return std::optional<PreviewFrame>();
  };
  auto late = wait_for_window_picture(backwards, now, sleep);
  ASSERT_FALSE(late);
  EXPECT_GT(back_reads, 68);
}

TEST(RunningApps, MergeWindowsWithTheChosenPrograms) {
  // 10: this program; 11 its child; 12 its grandchild; 20, 21 game "Game"; 30 "other";
  // 40 "explorer"; 50 "ffmpeg"; 60 "zeta"; 70 "bar" (no window).
  const x11::ProcessTable table = {
      {1, {"init", 0}},       {10, {"zavo", 1}},     {11, {"helper", 10}}, {12, {"kid", 11}},
      {20, {"Game", 1}},      {21, {"Game", 1}},     {30, {"other", 1}},   {40, {"explorer", 1}},
      {50, {"ffmpeg.exe", 1}}, {60, {"zeta", 1}},    {70, {"bar", 1}},     {80, {"Quux", 1}},
  };
  // Only pid 30 gets a display name that differs from its program name, which shows that sorting
  // goes by the display name while exe stays "other".
  auto name_of = [](std::uint32_t pid, std::string_view exe) { return pid == 30 ? std::string("Åbc") : std::string(exe); };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> pids;
    std::vector<std::string> chosen;
    std::vector<RunningApp> expected;
  };
  // The pids stand for the owners of windows, in list order; 0 and 999 are not in the table. A
  // chosen program adds an entry even without a window or a process. Its exe keeps the spelling
  // chosen while its name loses ".exe", so "Missing.EXE" is shown as "Missing". "Å" sorts last
  // because its first UTF-8 byte, 0xC3, is greater than that of "z", 0x7A.
  const Case cases[] = {
      {"one entry per program, own tree, excluded and unknown processes left out",
       {20, 10, 11, 12, 21, 40, 50, 0, 999, 60},
       {},
       {{"Game", "Game", true}, {"zeta", "zeta", true}}},
      {"a chosen program in other case with spaces is not listed twice", {20}, {"  game  "}, {{"Game", "Game", true}}},
      {"a chosen name with .exe is another entry, running by matches_app",
       {20},
       {"Game.exe"},
       {{"Game", "Game", true}, {"Game.exe", "Game", true}}},
      {"a chosen program that is not running; blank texts give nothing",
       {},
       {"Missing.EXE", "   ", ""},
       {{"Missing.EXE", "Missing", false}}},
      {"a chosen program running without a window", {}, {"bar"}, {{"bar", "bar", true}}},
      {"sorted by lower-cased name: b after A, Å after z (by bytes)",
       {60, 30, 80},
       {"bar", "apple"},
       {{"apple", "apple", false}, {"bar", "bar", true}, {"Quux", "Quux", true}, {"zeta", "zeta", true},
        {"other", "Åbc", true}}},
      {"chosen names that differ in case only give one entry", {}, {"Same", "same"}, {{"Same", "Same", false}}},
      {"nothing at all", {10, 11}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_running_apps(c.pids, table, 10, c.chosen, name_of), c.expected) << c.what;

  // Two chosen names that differ only in case count as one; two programs
  // whose names lower-case alike keep their order.
  const x11::ProcessTable twins = {{2, {"b-one", 1}}, {3, {"b-two", 1}}};
  auto same_name = [](std::uint32_t, std::string_view) { return std::string("Twin"); };
  // The order kept is that of the pid list, 3 before 2, and not that of the pid numbers.
  EXPECT_EQ(merge_running_apps({3, 2}, twins, 10, {}, same_name),
            (std::vector<RunningApp>{{"b-two", "Twin", true}, {"b-one", "Twin", true}}));
}

TEST(RunningApps, ChosenNamesMatchWithOrWithoutExe) {
  EXPECT_TRUE(matches_app("game", "Game.exe"));
  EXPECT_TRUE(matches_app("game.exe", "GAME"));
  EXPECT_TRUE(matches_app("Game", "game"));
  // Names are compared as a whole; a common beginning is not enough.
  EXPECT_FALSE(matches_app("game2", "game"));
  // Taking ".exe" off leaves an empty name, which must not count as equal to another empty name.
  EXPECT_FALSE(matches_app(".exe", ""));
}

}  // namespace
}  // namespace zavo::commands
