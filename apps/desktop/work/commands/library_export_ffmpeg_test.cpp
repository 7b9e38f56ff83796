// `library_export` through the command registry, with a real library and
// real FFmpeg (a fake one where a pass must wait or fail).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "tests/support/desktop/app_fixture.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/work/commands/library_export.hpp"
#include "core/base/process.hpp"
#include "core/base/unicode.hpp"
#include "core/base/ulid.hpp"
#include "core/library/clip_library.hpp"
#include "core/engine/engine.hpp"
#include "core/ffmpeg/media_probe.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_ffmpeg.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Reply;

// Both programs must be installed at these paths, and this FFmpeg needs the libx264 and aac
// encoders, which make_clip asks for by name.
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// The fake shell, with the time each event was sent.
struct TimedShell : shell::FakeShell {
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      // The lock ends before the base class runs, so it is not held during FakeShell's own work.
      // While events come one at a time, times[i] belongs to the i-th emitted event.
      std::lock_guard lock(times_mutex);
      times.push_back(std::chrono::steady_clock::now());
    }
    return FakeShell::emit(event, payload);
  }
  std::mutex times_mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
};

// Makes a real clip from a generated picture and a 440 Hz tone, so no media files need to be kept
// with the tests. The length is appended as one more option, so `video` must already have options:
// "testsrc2=size=640x360:rate=30" becomes "testsrc2=size=640x360:rate=30:duration=2".
void make_clip(const fs::path& path, std::string video, int seconds, std::vector<std::string> format = {}) {
  fs::create_directories(path.parent_path());
  ChildCommand command;
  command.program = kFfmpeg.string();
  command.args = {"-hide_banner",
                  "-loglevel",
                  "error",
                  "-nostats",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  fmt::format("{}:duration={}", video, seconds),
                  "-f",
                  "lavfi",
                  "-i",
                  fmt::format("sine=frequency=440:duration={}", seconds),
                  "-c:a",
                  "aac",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-pix_fmt",
                  "yuv420p",
                  "-shortest"};
  // FFmpeg applies options to the file named after them, so the extra ones must come before the
  // output path.
  command.args.insert(command.args.end(), format.begin(), format.end());
  command.args.push_back(path.string());
  auto out = command_output(command, 300s);
  // A fatal assertion leaves only this function, so the calling test goes on and fails at its next
  // use of the clip.
  ASSERT_TRUE(out) << out.error().fmt();
}

class ExportCommand : public ::testing::Test {
 protected:
  // Builds an engine around the library the tests hold themselves, with the pipelines faked. The
  // command layer comes last, once the state, the engine and the tools are in place.
  ExportCommand() {
    state->exports_dir = dir / "exports";
    state->settings_path = dir / "data" / "app-settings.json";
    state->geometry_path = dir / "data" / "window-state.json";
    fs::create_directories(dir / "data");
    Settings settings = Settings::defaults();
    settings.library_dir = root;
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = settings;
    // The engine works on the same Library object, so what a test does through `library`, adding
    // clips or changing tools, is what the command sees.
    inputs.library = clip_library(library);
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
    use_tools(kFfmpeg, {"libx264", "aac"});
    layer.emplace(registry, app, CommandFacilities{});
  }

  // Replaces the whole set of tools and may be called again within a test, as the hidden window
  // test does to put in a fake FFmpeg. The probe stays the real one.
  void use_tools(const fs::path& ffmpeg, std::vector<std::string> encoders,
                 std::shared_ptr<const EncoderCallback> callback = nullptr) {
    LibraryTools tools;
    tools.ffmpeg = ffmpeg;
    tools.ffprobe = kFfprobe;
    tools.encoders = std::move(encoders);
    tools.encoder_callback = std::move(callback);
    library->set_tools(tools);
  }

  LibraryItem add(const std::string& title, const std::string& extension = "mp4",
                  std::vector<std::string> format = {}) {
    // The file is created in the library's own clips folder under its id first and registered
    // after, so the library can read a finished clip. Each one is two seconds of 640 by 360 video.
    const std::string id = new_ulid();
    const fs::path file = root / "clips" / (id + "." + extension);
    make_clip(file, "testsrc2=size=640x360:rate=30", 2, std::move(format));
    auto item = library->add(ItemKind::Clip, id, file, title);
    EXPECT_TRUE(item) << item.error().fmt();
    return *item;
  }

  std::future<Reply> dispatch(nlohmann::json args) {
    // The reply comes from a pool thread, possibly after this method has returned, so the callback
    // shares ownership of the promise.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch("library_export", args, [promise](Reply r) { promise->set_value(std::move(r)); }));
    return answer;
  }
  // Waits without a time limit, so a command that never answers hangs the test instead of failing
  // it.
  Reply call(nlohmann::json args) { return dispatch(std::move(args)).get(); }

  // Goes through all events the shell has had since the test began and expects each to be progress
  // for this id. Call it before exporting another item, and before a repeat export if the count
  // matters.
  std::vector<double> fractions(std::string_view id) {
    std::vector<double> out;
    for (const auto& e : shell.emitted()) {
      EXPECT_EQ(e.event, "clips://export-progress");
      EXPECT_EQ(e.payload["id"], id);
      out.push_back(e.payload["fraction"].get<double>());
    }
    return out;
  }

  // Members are destroyed in reverse order: the command layer goes first, then the registry it was
  // built on, and the temporary folder goes last, after everything that has files in it. The app
  // is built from the shell and the clock, so both stand before it.
  test::TempDir dir;
  fs::path root = dir / "Zavo";
  TimedShell shell;
  RealClock clock;
  app::App app{shell, app::test_support::main_entry(), clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<Library> library = std::make_shared<Library>(root);
  shell::CommandRegistry registry;
  std::optional<CommandLayer> layer;
};

TEST_F(ExportCommand, APlainCopyIsByteIdenticalWithOneEvent) {
  // One title and extension cover two rules of the default name: the colon becomes a dash and
  // "MKV" is put in lower case, which gives "Round- one.mkv".
  const LibraryItem item = add("Round: one", "MKV", {"-f", "matroska"});
  Reply r = call({{"id", item.id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const fs::path written = dir / "exports" / "Round- one.mkv";
  EXPECT_EQ(test::read_file(written), test::read_file(item.path));
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  expected["path"] = written.string();
  expected["sizeBytes"] = fs::file_size(written);
  expected["width"] = item.width;
  expected["height"] = item.height;
  expected["durationSeconds"] = item.duration_seconds;
  EXPECT_EQ(r.value, expected);
  // A plain copy reports nothing while it runs; its one event is sent after the file has its final
  // name.
  EXPECT_EQ(fractions(item.id), std::vector<double>{1.0});
  // No waiting is needed here, since the job's count drops before the reply is written.
  EXPECT_EQ(state->ui_jobs.load(), 0u);

  // To a chosen file that exists: replaced.
  const fs::path chosen = dir / "chosen" / "copy.mkv";
  fs::create_directories(chosen.parent_path());
  // Different content from the clip, so the comparison below can pass only if the file was
  // replaced.
  test::write_file(chosen, "older");
  Reply again = call({{"id", item.id}, {"dest", chosen.string()}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(test::read_file(chosen), test::read_file(item.path));
}

// Two imports of one "gameplay.mp4" are two clips with one title: exported
// at once with the default name and the same size (or none), each lands in a
// file of its own, and each reply names the file that holds its clip, so the
// page never puts the other clip on the clipboard.
TEST_F(ExportCommand, TwoClipsOfOneTitleExportedAtOnceLandInTwoFilesThatTheRepliesName) {
  std::vector<LibraryItem> items;
  // Different lengths let the duration tell which clip a file holds, even after a re-encode has
  // changed every byte.
  for (int seconds : {2, 4}) {
    const std::string id = new_ulid();
    const fs::path file = root / "clips" / (id + ".mp4");
    make_clip(file, "testsrc2=size=640x360:rate=30", seconds);
    auto item = library->add(ItemKind::Clip, id, file, "gameplay");
    ASSERT_TRUE(item) << item.error().fmt();
    items.push_back(*item);
  }
  // Checks the premise of the test: with a gap above 1.5 seconds, a tolerance of 0.5 cannot take
  // one clip for the other.
  ASSERT_GT(items[1].duration_seconds - items[0].duration_seconds, 1.5);
  struct Case {
    const char* name;
    nlohmann::json args;
    std::set<std::string> files;
  };
  // The cases share one run and its held names, but their tails differ, so the first case does not
  // push the second on to higher numbers.
  const Case cases[] = {
      {"at a size", {{"targetBytes", 400'000}}, {"gameplay (0.4 MB).mp4", "gameplay (0.4 MB) (2).mp4"}},
      {"unchanged", nlohmann::json::object(), {"gameplay.mp4", "gameplay (2).mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both requests go out before either answer is awaited; waiting in between would run the
    // exports one after the other.
    std::vector<std::future<Reply>> answers;
    for (const LibraryItem& item : items) {
      nlohmann::json args = c.args;
      args["id"] = item.id;
      answers.push_back(dispatch(args));
    }
    // Collected as a set because either job may claim its name first, so which clip gets the plain
    // name and which gets "(2)" is not fixed.
    std::set<std::string> files;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Reply r = answers[i].get();
      ASSERT_TRUE(r.ok) << r.value.dump();
      const fs::path path = r.value["path"].get<std::string>();
      EXPECT_EQ(path.parent_path(), dir / "exports");
      files.insert(path.filename().string());
      auto info = probe_media(kFfprobe, path);
      ASSERT_TRUE(info) << info.error().fmt();
      EXPECT_NEAR(info->duration_seconds, items[i].duration_seconds, 0.5) << path;
      EXPECT_EQ(r.value["sizeBytes"], fs::file_size(path));
      // Only the unchanged export can be compared byte for byte.
      if (!c.args.contains("targetBytes")) EXPECT_EQ(test::read_file(path), test::read_file(items[i].path)) << path;
    }
    EXPECT_EQ(files, c.files);
  }

  // A destination the user chose is replaced, even a file an export of this run wrote.
  const fs::path chosen = dir / "exports" / "gameplay.mp4";
  // This path is still held from the "unchanged" case. A given destination does not go through
  // ExportNames::claim, so the export writes there rather than to a numbered name.
  const Reply r = call({{"id", items[1].id}, {"dest", chosen.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["path"], chosen.string());
  EXPECT_EQ(test::read_file(chosen), test::read_file(items[1].path));
}

// Titles may hold 200 characters, and a character may take four bytes: the
// name an export makes of one, and the part file beside it, still fit in
// the 255 bytes of a file name, as does the part file of a long chosen name.
TEST_F(ExportCommand, LongTitlesAndLongChosenNamesExport) {
  // Each title has 200 characters, of three, four and one bytes. Their first 80 take 240, 320 and
  // 80 bytes, so the emoji title has to be cut again to fit in 255 bytes, while the ASCII one
  // keeps all 80 characters.
  std::string cjk, emoji, ascii;
  for (int i = 0; i < 25; ++i) cjk += "日本語の試合記録";  // 8 characters
  for (int i = 0; i < 100; ++i) emoji += "🎮🏆";
  for (int i = 0; i < 20; ++i) ascii += "Long match";
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> whole;  // the name without its tail, when nothing is cut but to 80 characters
  };
  const std::vector<Case> cases = {
      {"Japanese", cjk, std::nullopt},
      {"emoji", emoji, std::nullopt},
      {"ASCII", ascii, ascii.substr(0, 80)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(count_scalar_values(c.title), 200u) << c.name;
    const LibraryItem item = add(c.title);
    // Each title is exported with a short and a long tail, since the tail takes its bytes from the
    // room left for the title.
    for (const auto& [args, tail] : std::vector<std::pair<nlohmann::json, std::string>>{
             {nlohmann::json::object(), ".mp4"}, {{{"targetBytes", 8'000'000}}, " (8.0 MB).mp4"}}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, tail));
      nlohmann::json with_id = args;
      with_id["id"] = item.id;
      const Reply r = call(with_id);
      ASSERT_TRUE(r.ok) << r.value.dump();
      const fs::path path = r.value["path"].get<std::string>();
      EXPECT_EQ(path.parent_path(), dir / "exports");
      EXPECT_TRUE(fs::is_regular_file(path));
      const std::string file = path.filename().string();
      EXPECT_TRUE(is_valid_utf8(file));
      EXPECT_LE(file.size(), 255u);
      ASSERT_TRUE(file.ends_with(tail)) << file;
      const std::string stem = file.substr(0, file.size() - tail.size());
      EXPECT_TRUE(c.title.starts_with(stem)) << file;
      // Guards against cutting far too much: 50 emoji are 200 bytes, and with the longer tail of
      // 13 bytes the name has 213 of the 255 allowed.
      EXPECT_GE(count_scalar_values(stem), 50u) << file;
      if (c.whole) EXPECT_EQ(stem, *c.whole);
    }
  }

  // Chosen names of 250 bytes, one of them of three-byte characters.
  std::string wide;
  // 82 characters of three bytes are 246 bytes, and ".mp4" makes 250. That leaves five bytes, so a
  // part file that added more than that to the whole name could not be created.
  for (int i = 0; i < 82; ++i) wide += "記";
  const LibraryItem item = add("t");
  for (const std::string& name : {std::string(246, 'x') + ".mp4", wide + ".mp4"}) {
    ASSERT_EQ(name.size(), 250u);
    for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"targetBytes", 8'000'000}}}) {
      SCOPED_TRACE(args.dump());
      nlohmann::json with_id = args;
      with_id["id"] = item.id;
      with_id["dest"] = (dir / "chosen" / name).string();
      const Reply r = call(with_id);
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["path"], (dir / "chosen" / name).string());
      EXPECT_EQ(r.value["sizeBytes"], fs::file_size(dir / "chosen" / name));
    }
    // The folder also keeps the file of the earlier name, so the test looks for this name and for
    // leftover part files instead of an exact listing.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "chosen")) left.push_back(e.path().filename().string());
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 1);
    for (const std::string& f : left) EXPECT_FALSE(f.ends_with(".part")) << f;
  }
}

// Each case expects one exact refusal. The first has two faults, an unknown id and a relative
// destination, and the message about the item must win because library_export_body looks the item
// up first. The last one sets a size, so the re-encode path must refuse the original file as well.
TEST_F(ExportCommand, ChecksRunInTheBodysOrder) {
  const LibraryItem item = add("t");
  struct Case {
    nlohmann::json args;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{{"id", "01JNMD0000AAAABBBBCCCCDDDD"}, {"dest", "relative.mp4"}},
       "invalid",
       "That library item no longer exists."},
      {{{"id", item.id}, {"dest", "clip.mp4"}}, "invalid", "The export destination must be an absolute path."},
      {{{"id", item.id}, {"dest", "/"}}, "invalid", "The export destination must be a file path."},
      {{{"id", item.id}, {"dest", (root / "library.json").string()}},
       "invalid",
       "That file belongs to the library. Choose another file."},
      {{{"id", item.id}, {"dest", item.path.string()}, {"targetBytes", 1'000'000}},
       "invalid",
       "Choose a different file than the original."},
  };
  // One case names the library's index as its destination, so its content is kept to show
  // afterwards that the refusal came before any write.
  const std::string index = test::read_file(root / "library.json");
  for (const Case& c : cases) {
    Reply r = call(c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.value, (nlohmann::json{{"code", c.code}, {"message", c.message}})) << c.args.dump();
  }
  EXPECT_EQ(test::read_file(root / "library.json"), index);
  // The job's count must also come back to zero when the export is refused.
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

TEST_F(ExportCommand, AReencodeSendsThrottledRisingProgressEndingAtOne) {
  const LibraryItem item = add("Match point");
  Reply r = call({{"id", item.id}, {"targetBytes", 400'000}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  const fs::path written = dir / "exports" / "Match point (0.4 MB).mp4";
  EXPECT_EQ(r.value["path"], written.string());
  EXPECT_LE(fs::file_size(written), 400'000u);
  EXPECT_EQ(r.value["sizeBytes"], fs::file_size(written));

  const std::vector<double> seen = fractions(item.id);
  // At least two events are certain: the first one passes the throttle at once, and the one with
  // fraction 1.0 is sent whatever the time.
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.back(), 1.0);
  std::lock_guard lock(shell.times_mutex);
  EXPECT_LT(shell.times.front(), shell.times.back());  // the first comes as the pass begins, not with the end
  // The last gap is left out, because the final event skips the throttle and may follow the one
  // before it by less than 100 ms.
  for (std::size_t i = 1; i + 1 < shell.times.size(); ++i) EXPECT_GE(shell.times[i] - shell.times[i - 1], 100ms);
}

TEST_F(ExportCommand, AWindowHiddenDuringAnExportIsReleasedWhenItEnds) {
  const LibraryItem item = add("t");
  // The exit code of the fake FFmpeg: first an export that fails, then one that succeeds. The
  // window has to be released after both.
  for (int code : {1, 0}) {
    test::TempDir fake_dir;
    const fs::path ffmpeg = fake_dir / "ffmpeg";
    test::FakeFfmpegScript script;
    // The fake pass finds its input after "-i", leaves a mark that it has started, and then blocks
    // reading "go" until the test writes to it. It copies the input as its output, reports two
    // seconds done, the clip's length, and exits with the given code. The text goes through fmt,
    // so any other brace in it would have to be doubled.
    script.export_run = fmt::format(
        "src=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -i ] && src=\"$a\"; prev=\"$a\"; done\n"
        "echo started > \"$here/started.txt\"\n"
        "read line < \"$here/go\"\n"
        "cp \"$src\" \"$out\"\n"
        "echo out_time_us=2000000\n"
        "exit {}\n",
        code);
    test::write_fake_ffmpeg(ffmpeg, script);
    const fs::path go = fs::path(ffmpeg.string() + ".d") / "go";
    // Opening a pipe for reading blocks until a writer opens it, which holds the export in the
    // middle of its pass for as long as the test needs.
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    use_tools(ffmpeg, {"h264_nvenc"},
              std::make_shared<const EncoderCallback>([] { return Result<std::string>("h264_nvenc"); }));

    // With this setting a close request hides the window instead of ending the app. The app calls
    // post their window work, so run_posted has to follow each of them before the shell's state is
    // checked.
    state->app_settings.close_to_tray = true;
    app::show_main_window(app);
    shell.run_posted();
    // The limit is far above the size of a two-second clip, so the copied file counts as a fitting
    // result when the pass exits with 0.
    auto answer = dispatch({{"id", item.id}, {"targetBytes", 50'000'000}});
    const fs::path started = fs::path(ffmpeg.string() + ".d") / "started.txt";
    // Waits at most 2000 times 5 ms, ten seconds, for the pass to begin, since closing the window
    // earlier could come before the job is counted.
    for (int i = 0; i < 2000 && !fs::exists(started); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(started));
    EXPECT_EQ(state->ui_jobs.load(), 1u);
    app::handle_window_event(app, shell::WindowEvent::CloseRequested);
    shell.run_posted();
    EXPECT_TRUE(shell.exists && !shell.state.visible) << "hidden, kept while the export runs";
    // The temporary stream closes at the end of the statement, which flushes the line and lets the
    // script's read return.
    std::ofstream(go) << "go\n";
    Reply r = answer.get();
    EXPECT_EQ(r.ok, code == 0) << r.value.dump();
    // The job ends before the reply is written, so by now the window's release has been posted and
    // only needs to be run.
    shell.run_posted();
    EXPECT_EQ(state->ui_jobs.load(), 0u);
    EXPECT_FALSE(shell.exists) << "released after exit " << code;
  }
}

}  // namespace
}  // namespace zavo::commands
