/*
 * Drives the account commands end to end: a command goes through the registry, talks HTTP to a
 * local double, and both its reply and the requests the double saw are compared with expected
 * values. The fixture registers the commands once, with a fake credential store, a fixed device
 * key and settings looked up at call time, so a test can flip a flag or move the target's address
 * between calls. Table tests hand their cases to one runner, which starts a new double for each
 * case. The last test builds its own registry without the fixture, so that the program's own
 * device key file is exercised.
 */
#include "apps/desktop/work/commands/zavo_account.hpp"

#include <future>

#include <gtest/gtest.h>

#include "tests/support/desktop/fake_shell.hpp"
#include "core/base/byte_text.hpp"
#include "core/base/log.hpp"
#include "core/engine/engine.hpp"
#include "core/upload/secrets.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using shell::Reply;
using test::DownloadDouble;
using Answer = DownloadDouble::Answer;

// The fixture signs with this key and `this_device` derives the expected header from it, so both
// must keep reading the same constant.
constexpr std::string_view kStoredSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
// Stored for target "srv" and also given to the doubles, so that client and server agree on the
// key.
constexpr std::string_view kAccountKey = "acct-key";

Answer json_answer(int status, std::string body) { return Answer{.status = status, .body = std::move(body)}; }
// The object a failed command replies with. "invalid" covers failures the command words itself;
// the cases pass "api", "device" or "http" for errors that come from the server's answer or its
// decoding.
nlohmann::json error(std::string_view message, std::string_view code = "invalid") {
  return {{"code", code}, {"message", message}};
}

// One scripted exchange with the account commands: the double's answers, the
// command and what it replies, and the requests the double saw.
struct Case {
  std::string name;
  nlohmann::json args;
  // Answers by "METHOD path". A request without an entry gets the double's built-in answer: a
  // theme patch is echoed, while deleting an unlisted device gets a 404 with the text "missing".
  std::vector<std::pair<std::string, Answer>> script;
  bool ok;
  // Compared without regard to key order; for a failure it is the whole error object, so code and
  // message must both match.
  nlohmann::json value;
  // The full list in order. Empty means the command has to refuse before it sends anything.
  std::vector<std::string> requests;  // "METHOD path"
  // Left out, the body goes unchecked; an empty string demands that the request had no body.
  std::optional<std::string> body;    // of the last request
};

// Each test gets a fixture of its own, so stored keys, injected failures and flags do not carry
// over. A command that takes a `targetId` needs `point_at` first, or `from_engine` set, because
// `current` starts without the target "srv".
class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() {
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir / "library";
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    // The engine's "srv" lives on `engine_server`, apart from the one in `current`; only a test
    // that sets `from_engine` reaches it.
    inputs.settings.targets = targets_on(engine_server.url("/"));
    engine_server.clip_server(std::string(kAccountKey));
    fs::create_directories(dir / "data");
    state->engine = Engine::create(std::move(inputs));
    app.state = state;
    (void)upload::store_secret(*store, "srv", std::string(kAccountKey));

    AccountFacilities facilities;
    facilities.credentials = store;
    // Reads the flag when a command asks for the key, not at registration, so a test can break and
    // mend the key between calls.
    facilities.device_key = [this]() -> Result<std::shared_ptr<const upload::DeviceKey>> {
      if (device_key_broken) return fail(CoreError::invalid("The stored device key is damaged."));
      return upload::decode_device_key(kStoredSeed);
    };
    // Evaluated on demand as well, which is what lets `point_at` redirect commands that are
    // already registered.
    facilities.settings = [this] { return from_engine ? state->engine->settings() : current; };
    facilities.status.health.total = std::chrono::milliseconds(300);
    register_account_commands(registry, pool, app, std::move(facilities));
  }

  // The targets: an S3 target "bucket", "srv" on `base`.
  static std::vector<TargetConfig> targets_on(const std::string& base) {
    // "bucket" exists but is the wrong kind of target, so commands must answer for it exactly as
    // for an unknown id. The label "Mine" matters too: it appears in the sign-in message.
    return {TargetConfig{TargetConfig::S3{.id = "bucket", .label = "Bucket", .endpoint = "https://s3.example",
                                          .region = "r", .bucket = "b", .access_key = "a",
                                          .public_base_url = "https://cdn.example"}},
            TargetConfig{TargetConfig::Zavo{"srv", "Mine", base}}};
  }
  void point_at(const std::string& base) {
    // Starts from the defaults again, so nothing of the previous case's settings survives.
    current = Settings::defaults();
    current.targets = targets_on(base);
  }

  Reply call(std::string_view name, nlohmann::json args) {
    // The promise is shared because it cannot be copied, while the reply callback may have to be.
    // It takes one value only: a command that replied twice would throw here.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); })) << name;
    // Blocks until the command has replied, so work done on the pool looks synchronous to the
    // test.
    return answer.get();
  }

  // Runs each case against a fresh double; every request the double saw
  // must carry the key and a signature that verifies.
  void run(std::string_view command, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", command, c.name));
      // A new double starts with no requests, so `seen` holds this case's traffic alone.
      // `point_at` must follow before the call, since the previous case's server is already
      // destroyed.
      DownloadDouble server;
      server.clip_server(std::string(kAccountKey));
      // Scripted answers come on top of the built-in ones and win over them: the same theme patch
      // is echoed without a script and answers "paper" with one.
      for (const auto& [key, answer] : c.script) server.answer(key, answer);
      point_at(server.url("/"));
      const Reply r = call(command, c.args);
      EXPECT_EQ(r.ok, c.ok);
      // Converting to plain json sorts the keys, so order is ignored here; Status compares dumped
      // text where order counts.
      EXPECT_EQ(nlohmann::json(r.value), c.value);
      std::vector<std::string> seen;
      for (const auto& request : server.requests()) {
        seen.push_back(request.method + " " + request.path);
        // These checks cover the requests that were made; a missing or extra one is caught by the
        // comparison of `seen` below.
        EXPECT_TRUE(request.bearer) << request.path;
        EXPECT_TRUE(request.signed_request && request.signature_ok) << request.path;
        EXPECT_EQ(request.header("x-zavo-device"), this_device());
      }
      EXPECT_EQ(seen, c.requests);
      if (c.body) {
        // A fatal assertion leaves only this helper, so the remaining cases are skipped, but the
        // test that called it carries on after `run`.
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().body, *c.body);
      }
    }
  }

  static std::string this_device() {
    return base64url_encode(upload::decode_device_key(kStoredSeed).value()->public_key());
  }

  DownloadDouble engine_server;  // "srv" of the engine's settings
  test::TempDir dir;
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
  bool device_key_broken = false;
  bool from_engine = false;  // the engine's settings, else `current`
  Settings current;
  shell::CommandRegistry registry;
  // Declared last and therefore destroyed first, while the registry, settings, app and servers
  // that commands use still exist.
  BlockingPool pool;
};

const nlohmann::json kSrv = {{"targetId", "srv"}};
const nlohmann::json kNotSetUp = error("That Zavo server is no longer set up.");

// Takes `args` by value, so the shared `kSrv` is never changed.
nlohmann::json with(nlohmann::json args, std::string_view key, nlohmann::json value) {
  args[std::string(key)] = std::move(value);
  return args;
}

TEST_F(AccountCommandsTest, Status) {
  from_engine = true;
  const std::string me = R"({"data":{"username":"ada","clip_count":2.0,"storage_bytes":10,"zavo_id":"ZV",)"
                         R"("theme":"violet","discord_visibility":"Private"}})";
  // Badly typed or unknown values turn into null without failing the command: the count 2.0 is not
  // an integer, "Private" is not the lowercase "private", and `discord` is absent. The integer 10
  // and "violet" pass through.
  const nlohmann::ordered_json filled = nlohmann::ordered_json::parse(
      R"({"online":true,"hasKey":true,"keyRejected":false,"username":"ada","clipCount":null,"storageBytes":10,)"
      R"("zavoId":"ZV","discord":null,"discordVisibility":null,"theme":"violet","deviceProblem":null})");
  DownloadDouble& server = engine_server;
  server.answer("GET /v1/me", json_answer(200, me));

  Reply r = call("zavo_status", kSrv);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), filled.dump());  // key order included
  // One request settles `online`, the second is the account request; index 1 is therefore the one
  // that must be signed.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[1].signature_ok);
  EXPECT_EQ(server.requests()[1].header("x-zavo-device"), this_device());

  // The command fails only for the target itself.
  EXPECT_EQ(nlohmann::json(call("zavo_status", {{"targetId", "bucket"}}).value), kNotSetUp);
  EXPECT_EQ(nlohmann::json(call("zavo_status", {{"targetId", "nothing"}}).value), kNotSetUp);
  // Ids are compared as they are: a leading space makes it a different target.
  EXPECT_EQ(nlohmann::json(call("zavo_status", {{"targetId", " srv"}}).value), kNotSetUp);
  // A blank key is an error, unlike a missing key, which further down gives a successful status
  // with `hasKey` false.
  store->put_raw(upload::kSecretService, "target:srv", "   ");
  EXPECT_EQ(nlohmann::json(call("zavo_status", kSrv).value), error("Add a Zavo key for this Zavo server."));

  // No key: no account request.
  (void)store->remove(upload::kSecretService, "target:srv");
  // Counted before the call, because earlier calls already left requests on this server. Exactly
  // one more may arrive, the one behind `online`.
  const std::size_t before = server.requests().size();
  r = call("zavo_status", kSrv);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["hasKey"], false);
  EXPECT_EQ(r.value["online"], true);
  EXPECT_EQ(server.requests().size(), before + 1);

  // Without a device key the failure is logged and the request goes unsigned.
  (void)upload::store_secret(*store, "srv", std::string(kAccountKey));
  device_key_broken = true;
  std::vector<std::string> errors;
  // The sink may be called from a pool thread, so the vector needs a lock while the sink is
  // installed.
  std::mutex mutex;
  {
    // The inner scope removes the sink before `errors` is read without the lock. The filter keeps
    // unrelated log records out of the exact comparison.
    log::ScopedSink sink([&](const log::Record& rec) {
      std::lock_guard lock(mutex);
      if (rec.level == log::Level::Error && rec.target == "zavo_lib::commands") errors.push_back(rec.text);
    });
    r = call("zavo_status", kSrv);
  }
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["username"], "ada");
  EXPECT_EQ(errors, std::vector<std::string>{"device key unavailable: The stored device key is damaged."});
  EXPECT_FALSE(server.requests().back().signed_request);
  EXPECT_TRUE(server.requests().back().bearer);

  // A store that cannot be read is not taken for a missing key: the command fails and passes the
  // store's text on.
  store->fail(test::FakeCredentialStore::Op::Get, {platform::CredentialFault::Failure, "locked"});
  r = call("zavo_status", kSrv);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "Keychain error: locked");
}

TEST_F(AccountCommandsTest, Devices) {
  const std::string list = R"({"data":[{"id":"d1","public_key":"P","current":true,"last_ip":"10.0.0.2"},)"
                           R"({"id":2,"public_key":"Q"},{"id":"d3","public_key":"R","current":"no"}]})";
  // Absent times become null. The second listed device, whose id is the number 2, is dropped
  // altogether and so has no expected value here.
  const nlohmann::json d1 = {{"id", "d1"}, {"publicKey", "P"}, {"createdAt", nullptr}, {"lastSeenAt", nullptr},
                             {"lastIp", "10.0.0.2"}, {"current", true}};
  // `current` is true only for a real boolean: the text "no" counts as false and the device is
  // still listed.
  const nlohmann::json d3 = {{"id", "d3"}, {"publicKey", "R"}, {"createdAt", nullptr}, {"lastSeenAt", nullptr},
                             {"lastIp", nullptr}, {"current", false}};
  const std::vector<std::string> get = {"GET /v1/me/devices"};
  // Null and an empty list mean different things. A 404 gives null devices even when its body
  // carries a device error code, while a 200 whose data is not an array gives an empty list. Other
  // failures are errors.
  run("zavo_devices",
      {
          {"listed", kSrv, {{"GET /v1/me/devices", json_answer(200, list)}}, true,
           {{"thisDevice", this_device()}, {"devices", {d1, d3}}}, get},
          {"404", kSrv, {{"GET /v1/me/devices", json_answer(404, R"({"error":{"code":"DEVICE_X"}})")}}, true,
           {{"thisDevice", this_device()}, {"devices", nullptr}}, get},
          {"data an object", kSrv, {{"GET /v1/me/devices", json_answer(200, R"({"data":{"id":"d1"}})")}}, true,
           {{"thisDevice", this_device()}, {"devices", nlohmann::json::array()}}, get},
          {"500", kSrv, {{"GET /v1/me/devices", json_answer(500, "down")}}, false,
           error("The server answered HTTP 500: down", "api"), get},
          {"not JSON", kSrv, {{"GET /v1/me/devices", json_answer(200, "[")}}, false,
           error("error decoding response body", "http"), get},
          {"an S3 target", {{"targetId", "bucket"}}, {}, false, kNotSetUp, {}},
      });
  // `current` still names the last case's server, which is gone. That does not matter, since both
  // calls below end at a missing key before a request is needed.
  device_key_broken = true;
  EXPECT_EQ(nlohmann::json(call("zavo_devices", kSrv).value), error("The stored device key is damaged."));
  device_key_broken = false;
  (void)store->remove(upload::kSecretService, "target:srv");
  // The message names the target by its label, not by the id "srv".
  EXPECT_EQ(nlohmann::json(call("zavo_devices", kSrv).value), error("Sign in to Mine first."));
}

TEST_F(AccountCommandsTest, RemoveDevice) {
  const nlohmann::json unknown = error("Unknown device.");
  std::vector<Case> cases;
  // The id becomes part of the request path, so anything but hex digits and hyphens is refused
  // before sending: "ab/cd" would add a path segment, and "abg" fails on its g.
  for (const char* id : {"", "ab cd", "ab/cd", "abg", "12.3", "ü"})
    cases.push_back({fmt::format("id \"{}\"", id), with(kSrv, "deviceId", id), {}, false, unknown, {}});
  // Target and id are both wrong here, which pins the order of the checks: the target is looked at
  // first.
  cases.push_back({"a bad id for an S3 target", {{"targetId", "bucket"}, {"deviceId", ""}}, {}, false, kNotSetUp, {}});
  cases.push_back({"a bad id for an unknown target", {{"targetId", "x"}, {"deviceId", "/"}}, {}, false, kNotSetUp, {}});
  cases.push_back({"mixed case sent unchanged", with(kSrv, "deviceId", "0aF-9b"),
                   {{"DELETE /v1/me/devices/0aF-9b", json_answer(204, "")}}, true, nullptr,
                   {"DELETE /v1/me/devices/0aF-9b"}, ""});
  // Nothing is scripted, so the double answers 404. Removing a device reports that, whereas
  // unlinking Discord takes it as done.
  cases.push_back({"404 is an error", with(kSrv, "deviceId", "ab"), {}, false, error("The server answered HTTP 404: missing", "api"),
                   {"DELETE /v1/me/devices/ab"}});
  // A DEVICE_ code in the body changes the error's code to "device" and passes the server's
  // message on without the HTTP status.
  cases.push_back({"a device error", with(kSrv, "deviceId", "ab"),
                   {{"DELETE /v1/me/devices/ab", json_answer(403, R"({"error":{"code":"DEVICE_SELF","message":"No."}})")}},
                   false, error("No.", "device"), {"DELETE /v1/me/devices/ab"}});
  run("zavo_remove_device", cases);
}

TEST_F(AccountCommandsTest, SetTheme) {
  const std::vector<std::string> patch = {"PATCH /v1/me"};
  // The server's answer decides the result: asked for "violet" it may settle on "paper". The
  // answer must meet the same rule as the argument, so "Paper" is not confirmed. A 404 is taken as
  // a server without themes before its device code is considered.
  run("zavo_set_theme",
      {
          {"echoed", with(kSrv, "theme", "violet"), {}, true, "violet", patch, R"({"theme":"violet"})"},
          {"the server's own", with(kSrv, "theme", "violet"),
           {{"PATCH /v1/me", json_answer(200, R"({"data":{"theme":"paper"}})")}}, true, "paper", patch},
          {"Violet", with(kSrv, "theme", "Violet"), {}, false, error("Unknown theme."), {}},
          {"seventeen letters", with(kSrv, "theme", std::string(17, 'a')), {}, false, error("Unknown theme."), {}},
          {"bad name, S3 target", {{"targetId", "bucket"}, {"theme", "Violet"}}, {}, false, kNotSetUp, {}},
          {"404", with(kSrv, "theme", "violet"),
           {{"PATCH /v1/me", json_answer(404, R"({"error":{"code":"DEVICE_X","message":"m"}})")}}, false,
           error("This Zavo server does not have themes yet."), patch},
          {"not confirmed", with(kSrv, "theme", "violet"),
           {{"PATCH /v1/me", json_answer(200, R"({"data":{"theme":"Paper"}})")}}, false,
           error("The server did not confirm the theme."), patch},
          {"no theme", with(kSrv, "theme", "violet"), {{"PATCH /v1/me", json_answer(200, R"({"data":{}})")}}, false,
           error("The server did not confirm the theme."), patch},
          {"401", with(kSrv, "theme", "violet"), {{"PATCH /v1/me", json_answer(401, R"({"message":"Bad key."})")}},
           false, error("The server answered HTTP 401: Bad key.", "api"), patch},
      });
}

TEST_F(AccountCommandsTest, SetDiscordVisibility) {
  const std::vector<std::string> patch = {"PATCH /v1/me"};
  // As with themes, the confirmed value wins over the requested one and is checked against the
  // known values, so "Private" is refused both as an argument and as an answer.
  run("zavo_set_discord_visibility",
      {
          {"echoed", with(kSrv, "visibility", "member_servers"), {}, true, "member_servers", patch,
           R"({"discord_visibility":"member_servers"})"},
          {"the server's own", with(kSrv, "visibility", "any"),
           {{"PATCH /v1/me", json_answer(200, R"({"data":{"discord_visibility":"private"}})")}}, true, "private",
           patch},
          {"Private", with(kSrv, "visibility", "Private"), {}, false, error("Unknown Discord visibility."), {}},
          {"Private answered", with(kSrv, "visibility", "private"),
           {{"PATCH /v1/me", json_answer(200, R"({"data":{"discord_visibility":"Private"}})")}}, false,
           error("The server did not confirm the setting."), patch},
          {"404", with(kSrv, "visibility", "any"), {{"PATCH /v1/me", json_answer(404, "")}}, false,
           error("This Zavo server does not have this setting yet."), patch},
          {"bad value, unknown target", {{"targetId", "x"}, {"visibility", "all"}}, {}, false, kNotSetUp, {}},
      });
}

TEST_F(AccountCommandsTest, UnlinkDiscord) {
  const std::vector<std::string> del = {"DELETE /v1/me/discord"};
  // A success is not parsed, so "not json" does no harm. The 500 with an empty body shows the
  // fallback text "Request failed."
  run("zavo_unlink_discord",
      {
          {"done", kSrv, {{"DELETE /v1/me/discord", json_answer(200, "not json")}}, true, nullptr, del, ""},
          {"404 counts as done", kSrv, {}, true, nullptr, del},
          {"500", kSrv, {{"DELETE /v1/me/discord", json_answer(500, "")}}, false,
           error("The server answered HTTP 500: Request failed.", "api"), del},
      });
}

TEST_F(AccountCommandsTest, NewZavoId) {
  const std::vector<std::string> post = {"POST /v1/me/zavo-id"};
  // Only the type is checked: an empty string is returned as an ID, the number 5 is not.
  run("zavo_new_id",
      {
          {"new", kSrv, {{"POST /v1/me/zavo-id", json_answer(200, R"({"data":{"zavo_id":"ZV-2"}})")}}, true, "ZV-2",
           post, ""},
          {"empty", kSrv, {{"POST /v1/me/zavo-id", json_answer(200, R"({"data":{"zavo_id":""}})")}}, true, "", post},
          {"numeric", kSrv, {{"POST /v1/me/zavo-id", json_answer(200, R"({"data":{"zavo_id":5}})")}}, false,
           error("The server did not return a Zavo ID."), post},
          {"404", kSrv, {}, false, error("This Zavo server does not have Zavo IDs yet."), post},
      });
  // Done outside `run`, which does not look at this header: a POST without a body must not
  // announce a content type.
  DownloadDouble server;
  server.clip_server(std::string(kAccountKey));
  server.answer("POST /v1/me/zavo-id", json_answer(200, R"({"data":{"zavo_id":"ZV"}})"));
  point_at(server.url(""));
  ASSERT_TRUE(call("zavo_new_id", kSrv).ok);
  EXPECT_FALSE(server.requests().at(0).has_header("Content-Type"));
}

TEST_F(AccountCommandsTest, ClipViews) {
  const std::vector<std::string> get = {"GET /v1/me/clip-views"};
  // The result maps clip id to views. A repeated id keeps its last count, so "a" ends at 5, not 2;
  // the counts 1.5 and "4" become 0; the entry with the numeric id 7 is left out.
  run("zavo_clip_views",
      {
          {"counted", kSrv,
           {{"GET /v1/me/clip-views",
             json_answer(200, R"({"data":[{"id":"a","views_count":2},{"id":"b","views_count":1.5},)"
                              R"({"id":"c","views_count":"4"},{"id":7,"views_count":1},{"id":"a","views_count":5}]})")}},
           true, {{"a", 5}, {"b", 0}, {"c", 0}}, get},
          {"404", kSrv, {}, true, nlohmann::json::object(), get},
          {"not an array", kSrv, {{"GET /v1/me/clip-views", json_answer(200, R"({"data":{}})")}}, true,
           nlohmann::json::object(), get},
          {"a device error", kSrv,
           {{"GET /v1/me/clip-views", json_answer(401, R"({"error":{"code":"DEVICE_REVOKED","message":"Gone."}})")}},
           false, error("Gone.", "device"), get},
      });
}

TEST_F(AccountCommandsTest, SignInRegistrationAndGames) {
  DownloadDouble server;
  server.clip_server(std::string(kAccountKey));
  server.answer("POST /v1/auth/device", json_answer(200, R"({"api_key":" k1 "})"));
  server.answer("POST /v1/auth/register", json_answer(200, R"({"api_key":"k2"})"));
  server.answer("GET /v1/games", json_answer(200, R"({"data":[{"title":"A","slug":"a"}]})"));
  // What the user typed is trimmed before sending, but the returned key keeps its spaces.
  Reply r = call("zavo_device_sign_in", {{"baseUrl", server.url("/")}, {"zavoId", " abc "}});
  EXPECT_EQ(r.value, " k1 ");
  r = call("hushreels_register", {{"baseUrl", server.url("")}, {"email", " e "}, {"username", " u "}});
  EXPECT_EQ(r.value, "k2");
  r = call("hushreels_games", {{"baseUrl", server.url("")}});
  EXPECT_EQ(r.value.dump(), R"([{"slug":"a","title":"A"}])");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"zavo_id":"abc"})");
  EXPECT_EQ(requests[1].body, R"({"email":"e","username":"u"})");
  // Signing in and registering happen before there is an account key, so the device signature
  // stands alone without an Authorization header.
  for (int i : {0, 1}) {
    EXPECT_TRUE(requests[i].signature_ok);
    EXPECT_EQ(requests[i].header("x-zavo-device"), this_device());
    EXPECT_FALSE(requests[i].has_header("Authorization"));
  }
  EXPECT_FALSE(requests[2].has_header("Authorization"));
  EXPECT_FALSE(requests[2].signed_request);
  EXPECT_EQ(store->calls(test::FakeCredentialStore::Op::Set), 1);  // only the fixture's key: nothing stored
  // The address "nope" is unusable as well, yet the key error is reported: the device key is
  // fetched first.
  device_key_broken = true;
  EXPECT_EQ(nlohmann::json(call("zavo_device_sign_in", {{"baseUrl", "nope"}, {"zavoId", "a"}}).value),
            error("The stored device key is damaged."));
  EXPECT_TRUE(call("hushreels_games", {{"baseUrl", server.url("")}}).ok);
  // A missing argument is rejected with something other than the usual code and message object.
  EXPECT_FALSE(call("zavo_device_sign_in", {{"baseUrl", server.url("")}}).value.is_object());  // a missing argument
}

// The program's own device key (no stand-in): a damaged "device.key" without
// a keyring. Signing in sets it aside and says so; the next sign-in goes
// through, signed with the new key.
TEST(AccountSignIn, ADamagedDeviceKeyIsSetAsideAndTheNextSignInGoesThrough) {
  test::TempDir dir;
  // Must be set before the commands run, as the key file's place is derived from it.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);  // each test runs as a process of its own
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const fs::path file = dir / "data" / "io.zavo.app" / "device.key";
  test::write_file(file, "not a key");
  auto store = std::make_shared<test::FakeCredentialStore>();
  // With reading and writing both refused by the credential store, the key file is the only place
  // left to load from and save to.
  store->fail(test::FakeCredentialStore::Op::Get, platform::CredentialError::no_access("no bus"));
  store->fail(test::FakeCredentialStore::Op::Set, platform::CredentialError::no_access("no bus"));
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  AccountFacilities facilities;
  facilities.credentials = store;
  facilities.settings = [] { return Settings::defaults(); };
  shell::CommandRegistry registry;
  BlockingPool pool;
  register_account_commands(registry, pool, app, std::move(facilities));
  auto call = [&](std::string_view name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); })) << name;
    return answer.get();
  };
  DownloadDouble server;
  server.clip_server(std::string(kAccountKey), true);
  server.answer("POST /v1/auth/device", json_answer(200, R"({"api_key":"k1"})"));
  server.answer("POST /v1/auth/register", json_answer(200, R"({"api_key":"k2"})"));
  const nlohmann::json sign_in = {{"baseUrl", server.url("")}, {"zavoId", "11111111-2222-3333-4444-555555555555"}};

  // This attempt replaces the key but does not go on with it: the user is told to sign in again,
  // and no request leaves the program.
  Reply first = call("zavo_device_sign_in", sign_in);
  EXPECT_EQ(nlohmann::json(first.value),
            error("The stored device key was damaged, so Zavo made a new one. Sign in again to link this computer."));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(test::read_file(file.string() + ".damaged"), "not a key");
  // The replacement must already be on disk after the failed attempt, or the next sign-in would
  // have no key to load.
  const auto fresh = upload::decode_device_key(test::read_file(file));
  ASSERT_TRUE(fresh.has_value());

  Reply second = call("zavo_device_sign_in", sign_in);
  EXPECT_EQ(second.value, "k1");
  Reply registered = call("hushreels_register", {{"baseUrl", server.url("")}, {"username", "u"}, {"email", "e@x.y"}});
  EXPECT_EQ(registered.value, "k2");
  ASSERT_EQ(server.requests().size(), 2u);
  // Both requests carry the key read from the file, which shows that it was kept and not made anew
  // for each command.
  for (const auto& request : server.requests()) {
    EXPECT_TRUE(request.signature_ok) << request.path;
    EXPECT_EQ(request.header("x-zavo-device"), base64url_encode((*fresh)->public_key()));
  }
  // Later sign-ins leave the set-aside copy alone, so the damaged content stays available.
  EXPECT_EQ(test::read_file(file.string() + ".damaged"), "not a key");
}

}  // namespace
}  // namespace zavo::commands
