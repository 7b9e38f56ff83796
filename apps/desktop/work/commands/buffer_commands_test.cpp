/*
 * Drives the buffer commands through the registry for the answers that need no FFmpeg run, and
 * checks the denoise helpers directly. A test calls `start` first, since requests find no command
 * before registration, then sends a request and waits for its reply. Tests and commands share one
 * AppState and one temporary folder: a test sets the kept snapshot or writes review files, then
 * looks at what the command left. The fixture changes PATH for the whole process, and its
 * destructor puts the old value back.
 */
#include "apps/desktop/work/commands/buffer_commands.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "apps/desktop/work/commands/commands.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using shell::Reply;

constexpr std::string_view kId = "01JABCDEFGHJKMNPQRSTVWXYZ0";
// Differs from `kId` in the last character alone, so a discard that compared less than the whole
// id would take the other snapshot's files too.
constexpr std::string_view kOther = "01JABCDEFGHJKMNPQRSTVWXYZ1";

// Counts the folders allowed to the page.
class CountingShell final : public shell::FakeShell {
 public:
  // Forwards to the fake as well, whose scope records the folder itself; the count shows repeated
  // calls.
  Result<void> allow_asset_dir(const fs::path& folder) override {
    ++allowed;
    return FakeShell::allow_asset_dir(folder);
  }
  std::atomic<int> allowed{0};
};

class BufferCommands : public ::testing::Test {
 protected:
  BufferCommands() {
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    // Set before the engine is created, so that no search of the engine's sees the old PATH.
    setenv("PATH", (dir / "path").c_str(), 1);  // no FFmpeg is found: nothing is run
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
  }
  ~BufferCommands() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }
  // Without probes the room command reads the system's own facts, so a test that checks exact
  // values passes its own.
  void start(BufferRoomProbes probes = {}) { register_buffer_commands(registry, pool, app, std::move(probes)); }
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); })) << name;
    return answer.get();
  }
  fs::path review() const { return dir / "cache" / "review"; }
  // Writes five files that share the id as prefix, the way a snapshot's video, layout, audio,
  // preview and waveform lie side by side.
  void put_files(std::string_view id) {
    fs::create_directories(review());
    for (const char* suffix : {".mp4", ".layout", "-audio-0.m4a", "-audio-0-nr1.m4a", "-wave-0.png"})
      test::write_file(review() / (std::string(id) + suffix), "x");
  }
  std::size_t files() const {
    // The iterator throws on a missing folder; before the first file is written that simply means
    // none.
    if (!fs::exists(review())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(review()), fs::directory_iterator()));
  }

  test::TempDir dir;
  CountingShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  shell::CommandRegistry registry;
  BlockingPool pool;

 private:
  std::optional<std::string> old_path_;
};

TEST_F(BufferCommands, BufferRoomAsksTheDiskOfTheLocalFolder) {
  std::vector<fs::path> asked;
  int memory_reads = 0;
  // Both probes answer that the fact is unknown. They capture locals by reference, which holds
  // because `call` waits for the reply.
  start({[&] {
           ++memory_reads;
           return std::optional<platform::MemoryStatus>{};
         },
         [&](const fs::path& p) {
           asked.push_back(p);
           return std::optional<std::uint64_t>{};
         }});
  Reply r = call("buffer_room");
  ASSERT_TRUE(r.ok);
  // Unknown facts become null instead of failing the command. The cap is still 4 GiB and the
  // automatic size 512 MiB, so neither needs a memory reading.
  EXPECT_EQ(r.value.dump(),
            R"({"diskFree":null,"memoryAvailable":null,"memoryTotal":null,"memoryCap":4294967296,"autoMemoryBytes":536870912})");
  // One question, for the cache folder that holds the review files, not for the library's folder.
  EXPECT_EQ(asked, std::vector<fs::path>{dir / "cache"});
  EXPECT_EQ(memory_reads, 2);
}

TEST_F(BufferCommands, TheKeptSnapshotAllowsTheReviewFolderOnce) {
  start();
  // With nothing kept the answer is null, and the one-time opening of the folder is not used up.
  Reply none = call("buffer_kept");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  EXPECT_EQ(fake.allowed.load(), 0);

  BufferSnapshot snap;
  snap.id = std::string(kId);
  snap.path = review() / (snap.id + ".mp4");
  state->engine->state.kept_snapshot.set(std::make_shared<const BufferSnapshot>(snap));
  Reply kept = call("buffer_kept");
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.value["id"], kId);
  EXPECT_EQ(kept.value["path"], snap.path.string());
  EXPECT_EQ(fake.allowed.load(), 1);
  EXPECT_TRUE(call("buffer_kept").ok);
  EXPECT_EQ(fake.allowed.load(), 1);
  // `canonical` throws for a missing path and this test never creates the review folder, so it
  // must have been made by now.
  EXPECT_EQ(fake.scope->folders(), std::vector<fs::path>{fs::canonical(review())});
}

// No pipeline is set, so there is nothing to take a snapshot from, and the refusal leaves the
// review folder closed to the page.
TEST_F(BufferCommands, ASnapshotWhileIdleIsRefused) {
  start();
  Reply r = call("buffer_snapshot");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, (nlohmann::json{{"code", "notCapturing"}, {"message", "Capture is not running."}}));
  EXPECT_EQ(fake.allowed.load(), 0);
}

TEST_F(BufferCommands, DiscardDeletesOnlyWhatAGoodIdNames) {
  start();
  put_files(kId);
  put_files(kOther);
  // Discard deletes by prefix, so an empty id or 01J would match all ten files. The third has the
  // right length but a character outside the alphabet, and the last is a path. All are answered
  // with a quiet null.
  for (const std::string bad : {std::string(), std::string("01J"), std::string(kId).substr(0, 25) + ".", "../cache/review/" + std::string(kId)}) {
    Reply r = call("buffer_discard", {{"id", bad}});
    ASSERT_TRUE(r.ok) << bad;
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(files(), 10u);

  BufferSnapshot snap;
  snap.id = std::string(kId);
  state->engine->state.kept_snapshot.set(std::make_shared<const BufferSnapshot>(snap));
  // Ten files become five, since the other id's files go even while a different snapshot is kept.
  EXPECT_TRUE(call("buffer_discard", {{"id", kOther}}).ok);
  EXPECT_TRUE(state->engine->state.kept_snapshot.get());  // another id leaves the kept one
  EXPECT_EQ(files(), 5u);
  // The matching id clears the kept snapshot along with its files, so `buffer_kept` cannot hand
  // out a deleted one.
  EXPECT_TRUE(call("buffer_discard", {{"id", kId}}).ok);
  EXPECT_FALSE(state->engine->state.kept_snapshot.get());
  EXPECT_EQ(files(), 0u);
  EXPECT_FALSE(call("buffer_discard").ok);  // the id is required
}

TEST_F(BufferCommands, IllTypedArgumentsAreRefusedBeforeTheBody) {
  start();
  const nlohmann::json base = {{"id", kId}, {"start", 0}, {"end", 2}, {"precise", false}};
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string key;
  };
  // Copies the valid arguments and changes one key, so a refusal can come from that key alone.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json a = base;
    a[key] = std::move(value);
    return a;
  };
  // 300 and 256 do not fit the 8-bit level, a gain entry with three or one elements is not a pair,
  // and 0.5 and -1 are no track indexes. A missing key is reported like an ill-typed one.
  const std::vector<Case> cases = {
      {"buffer_save_range", with("denoise", nlohmann::json::array({nlohmann::json::array({0, 300})})), "denoise"},
      {"buffer_save_range", with("gain", nlohmann::json::array({nlohmann::json::array({0, 1.5, 2})})), "gain"},
      {"buffer_save_range", with("gain", nlohmann::json::array({nlohmann::json::array({0})})), "gain"},
      {"buffer_save_range", with("audio", nlohmann::json::array({-1})), "audio"},
      {"buffer_save_range", with("mixFrom", nlohmann::json::array({0.5})), "mixFrom"},
      {"buffer_save_range", with("displays", nlohmann::json::array({1})), "displays"},
      {"buffer_save_range", with("precise", "no"), "precise"},
      {"buffer_save_range", with("start", nullptr), "start"},
      {"buffer_denoise_track", {{"id", kId}, {"track", 0}, {"level", 256}}, "level"},
      {"buffer_denoise_track", {{"id", kId}, {"track", -1}, {"level", 1}}, "track"},
      {"buffer_denoise_track", {{"id", kId}, {"level", 1}}, "track"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.name, c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    ASSERT_TRUE(r.value.is_string()) << r.value.dump();
    // A plain string naming key and command marks a refusal by the argument check; errors from the
    // body are objects with a message.
    EXPECT_TRUE(r.value.get<std::string>().starts_with(fmt::format("invalid args `{}` for command `{}`", c.key, c.name)))
        << r.value.get<std::string>();
  }
  // Null optional arguments are absent; the body runs and finds no snapshot.
  Reply r = call("buffer_save_range", with("gain", nullptr));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "That Vuvido is no longer available. Open Vuvido again.");
  // A string passes the type check, so this malformed id is refused in the body, with a different
  // message from a good id without files.
  Reply bad = call("buffer_save_range", with("id", "nope"));
  EXPECT_EQ(bad.value["message"], "Unknown Vuvido snapshot.");
}

TEST(BufferDenoise, LevelsAndArguments) {
  EXPECT_EQ(effective_denoise_level(0), 1u);
  EXPECT_EQ(effective_denoise_level(1), 1u);
  EXPECT_EQ(effective_denoise_level(2), 2u);
  EXPECT_EQ(effective_denoise_level(255), 2u);
  // The output format is named because FFmpeg cannot tell it from the .tmp extension.
  EXPECT_EQ(denoise_args("/r/a.m4a", 2, "/r/a.tmp"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", "/r/a.m4a", "-af",
                                      "highpass=f=80,afftdn=nr=24:nf=-30:tn=1", "-c:a", "aac", "-b:a", "160k", "-f",
                                      "mp4", "/r/a.tmp"}));
}

}  // namespace
}  // namespace zavo::commands
