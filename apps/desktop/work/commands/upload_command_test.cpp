/*
 * Runs the upload commands through a real command registry, engine and worker pool, against an
 * HTTP double that plays scripted answers and records what it was sent; library, credentials and
 * shell are fakes. A test calls `start` to build the engine and register the commands, sets
 * secrets and answers, and then sends requests with `call`, which blocks for the reply. Checks
 * compare the reply with the requests that arrived, the records on the item and the number of UI
 * jobs left. The rename test needs no engine and calls `start_server_renames` directly.
 */
#include "apps/desktop/work/commands/upload_command.hpp"

#include <algorithm>
#include <atomic>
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
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

using shell::Reply;

class UploadCommandTest : public ::testing::Test {
 protected:
  // The file must really exist, because the uploads read it. Its 3000 bytes are the total that the
  // progress test expects.
  UploadCommandTest() {
    test::write_file(dir / "clip.mp4", std::string(3000, 'u'));
    LibraryItem item;
    item.id = "01ITEM";
    item.title = "Clip";
    item.path = dir / "clip.mp4";
    library->put(item);
  }
  // Builds the engine around the given targets and registers the commands; a command can be
  // dispatched only after this.
  void start(std::vector<TargetConfig> targets, std::function<void(UploadFacilities&)> adjust = {}) {
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    settings.targets = std::move(targets);
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = settings;
    inputs.library = library;
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
    UploadFacilities facilities;
    facilities.credentials = store;
    // A fresh key for each request for one keeps the tests away from the program's own key in the
    // keyring or on disk.
    facilities.device_key = [] { return Result<std::shared_ptr<const upload::DeviceKey>>(upload::new_device_key()); };
    // Runs after the defaults are set and before the facilities are handed over, so a test can
    // replace any of them, such as the clock or the limits.
    if (adjust) adjust(facilities);
    register_upload_command(registry, pool, app, std::move(facilities));
  }
  // Turns the asynchronous command into a blocking one. The promise is shared with the reply
  // callback, which may run on a pool worker, and the wait has no time limit.
  Reply call(nlohmann::json args, std::string_view command = "upload") {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(command, args, [promise](Reply r) { promise->set_value(std::move(r)); }));
    return answer.get();
  }
  TargetConfig bucket() {
    return TargetConfig{TargetConfig::S3{"s3", "Bucket", server.url(""), "", "b", "AK", "https://cdn.example/", "", true}};
  }

  test::TempDir dir;
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
  test::DownloadDouble server;
  shell::CommandRegistry registry;
  // Declared last and so destroyed first, while the app, registry and double that its jobs use
  // still exist.
  BlockingPool pool;
};

nlohmann::json args(std::string target, nlohmann::json meta = nlohmann::json::object()) {
  return {{"id", "01ITEM"}, {"targetId", std::move(target)}, {"meta", std::move(meta)}};
}

TEST_F(UploadCommandTest, EveryCheckComesBeforeAnyRequest) {
  start({bucket(), TargetConfig{TargetConfig::Zavo{"srv", "My server", server.url("")}}});
  // Only the bucket has a secret. The "srv" case therefore gets past the target and item checks
  // and fails at the missing key.
  store->put_raw("io.zavo.app", "target:s3", "secret");
  struct Case {
    nlohmann::json args;
    std::string message;
  };
  // "S3" and " s3" differ from the configured "s3" by case and by a space, and show that ids are
  // compared exactly, with no trimming or folding.
  const std::vector<Case> cases = {
      {args("S3"), "That upload target no longer exists."},
      {args(" s3"), "That upload target no longer exists."},
      {{{"id", "01OTHER"}, {"targetId", "s3"}, {"meta", nlohmann::json::object()}}, "That library item no longer exists."},
      {args("srv"), "No Zavo key is stored for \"My server\". Sign in under Settings → Zavo."},
  };
  for (const auto& c : cases) {
    Reply r = call(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["message"], c.message) << c.args.dump();
  }
  // "Public" with a capital is refused while the arguments are read, before the upload body
  // starts, so the reply is a bare string instead of an object with a message.
  Reply refused = call(args("s3", {{"visibility", "Public"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_string());
  EXPECT_TRUE(server.requests().empty());
  // Each failing path must have given its UI job back.
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

TEST_F(UploadCommandTest, UploadsRecordsAndReportsProgress) {
  start({bucket()});
  store->put_raw("io.zavo.app", "target:s3", "secret");
  server.answer("PUT /b/01ITEM.mp4", {.status = 200});
  Reply r = call(args("s3"));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"url":"https://cdn.example/01ITEM.mp4","remoteId":"01ITEM.mp4","processing":false})");
  const auto item = library->get("01ITEM").value();
  ASSERT_EQ(item.uploads.size(), 1u);
  // The command passes the third field empty; the time seen here was filled in when the library
  // took the record.
  EXPECT_EQ(item.uploads[0], (UploadRecord{"s3", "https://cdn.example/01ITEM.mp4", "2025-01-07T08:05:03Z", "01ITEM.mp4"}));
  std::vector<std::string> progress;
  for (const auto& e : fake.emitted())
    if (e.event == "clips://upload-progress") progress.push_back(e.payload.dump());
  // How many reports come in between is left open. Only the last one matters, and it must show all
  // 3000 of 3000 bytes.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"id":"01ITEM","targetId":"s3","uploadedBytes":3000,"totalBytes":3000})");
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

// A bucket keeps no title, tags or visibility: a second request joins the
// running upload whatever details it asks for, and nothing more is sent.
TEST_F(UploadCommandTest, ARequestWithOtherDetailsJoinsARunningBucketUpload) {
  start({bucket()});
  store->put_raw("io.zavo.app", "target:s3", "secret");
  // The held answer keeps the first upload running until `release`, so the second request is
  // certain to find it in the list.
  server.answer("PUT /b/01ITEM.mp4", {.status = 200, .hold = true});
  // Unlike `call`, this returns the future at once, so that two requests can be under way
  // together.
  const auto ask = [&](nlohmann::json meta) {
    auto replied = std::make_shared<std::promise<Reply>>();
    EXPECT_TRUE(registry.dispatch("upload", args("s3", std::move(meta)),
                                  [replied](Reply r) { replied->set_value(std::move(r)); }));
    return replied->get_future();
  };
  auto first = ask({{"visibility", "unlisted"}, {"title", "One"}});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Once the PUT has arrived, the first request surely owns the run. Sending the second any
  // earlier could let it become the one that uploads.
  while (server.requests().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.requests().size(), 1u);
  std::atomic<bool> joined{false};
  // The log record is the only sign from outside that the second request has joined. Releasing the
  // server before it appears could end the first upload early, and the second would then send a
  // new one.
  log::ScopedSink sink([&](const log::Record& rec) {
    if (rec.text == "the upload of 01ITEM to s3 runs already: its outcome is the answer") joined = true;
  });
  auto second = ask({{"visibility", "public"}, {"title", "Two"}, {"tags", {"x"}}});
  while (!joined && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(joined) << "the second request did not join";
  server.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Reply one = first.get(), two = second.get();
  ASSERT_TRUE(one.ok) << one.value.dump();
  ASSERT_TRUE(two.ok) << two.value.dump();
  // Equal replies, a single request and a single record together show that the second request took
  // over the first one's outcome.
  EXPECT_EQ(two.value, one.value);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(library->get("01ITEM").value().uploads.size(), 1u);
}

TEST_F(UploadCommandTest, ALinkThatCannotBeRecordedIsStillReplied) {
  start({bucket()});
  store->put_raw("io.zavo.app", "target:s3", "secret");
  server.answer("PUT /b/01ITEM.mp4", {.status = 200});
  // Makes the library refuse the record while the server still accepts the file, as when the item
  // is deleted during the transfer.
  library->fail_uploads(CoreError::invalid("That library item no longer exists."));
  std::vector<std::string> warnings;
  // The sink is called from the worker that runs the upload, while the test reads the list on its
  // own thread.
  std::mutex m;
  log::ScopedSink sink([&](const log::Record& rec) {
    std::lock_guard lock(m);
    if (rec.level == log::Level::Warn) warnings.push_back(rec.target + ": " + rec.text);
  });
  Reply r = call(args("s3"));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["url"], "https://cdn.example/01ITEM.mp4");
  std::lock_guard lock(m);
  EXPECT_EQ(warnings, std::vector<std::string>{"zavo_lib::commands: could not record the upload of 01ITEM: That library "
                                               "item no longer exists."});
}

TEST_F(UploadCommandTest, AFailedUploadRecordsNothing) {
  start({bucket()});
  store->put_raw("io.zavo.app", "target:s3", "secret");
  server.answer("PUT /b/01ITEM.mp4", {.status = 403, .body = "<Error>denied</Error>"});
  Reply r = call(args("s3"));
  EXPECT_FALSE(r.ok);
  // The reply carries the status and the body of the server's answer.
  EXPECT_EQ(r.value["message"], "The server answered HTTP 403: <Error>denied</Error>");
  EXPECT_TRUE(library->get("01ITEM").value().uploads.empty());
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

TEST_F(UploadCommandTest, ABucketNameThatWouldMoveTheAddressIsRefusedBeforeAnyRequest) {
  // The double's port is what follows the last colon of its address; the first case needs it to
  // aim at the double.
  const std::string port = server.url("").substr(server.url("").rfind(':') + 1);
  struct Case {
    std::string endpoint;
    bool path_style;
    std::string bucket;
  };
  const std::vector<Case> cases = {
      {"http://s3.example.invalid", false, "127.0.0.1:" + port + "/x"},
      {server.url(""), true, "b?x=1"},
      {server.url(""), false, "b?x=1"},
  };
  std::vector<TargetConfig> targets;
  for (std::size_t i = 0; i < cases.size(); ++i)
    targets.push_back(TargetConfig{TargetConfig::S3{"s3-" + std::to_string(i), "Bucket", cases[i].endpoint, "",
                                                    cases[i].bucket, "AK", "https://cdn.example/", "",
                                                    cases[i].path_style}});
  start(targets);
  // What the moved address would reach answers as a bucket would.
  server.answer("PUT /x.s3.example.invalid/01ITEM.mp4", {.status = 200});
  server.answer("PUT /b%3Fx%3D1/01ITEM.mp4", {.status = 200});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "s3-" + std::to_string(i);
    // Each target needs its secret, or the missing secret would be reported before the bucket name
    // is looked at.
    store->put_raw("io.zavo.app", "target:" + id, "secret");
    Reply r = call(args(id));
    EXPECT_FALSE(r.ok) << cases[i].bucket << ": " << r.value.dump();
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("Invalid bucket settings: ")) << r.value.dump();
  }
  // The double would have answered 200 at the moved addresses, so an empty request list shows that
  // the name was refused and not merely that the upload failed.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(library->get("01ITEM").value().uploads.empty());
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

// A quit while the server's answer is on its way (each double holds it until
// the stop has been asked): an S3 PUT that was answered, and a server upload
// whose complete answer brings its link, are recorded and replied; a server
// upload stopped after its file but before its complete request ends
// Cancelled with nothing recorded and no further request.
TEST_F(UploadCommandTest, AQuitAfterTheServerTookTheUploadRecordsItOnceItsLinkIsKnown) {
  test::DownloadDouble linked, early;
  // Both clip servers get the full run of answers: an upload address, the file's PUT and the
  // closing request. Below, one step of each is replaced by a held answer to place the quit there.
  for (test::DownloadDouble* s : {&linked, &early}) {
    s->clip_server("key");
    s->answer("POST /v1/clips/upload-url",
              {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + s->url("/storage/c1") + R"("}})"});
    s->answer("PUT /storage/c1", {.status = 200});
    s->answer("POST /v1/clips/c1/complete", {.status = 200, .body = R"({"data":{"share_url":"https://s/c1"}})"});
  }
  server.answer("PUT /b/01ITEM.mp4", {.status = 200, .hold = true});
  linked.answer("POST /v1/clips/c1/complete",
                {.status = 200, .body = R"({"data":{"share_url":"https://s/c1"}})", .hold = true});
  early.answer("PUT /storage/c1", {.status = 200, .hold = true});
  // The long `answer_grace` keeps a held answer usable after the stop even on a slow machine, so
  // the result does not hang on timing.
  start({bucket(), TargetConfig{TargetConfig::Zavo{"linked", "Linked", linked.url("")}},
         TargetConfig{TargetConfig::Zavo{"early", "Early", early.url("")}}},
        [](UploadFacilities& s) { s.limits.answer_grace = std::chrono::minutes(10); });
  store->put_raw("io.zavo.app", "target:s3", "secret");
  store->put_raw("io.zavo.app", "target:linked", "key");
  store->put_raw("io.zavo.app", "target:early", "key");

  struct Case {
    std::string target;
    test::DownloadDouble* double_;
    std::string held;
    std::optional<UploadRecord> record;  // none: Cancelled
  };
  const std::vector<Case> cases = {
      {"s3", &server, "PUT /b/01ITEM.mp4", UploadRecord{"s3", "https://cdn.example/01ITEM.mp4", "", "01ITEM.mp4"}},
      {"linked", &linked, "POST /v1/clips/c1/complete", UploadRecord{"linked", "https://s/c1", "", "c1"}},
      {"early", &early, "PUT /storage/c1", std::nullopt},
  };
  // Counts the records the item should have so far: one after "s3", two after "linked", and still
  // two after "early".
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A stop source cannot be reset once it was asked to stop, so each case gets a new one before
    // its upload takes a token from it.
    app.stop_work = std::stop_source();
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    ASSERT_TRUE(registry.dispatch("upload", args(c.target), [promise](Reply r) { promise->set_value(std::move(r)); }));
    // Lists the requests as method and path. The query is cut off so that they can be compared
    // with the plain keys in `held`.
    auto sent = [&] {
      std::vector<std::string> out;
      for (const auto& r : c.double_->requests()) out.push_back(r.method + " " + r.path.substr(0, r.path.find('?')));
      return out;
    };
    // Waits until the held request is the newest one, so the quit falls exactly on that step.
    ASSERT_TRUE(test::wait_until([&] { return !sent().empty() && sent().back() == c.held; }));
    // The stop must come before the release. The other way round the upload could finish first,
    // and the test would pass without a quit in the middle.
    app.stop_work.request_stop();
    c.double_->release();
    const Reply r = answer.get();
    const auto uploads = library->get("01ITEM").value().uploads;
    if (c.record) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value["url"], c.record->url);
      ASSERT_EQ(uploads.size(), ++records);
      EXPECT_EQ(uploads.back().target, c.record->target);
      EXPECT_EQ(uploads.back().url, c.record->url);
      EXPECT_EQ(uploads.back().remote_id, c.record->remote_id);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, (nlohmann::json{{"code", "cancelled"}, {"message", "Cancelled."}}));
      EXPECT_EQ(uploads.size(), records);
    }
    // For "early" this means that the closing request was never sent after the file's PUT.
    EXPECT_EQ(sent().back(), c.held) << "a request after the one the quit found under way";
  }
  EXPECT_EQ(state->ui_jobs.load(), 0u);
}

// Monotonic time moves only when a test adds to `elapsed`, and the wall clock stands still. The
// counter is atomic because the command advances and reads it on a pool worker.
class StepClock final : public Clock {
 public:
  SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1700000000)); }
  MonotonicTime now_monotonic() const override { return MonotonicTime(std::chrono::milliseconds(elapsed.load())); }
  std::atomic<long long> elapsed{0};
};

TEST_F(UploadCommandTest, WaitReadyForgetsAFailedClipAndKeepsATimedOutOne) {
  StepClock steps;
  start({TargetConfig{TargetConfig::Zavo{"srv", "S", server.url("")}}}, [&](UploadFacilities& s) {
    s.clock = &steps;
    // Each wait between status requests moves the clock by its length instead of sleeping, so the
    // processing deadline passes at once in real time.
    s.sleep = [&](std::chrono::milliseconds d) { steps.elapsed += d.count(); };
  });
  store->put_raw("io.zavo.app", "target:srv", "key");
  server.clip_server("key");
  LibraryItem item = library->get("01ITEM").value();
  item.uploads = {{"srv", "https://s/1", "t", "r1"}, {"srv", "https://s/2", "t", "r2"}};
  library->put(item);
  // A clip the server does not know counts as failed. The second one stays in processing for good,
  // so only the deadline can end its wait.
  server.answer("GET /v1/clips/r1", {.status = 404});
  server.answer("GET /v1/clips/r2", {.status = 200, .body = R"({"data":{"status":"PROCESSING"}})"});
  auto wait = [&](std::string remote, std::string url, std::string target = "srv") {
    return call({{"id", "01ITEM"}, {"targetId", target}, {"remoteId", remote}, {"url", url}}, "zavo_wait_ready");
  };
  Reply failed = wait("r1", "https://s/1");
  EXPECT_EQ(failed.value, "failed");
  Reply timeout = wait("r2", "https://s/2");
  EXPECT_EQ(timeout.value, "timeout");
  const auto left = library->get("01ITEM").value().uploads;
  // The failed clip's link was dropped from the item and the timed-out one kept.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].url, "https://s/2");
  // Taken before the last wait to show that a target missing from the settings is refused without
  // a request.
  const std::size_t sent = server.requests().size();
  Reply gone = wait("r2", "https://s/2", "other");
  EXPECT_EQ(gone.value["message"], "That Zavo server is no longer set up.");
  EXPECT_EQ(server.requests().size(), sent);
}

TEST_F(UploadCommandTest, RemoveUploadDeletesTheServerCopyFirst) {
  start({TargetConfig{TargetConfig::Zavo{"srv", "S", server.url("")}}, TargetConfig{TargetConfig::Zavo{"nokey", "N", server.url("")}}});
  store->put_raw("io.zavo.app", "target:srv", "key");
  server.clip_server("key");
  server.answer("DELETE /v1/clips/gone", {.status = 404});
  server.answer("DELETE /v1/clips/refused", {.status = 401, .body = R"({"message":"Bad key"})"});
  LibraryItem item = library->get("01ITEM").value();
  // One record for each way a removal can go: two whose targets are not configured, one the server
  // no longer has, one it refuses to delete, and one whose server has no stored key.
  item.uploads = {{"s3", "https://cdn/a", "t", std::nullopt},   {"deleted", "https://x/b", "t", "b"},
                  {"srv", "https://s/gone", "t", "gone"},       {"srv", "https://s/refused", "t", "refused"},
                  {"nokey", "https://n/1", "t", "n1"}};
  library->put(item);
  struct Case {
    std::string url;
    std::string error;  // empty: removed
    std::size_t requests;  // total so far
  };
  // The order matters, since the request counts add up. The first two are removed locally with no
  // request, the 404 counts as deleted, and the 401 is the second and last request; a missing key
  // or an unknown link sends nothing.
  const std::vector<Case> cases = {
      {"https://cdn/a", "", 0},
      {"https://x/b", "", 0},
      {"https://s/gone", "", 1},
      {"https://s/refused", "The server answered HTTP 401: Bad key", 2},
      {"https://n/1", "Sign in to N again to remove clips from it.", 2},
      {"https://nowhere", "That link is no longer on this clip.", 2},
  };
  for (const auto& c : cases) {
    Reply r = call({{"id", "01ITEM"}, {"url", c.url}}, "zavo_remove_upload");
    const auto uploads = library->get("01ITEM").value().uploads;
    const bool still = std::any_of(uploads.begin(), uploads.end(), [&](const UploadRecord& u) { return u.url == c.url; });
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.url << r.value.dump();
      EXPECT_FALSE(still) << c.url;
    } else {
      // A refused removal must answer with an error. For "refused" that means the local record is
      // not given up while the server still has the copy.
      EXPECT_FALSE(r.ok) << c.url;
      EXPECT_EQ(r.value["message"], c.error) << c.url;
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.url;
  }
}

TEST_F(UploadCommandTest, RenamesGoToTheServerCopiesOnly) {
  Settings settings = Settings::defaults();
  settings.targets = {TargetConfig{TargetConfig::Zavo{"srv", "S", server.url("")}}, bucket()};
  store->put_raw("io.zavo.app", "target:srv", "key");
  server.clip_server("key");
  server.answer("PATCH /v1/clips/r1", {.status = 200});
  LibraryItem item;
  // Only the first record qualifies. The second has a remote id but belongs to a bucket, and the
  // third belongs to the clip server but has no remote id.
  item.uploads = {{"srv", "u1", "t", "r1"}, {"s3", "u2", "t", "k"}, {"srv", "u3", "t", std::nullopt}};
  UploadFacilities facilities;
  facilities.credentials = store;
  facilities.device_key = [] { return Result<std::shared_ptr<const upload::DeviceKey>>(upload::new_device_key()); };
  {
    BlockingPool renames;
    start_server_renames(renames, settings, item, "New title", facilities);
    // Nobody is told when a rename is done, so the test polls for its request, for at most 500
    // times 10 ms, about five seconds.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one request, although the item has three records, shows that the other two were
  // skipped.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"title":"New title"})");
}

}  // namespace
}  // namespace zavo::commands
