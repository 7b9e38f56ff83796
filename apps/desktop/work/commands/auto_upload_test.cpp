/*
 * Checks the automatic upload of new clips, first its rules alone in a table and then the whole
 * road against a scripted server double, with fakes for the shell, the library and the credential
 * store. A fixture test calls `start` first: it builds the engine and registers the `upload`
 * command, and that registration fills the hook through which `save` announces a clip in the
 * pump's place. The upload then runs on the pool's threads, so tests poll the log, the server's
 * requests, the emitted payloads or the table of running uploads before they judge a result.
 * Desktop notifications wait as posted work until a test calls `run_posted`.
 */
#include "apps/desktop/work/commands/auto_upload.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/desktop/fake_shell.hpp"
#include "core/base/log.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::events {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The credential store and the server double are given this same value, so a test that stores the
// key has one the server was told of.
const std::string kKey = "zavo_" + std::string(40, 'k');

TargetConfig server_target(std::string id, std::string base) {
  return TargetConfig{TargetConfig::Zavo{std::move(id), "Zavo", std::move(base)}};
}

// Tests the two rule functions without the fixture: a row gives the preferences and the targets,
// and the plan that must come out of them, or none.
TEST(AutoUploadRules, TheFirstClipServerTakesTheClipWithTheChosenVisibility) {
  // A target of the other kind. One row puts it ahead of two clip servers to show that the first
  // clip server is taken, not the first target.
  const TargetConfig bucket{TargetConfig::S3{"b", "Bucket", "https://s3.test", "", "b", "AK", "https://cdn.test", "", false}};
  const TargetConfig first = server_target("zavo", "https://one.test");
  const TargetConfig second = server_target("second", "https://two.test");
  using Ui = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Ui ui;
    std::vector<TargetConfig> targets;
    std::optional<AutoUploadPlan> plan;
  };
  // `std::get` throws when the variant holds another kind, so this helper is for clip-server
  // targets; the rows never pass it the bucket.
  const auto plan = [](const TargetConfig& t, std::string visibility) {
    return AutoUploadPlan{std::get<TargetConfig::Zavo>(t.value), std::move(visibility)};
  };
  // Both preferences are compared as exact text: "true" does not turn the upload on, and "Public"
  // with a capital gives "unlisted". The row with `second` ahead of `first` shows that the order
  // of the list decides.
  const std::vector<Case> cases = {
      {"off by default", {}, {first}, std::nullopt},
      {"off", {{"zavoAutoUpload", "0"}}, {first}, std::nullopt},
      {"on without targets", {{"zavoAutoUpload", "1"}}, {}, std::nullopt},
      {"on with a bucket only", {{"zavoAutoUpload", "1"}}, {bucket}, std::nullopt},
      {"on: the first clip server", {{"zavoAutoUpload", "1"}}, {bucket, first, second}, plan(first, "unlisted")},
      {"public", {{"zavoAutoUpload", "1"}, {"zavoVisibility", "public"}}, {second, first}, plan(second, "public")},
      {"unlisted", {{"zavoAutoUpload", "1"}, {"zavoVisibility", "unlisted"}}, {first}, plan(first, "unlisted")},
      {"any other text", {{"zavoAutoUpload", "1"}, {"zavoVisibility", "Public"}}, {first}, plan(first, "unlisted")},
      {"only \"1\" is on", {{"zavoAutoUpload", "true"}}, {first}, std::nullopt},
  };
  for (const auto& c : cases) {
    Settings settings = Settings::defaults();
    settings.targets = c.targets;
    EXPECT_EQ(auto_upload_plan(c.ui, settings), c.plan) << c.name;
  }

  LibraryItem item;
  // A record for another target must not count: with the bucket's alone the answer is no, and the
  // record with the target id "zavo" turns it to yes.
  item.uploads = {{"b", "https://cdn.test/1", "t", std::nullopt}};
  EXPECT_FALSE(has_link(item, "zavo"));
  item.uploads.push_back({"zavo", "https://one.test/c/1", "t", "1"});
  EXPECT_TRUE(has_link(item, "zavo"));
}

class AutoUploadTest : public ::testing::Test {
 protected:
  // Must run before `save` or a dispatch, which need the engine and the registered command. By
  // default the upload is on and no visibility is set, so clips go out as unlisted.
  void start(std::map<std::string, std::string> ui = {{"zavoAutoUpload", "1"}}) {
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    // The target's base address is the server double's own, which is how the upload's requests
    // come to be counted by `requests`.
    settings.targets = {server_target("zavo", server.url(""))};
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = settings;
    inputs.library = library;
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    state->app_settings.ui = std::move(ui);
    // The test keeps its share of the state, through which it later reads `ui_jobs` and marks a
    // page as ready.
    app.state = state;
    commands::UploadFacilities facilities;
    facilities.credentials = store;
    facilities.device_key = [] { return Result<std::shared_ptr<const upload::DeviceKey>>(upload::new_device_key()); };
    // The table of running uploads is shared with the test, so that it can ask whether a clip's
    // upload runs and call `announce` as happens when a page becomes ready.
    facilities.running = running;
    commands::register_upload_command(registry, pool, app, std::move(facilities));
    server.clip_server(kKey);
  }
  // The entry is named after the target id that `start` sets. A test that leaves this call out
  // takes the path of the missing key.
  void store_key() { store->put_raw("io.zavo.app", "target:zavo", kKey); }
  // A clip of the library, as the engine announces it.
  LibraryItem clip(const std::string& id, std::size_t bytes = 3000) {
    // The file must exist with the size asked for, because the upload reads it: the default 3000
    // bytes come back as `totalBytes` in the progress payloads.
    test::write_file(dir / (id + ".mp4"), std::string(bytes, 'c'));
    LibraryItem item;
    item.id = id;
    item.title = "Clip " + id;
    item.path = dir / (id + ".mp4");
    // The stored item matters as well as the returned copy: links are recorded on it, and a clip
    // that is gone from the library is skipped.
    library->put(item);
    return item;
  }
  // The server's answers for the clip `c1`: the file is taken, and the
  // complete answer carries `share` (empty: none, and the status says READY).
  void script_upload(const std::string& share = {}) {
    // The upload address points back at the double, so the PUT of the file is recorded beside the
    // other requests.
    server.answer("POST /v1/clips/upload-url",
                  {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + server.url("/storage/c1") + R"("}})"});
    server.answer("PUT /storage/c1", {.status = 200});
    // With `share` the link is known here, while the server may still be processing the clip;
    // without it the link comes from the status request below.
    server.answer("POST /v1/clips/c1/complete",
                  {.status = 200, .body = share.empty() ? R"({"data":{}})" : R"({"data":{"share_url":")" + share + R"("}})"});
    server.answer("GET /v1/clips/c1", {.status = 200, .body = R"({"data":{"status":"READY","share_url":")" + link() + R"("}})"});
  }
  std::string link() const { return server.url("/c/c1"); }
  void save(const LibraryItem& item) {
    // A fatal assertion returns from this helper only, not from the test that called it. It keeps
    // an empty hook from being called.
    ASSERT_TRUE(app.upload_new_clip) << "the upload command's registration hands the pump nothing";
    app.upload_new_clip(item);
  }

  // Asks `done` every 5 ms until it holds, so a passing wait is short and the 60 seconds are spent
  // only on a failure. `done` runs many times and should have no side effects.
  template <class F>
  bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that became true during the final sleep.
    return done();
  }
  // The progress payloads of automatic uploads, in order.
  std::vector<ordered_json> auto_payloads() const {
    // The page's own `upload` command reports under the same event name; the `auto` member is what
    // tells the two apart.
    std::vector<ordered_json> out;
    for (const auto& e : fake.emitted())
      if (e.event == "clips://upload-progress" && e.payload.contains("auto")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : auto_payloads()) out.push_back(p["auto"]["stage"]);
    return out;
  }
  bool has_stage(const std::string& name) const {
    const auto s = stages();
    return std::find(s.begin(), s.end(), name) != s.end();
  }
  // Takes the form that `server.answer` takes, such as "PUT /storage/c1", and counts exact
  // matches.
  int requests(const std::string& method_and_path) const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.method + " " + r.path == method_and_path) ++n;
    return n;
  }
  // Compares whole texts, so a result of 1 shows that the line was written and not repeated so
  // far. The lock is needed because the sink appends from the pool's threads.
  int logged(const std::string& text) const {
    std::lock_guard lock(log_mutex);
    return int(std::count(log_texts.begin(), log_texts.end(), text));
  }
  // The page in view: a loaded page in a shown window.
  void page_in_view() {
    // A failure goes to the desktop unless the window is there and shown with a loaded page, so
    // all three are set. `page_ready` is written under the mutex that guards `pending_ui`.
    fake.exists = true;
    fake.state.visible = true;
    std::lock_guard lock(state->pending_ui_mutex);
    state->pending_ui.page_ready = true;
  }

  test::TempDir dir;
  shell::FakeShell fake;
  RealClock clock;
  // Built from `fake` and `clock`, and members are initialised in the order of declaration, so
  // those two have to stay above it.
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
  std::shared_ptr<commands::RunningUploads> running = std::make_shared<commands::RunningUploads>();
  // The mutex and the list stand ahead of `sink`, whose callback uses both: they exist before it
  // is installed and outlive it. The mutex is mutable so that the const `logged` can lock it.
  mutable std::mutex log_mutex;
  std::vector<std::string> log_texts;
  log::ScopedSink sink{[this](const log::Record& r) {
    std::lock_guard lock(log_mutex);
    log_texts.push_back(r.text);
  }};
  test::DownloadDouble server;
  shell::CommandRegistry registry;
  // Declared last and so destroyed first, while the server, the log sink, the state and the app
  // that its jobs use still exist.
  commands::BlockingPool pool;
};

// Follows one clip all the way: the details asked for, the bytes sent, the link on the item and
// the payloads for the page. A second announcement of the clip must then send nothing.
TEST_F(AutoUploadTest, ANewClipGoesToTheServerOnceAndThePageCanFollowIt) {
  start({{"zavoAutoUpload", "1"}, {"zavoVisibility", "public"}});
  store_key();
  script_upload();
  const LibraryItem item = clip("01NEW");
  save(item);
  ASSERT_TRUE(eventually([&] { return has_stage("uploaded"); })) << ::testing::PrintToString(stages());
  // Seeing the stage does not prove that the job is over; the count of UiJobs at zero does, for
  // the part that holds one.
  ASSERT_TRUE(eventually([&] { return state->ui_jobs.load() == 0; }));

  ASSERT_EQ(requests("POST /v1/clips/upload-url"), 1);
  const auto journal = server.requests();
  // The first request is the one for the upload address, and its body carries the clip's details.
  const auto asked = nlohmann::json::parse(journal[0].body);
  EXPECT_EQ(asked["title"], "Clip 01NEW");
  // The preference "public" is sent in capitals. A missing description or game goes out as null
  // and missing tags as an empty list; the members are not left out.
  EXPECT_EQ(asked["visibility"], "PUBLIC");
  EXPECT_TRUE(asked["description"].is_null());
  EXPECT_TRUE(asked["game_slug"].is_null());
  EXPECT_EQ(asked["tags"], nlohmann::json::array());
  for (const auto& r : journal)
    if (r.method == "PUT") EXPECT_EQ(r.body, std::string(3000, 'c'));
  EXPECT_EQ(requests("POST /v1/clips/c1/complete"), 1);
  ASSERT_EQ(library->get("01NEW")->uploads.size(), 1u);
  EXPECT_EQ(library->get("01NEW")->uploads[0].url, link());
  EXPECT_EQ(library->get("01NEW")->uploads[0].remote_id, std::optional<std::string>("c1"));

  // The page follows it: progress while the file goes, then the link.
  const auto payloads = auto_payloads();
  // At least one progress report and the outcome. How many reports come while the file goes is not
  // fixed, so only the lower bound is checked.
  ASSERT_GE(payloads.size(), 2u);
  std::vector<std::string> keys;
  // An `ordered_json` keeps the order of insertion, so this checks the order of the members as
  // well as their names.
  for (const auto& [key, value] : payloads.front().items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "targetId", "uploadedBytes", "totalBytes", "auto"}));
  EXPECT_EQ(payloads.back().dump(), R"({"id":"01NEW","targetId":"zavo","uploadedBytes":3000,"totalBytes":3000,)"
                                    R"("auto":{"stage":"uploaded","url":")" + link() + R"(","remoteId":"c1","processing":false}})");
  // Leaves out the last payload, which is the outcome. Written as `i + 1 < size()` because `size()
  // - 1` would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) EXPECT_EQ(payloads[i]["auto"]["stage"], "sending");
  // A notification would still be waiting in the posted work, so without this call the empty list
  // would prove nothing.
  fake.run_posted();
  EXPECT_TRUE(fake.notifications().empty());

  // The same clip announced again finds its link and is left alone.
  save(item);
  // The skip shows in the log, and only once it is there does an unchanged request count mean that
  // the clip was left alone.
  ASSERT_TRUE(eventually([&] { return logged("automatic upload of 01NEW skipped: it has a link already") == 1; }));
  EXPECT_EQ(requests("POST /v1/clips/upload-url"), 1);
}

TEST_F(AutoUploadTest, AClipWhoseUploadRunsIsNotUploadedBesideIt) {
  start();
  store_key();
  script_upload();
  // 1 MiB against the 64 KiB that the server reads before it stalls, so the page's upload is still
  // under way when the clip is announced.
  const LibraryItem item = clip("01BUSY", 1 << 20);
  // The page's upload of the clip stalls in its file.
  server.stop_reading_after(64 * 1024);
  // A promise cannot be copied, so the callback shares it. The share also keeps it alive for a
  // late reply if a failed assertion has ended the test.
  auto replied = std::make_shared<std::promise<shell::Reply>>();
  auto reply = replied->get_future();
  ASSERT_TRUE(registry.dispatch(
      "upload", {{"id", "01BUSY"}, {"targetId", "zavo"}, {"meta", nlohmann::json::object()}},
      [replied](shell::Reply r) { replied->set_value(std::move(r)); }));
  // The page's upload must be in the table before the clip is announced, or the automatic one
  // could start first and the wrong one would be refused.
  ASSERT_TRUE(eventually([&] { return running->running("01BUSY"); }));
  save(item);
  ASSERT_TRUE(eventually([&] { return logged("automatic upload of 01BUSY skipped: an upload of it runs") == 1; }));
  // Released only after the skip was logged; until then the stalled upload cannot end and leave
  // the clip free.
  server.release();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  EXPECT_EQ(requests("POST /v1/clips/upload-url"), 1);
  // A command's progress carries no `auto` member, and the skipped clip sent the page nothing
  // either.
  EXPECT_TRUE(auto_payloads().empty());
}

// The page's `upload` of a clip whose automatic upload runs sends nothing of
// its own and answers that upload's outcome; a page that becomes ready meanwhile
// is told of the run; once it has ended, a new request goes out again.
TEST_F(AutoUploadTest, AnUploadAskedWhileTheAutomaticOneRunsTakesItsOutcome) {
  start();
  store_key();
  script_upload(link());
  // Replaces the answer that `script_upload` set with a held one. The file is through by then, yet
  // the upload keeps running until `release`, which gives the test time to send its requests.
  server.answer("POST /v1/clips/c1/complete",
                {.status = 200, .body = R"({"data":{"share_url":")" + link() + R"("}})", .hold = true});
  const LibraryItem item = clip("01JOIN");
  save(item);
  ASSERT_TRUE(eventually([&] { return requests("POST /v1/clips/c1/complete") == 1; }));

  std::vector<upload::UploadProgress> told;
  // Stands for a page that becomes ready. The list is read right after the call, so the callback
  // has to run within it.
  running->announce([&](const upload::UploadProgress& p) { told.push_back(p); });
  // The full 3000 of 3000 bytes are certain here, because the request that completes the upload
  // follows the file.
  EXPECT_EQ(told, (std::vector<upload::UploadProgress>{{"01JOIN", "zavo", 3000, 3000}}));

  // The automatic upload sends the clip's title, unlisted: a request with
  // the same details joins it (an empty title is the clip's).
  const nlohmann::json same = {{"title", ""}, {"visibility", "unlisted"}, {"tags", nlohmann::json::array()}};
  const auto ask = [&](nlohmann::json meta) {
    auto replied = std::make_shared<std::promise<shell::Reply>>();
    // EXPECT and not ASSERT, since a fatal assertion cannot stand in a lambda that returns a
    // value.
    EXPECT_TRUE(registry.dispatch("upload", {{"id", "01JOIN"}, {"targetId", "zavo"}, {"meta", std::move(meta)}},
                                  [replied](shell::Reply r) { replied->set_value(std::move(r)); }));
    return replied->get_future();
  };
  // One with other details would be handed a link made with details it did
  // not choose: it is refused at once, and nothing is sent for it.
  const std::string refused =
      "This clip is already being uploaded to Zavo with other details. Upload it again once that upload is done.";
  // Each request differs from the running upload in one detail: visibility, title, tags,
  // description or game. The empty object differs by its default visibility alone.
  for (const nlohmann::json& other : {nlohmann::json::object(),  // public
                                      nlohmann::json{{"visibility", "unlisted"}, {"title", "Ace"}},
                                      nlohmann::json{{"visibility", "unlisted"}, {"tags", {"fps"}}},
                                      nlohmann::json{{"visibility", "unlisted"}, {"description", "gg"}},
                                      nlohmann::json{{"visibility", "unlisted"}, {"gameSlug", "quake"}}}) {
    auto answer = ask(other);
    // The complete answer is still held at this point, so a reply that arrives shows that the
    // refusal does not wait for the running upload.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << other.dump();
    const shell::Reply reply = answer.get();
    EXPECT_FALSE(reply.ok) << other.dump();
    EXPECT_EQ(reply.value.value("message", ""), refused) << other.dump();
    EXPECT_EQ(reply.value.value("code", ""), "invalid") << other.dump();
  }
  // Blanks around the title do not count, so this equals the clip's own title, and absent tags
  // equal an empty list.
  auto joined = ask(nlohmann::json{{"title", " Clip 01JOIN "}, {"visibility", "unlisted"}});
  auto joined_too = ask(same);
  // Both requests must have joined before the release. One that came after the end would start an
  // upload of its own, and the counts of 1 below would not hold.
  ASSERT_TRUE(eventually([&] { return logged("the upload of 01JOIN to zavo runs already: its outcome is the answer") == 2; }));
  EXPECT_EQ(joined.wait_for(0s), std::future_status::timeout) << "the answer came before the upload ended";
  server.release();
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  const shell::Reply reply = joined.get();
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["url"], link());
  ASSERT_EQ(joined_too.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(joined_too.get().value, reply.value);
  EXPECT_EQ(requests("POST /v1/clips/upload-url"), 1);
  EXPECT_EQ(requests("PUT /storage/c1"), 1);
  ASSERT_TRUE(eventually([&] { return has_stage("uploaded"); }));
  EXPECT_EQ(library->get("01JOIN")->uploads.size(), 1u);

  // Ended: a second upload of the clip goes out and is recorded beside the first.
  ASSERT_TRUE(eventually([&] { return !running->running("01JOIN"); }));
  // The same empty details that were refused above: they are accepted now because the running
  // upload has left the table.
  auto again = ask(nlohmann::json::object());
  ASSERT_EQ(again.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(again.get().ok);
  EXPECT_EQ(requests("POST /v1/clips/upload-url"), 2);
  EXPECT_EQ(library->get("01JOIN")->uploads.size(), 2u);
  // The entry of the first announcement is still in the list and would spoil the check for an
  // empty one.
  told.clear();
  running->announce([&](const upload::UploadProgress& p) { told.push_back(p); });
  EXPECT_TRUE(told.empty());
}

// A page that loaded while the command's upload ran was told of it; it is not the page that
// asked, so it hears of the end as of an automatic upload's.
TEST_F(AutoUploadTest, APageToldOfARequestedUploadHearsOfItsEnd) {
  start();
  store_key();
  script_upload(link());
  server.answer("POST /v1/clips/c1/complete",
                {.status = 200, .body = R"({"data":{"share_url":")" + link() + R"("}})", .hold = true});
  // Only put in the library, not announced through `save`, so no automatic upload competes with
  // the command's.
  clip("01TOLD");
  auto replied = std::make_shared<std::promise<shell::Reply>>();
  auto reply = replied->get_future();
  ASSERT_TRUE(registry.dispatch(
      "upload", {{"id", "01TOLD"}, {"targetId", "zavo"}, {"meta", nlohmann::json::object()}},
      [replied](shell::Reply r) { replied->set_value(std::move(r)); }));
  ASSERT_TRUE(eventually([&] { return requests("POST /v1/clips/c1/complete") == 1; }));
  // Until a page is told of it, an upload the page asked for sends no `auto` payload.
  EXPECT_TRUE(auto_payloads().empty());
  // The callback does nothing; the announcement itself counts. It makes the end of this upload go
  // out as an "uploaded" stage besides the reply.
  running->announce([](const upload::UploadProgress&) {});
  server.release();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(reply.get().ok);
  ASSERT_TRUE(eventually([&] { return has_stage("uploaded"); }));
  EXPECT_EQ(auto_payloads().back()["auto"]["url"], link());
}

TEST_F(AutoUploadTest, WithoutAStoredKeyNothingIsSentAndItIsSaidOncePerRun) {
  start();
  save(clip("01A"));
  save(clip("01B"));
  const std::string missing = "No Zavo key is stored for \"Zavo\". Sign in under Settings → Zavo.";
  // Both clips are logged, although the notification and the page's report below come once.
  ASSERT_TRUE(eventually([&] {
    return logged("automatic upload of 01A failed: " + missing) == 1 && logged("automatic upload of 01B failed: " + missing) == 1;
  }));
  fake.run_posted();
  EXPECT_EQ(fake.notifications(), (std::vector<std::pair<std::string, std::string>>{{"Not uploaded to Zavo", missing}}));
  // The two clips may run in either order on the pool, so the test does not ask which of them the
  // single report names.
  ASSERT_EQ(auto_payloads().size(), 1u);
  EXPECT_EQ(auto_payloads()[0]["auto"], (ordered_json{{"stage", "failed"}, {"code", "invalid"}, {"message", missing}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AutoUploadTest, AFailureIsADesktopNotificationOnlyWhileNoPageIsInView) {
  start();
  store_key();
  server.answer("POST /v1/clips/upload-url",
                {.status = 403, .body = R"({"error":{"code":"FORBIDDEN","message":"Uploads are off."}})"});
  const std::string failure = "The server answered HTTP 403: Uploads are off.";
  struct Case {
    std::string id;
    bool in_view;
  };
  for (const Case& c : {Case{"01SHOWN", true}, Case{"01HIDDEN", false}}) {
    SCOPED_TRACE(c.id);
    // The shown case comes first; the hidden one then takes away the window's visibility alone, so
    // that this by itself decides for the notification.
    if (c.in_view) page_in_view();
    else fake.state.visible = false;
    // In the second round `has_stage("failed")` already holds from the first, so the wait also
    // needs a payload that is new since this count.
    const std::size_t before = auto_payloads().size();
    save(clip(c.id));
    ASSERT_TRUE(eventually([&] { return auto_payloads().size() > before && has_stage("failed"); }));
    const ordered_json last = auto_payloads().back();
    EXPECT_EQ(last["id"], c.id);
    EXPECT_EQ(last["auto"].dump(), R"({"stage":"failed","code":"api","message":")" + failure + R"("})");
    ASSERT_TRUE(eventually([&] { return logged("automatic upload of " + c.id + " failed: " + failure) == 1; }));
    // Runs in each round, because the check of the page is made on the main loop: left until after
    // the loop, both failures would be judged with the window hidden.
    fake.run_posted();
  }
  EXPECT_EQ(fake.notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Upload to Zavo failed", "Clip 01HIDDEN: " + failure}}));
}

TEST_F(AutoUploadTest, AClipTheServerCannotProcessLosesItsLink) {
  start();
  store_key();
  script_upload(link());  // the link comes with the complete answer; the server goes on processing
  // Replaces the READY status of `script_upload`, so the server gives up on a clip whose link was
  // already handed out.
  server.answer("GET /v1/clips/c1", {.status = 200, .body = R"({"data":{"status":"FAILED"}})"});
  save(clip("01PROC"));
  ASSERT_TRUE(eventually([&] { return has_stage("processed"); })) << ::testing::PrintToString(stages());
  const auto payloads = auto_payloads();
  // The payload before the last is the outcome, sent while the server was still at work; the end
  // of the wait follows it.
  EXPECT_EQ(payloads[payloads.size() - 2]["auto"]["processing"], true);
  EXPECT_EQ(payloads.back()["auto"].dump(), R"({"stage":"processed","url":")" + link() + R"(","outcome":"failed"})");
  // The link recorded with the outcome has been taken off the item again.
  EXPECT_TRUE(library->get("01PROC")->uploads.empty());
  ASSERT_TRUE(eventually([&] { return logged("automatic upload of 01PROC failed: the server could not process it") == 1; }));
  fake.run_posted();
  EXPECT_EQ(fake.notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Upload to Zavo failed", "Clip 01PROC: Zavo could not process this clip, so its link was removed"}}));
}

TEST_F(AutoUploadTest, TheQuitStopsARunningUploadWithoutCallingItAFailure) {
  start();
  store_key();
  script_upload();
  server.answer("PUT /storage/c1", {.silent = true});  // the file goes, and no answer comes
  save(clip("01QUIT"));
  // Waits until the upload is entered and its file is going, so that the stop meets a transfer
  // under way and not a job yet to start.
  ASSERT_TRUE(eventually([&] { return running->running("01QUIT") && has_stage("sending"); }));
  app.stop_work.request_stop();
  // No answer to the PUT ever comes, so the pool can finish in time only if the stop ends the
  // upload. The checks after it need no waiting, as the jobs are over.
  EXPECT_TRUE(pool.finish_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(state->ui_jobs.load(), 0u);
  EXPECT_FALSE(running->running("01QUIT"));
  EXPECT_FALSE(has_stage("failed"));
  EXPECT_FALSE(has_stage("uploaded"));
  fake.run_posted();
  EXPECT_TRUE(fake.notifications().empty());
  EXPECT_TRUE(library->get("01QUIT")->uploads.empty());
  EXPECT_EQ(requests("POST /v1/clips/c1/complete"), 0);
}

}  // namespace
}  // namespace zavo::events
