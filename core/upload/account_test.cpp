/*
 * Tests the account operations at two levels. The value rules and the answer readers are called
 * directly on literal JSON, while sign-in, the games list and the status check run as real
 * requests against a `DownloadDouble`. Most tests walk a table of cases; in the request tables
 * each case scripts a new server, makes one call and then reads the requests that server recorded,
 * so the counts and headers belong to that case alone. One fixed device key both signs the
 * requests and supplies the expected "x-zavo-device" value, and a log sink catches the warnings
 * that are the only trace of some failures.
 */
#include "core/upload/account.hpp"

#include <gtest/gtest.h>

#include "core/base/byte_text.hpp"
#include "core/base/log.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/program_home.hpp"

namespace zavo::upload {
namespace {

using test::DownloadDouble;
using Answer = DownloadDouble::Answer;

// In the stored form that `decode_device_key` takes. It is fixed so that the header a server
// records can be compared with the public key of the same seed.
constexpr std::string_view kStoredSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

// Decodes the seed on every call, so the tests compare the public key's bytes and not the pointer.
std::shared_ptr<const DeviceKey> the_key() { return decode_device_key(kStoredSeed).value(); }
// For the operations that need a key and take a `Result`. `account_status` takes a source that may
// give a null pointer instead, so its tests pass their own lambdas.
const DeviceKeySource kKey = [] { return Result<std::shared_ptr<const DeviceKey>>(the_key()); };
// Fails with a text of its own, so a test can tell which came first, the key's failure or that of
// a bad address.
const DeviceKeySource kDamaged = [] {
  return Result<std::shared_ptr<const DeviceKey>>(fail(CoreError::invalid("The stored device key is damaged.")));
};

// The body is sent as given and need not be JSON: the cases also use "busy", "down" and a lone
// "{".
Answer json_answer(int status, std::string body) { return Answer{.status = status, .body = std::move(body)}; }

// The warnings of "zavo_lib::commands" while it lives.
struct Warnings {
  // Guards `texts`: the sink appends under this lock, and a reader must hold it too, since a
  // record may be logged from another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> texts;
  // Must stay the last member. It captures `this`, so the mutex and the vector have to exist
  // before the first record arrives, and being destroyed first it is gone before they are.
  log::ScopedSink sink{[this](const log::Record& r) {
    // Other levels and targets are dropped, which lets a test demand an exact number of warnings
    // without noise from the HTTP code.
    if (r.level != log::Level::Warn || r.target != "zavo_lib::commands") return;
    std::lock_guard lock(mutex);
    texts.push_back(r.text);
  }};
};

TEST(AccountValues, ThemeNamesVisibilityAndAvatarAddresses) {
  // The length limit is met from both sides: 16 letters pass and 17 fail. "viölet" is well under
  // the limit and fails only because the bytes of "ö" lie outside "a" to "z".
  const std::vector<std::pair<std::string, bool>> themes = {
      {"violet", true}, {"paper", true}, {std::string(16, 'z'), true}, {"a", true},
      {"Violet", false}, {"", false}, {"a-b", false}, {"dark2", false}, {std::string(17, 'a'), false},
      {" violet", false}, {"viölet", false},
  };
  for (const auto& [text, ok] : themes) EXPECT_EQ(is_theme_name(text), ok) << text;

  // Nothing is folded or trimmed before the comparison: another case, a leading space or a hyphen
  // in place of the underscore each give no value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> visibility = {
      {"any", "any"}, {"member_servers", "member_servers"}, {"private", "private"},
      {"Private", std::nullopt}, {"ANY", std::nullopt}, {" any", std::nullopt}, {"", std::nullopt},
      {"member-servers", std::nullopt},
  };
  for (const auto& [text, value] : visibility) {
    auto parsed = parse_discord_visibility(text);
    EXPECT_EQ(parsed ? std::optional<std::string>(*parsed) : std::nullopt, value) << text;
  }

  EXPECT_EQ(kDiscordAvatarPrefix.size(), 27u);
  const std::vector<std::pair<std::string, bool>> avatars = {
      {"https://cdn.discordapp.com/", true},
      {"https://cdn.discordapp.com/avatars/42/a.png", true},
      {"https://cdn.discordapp.com", false},  // 26 bytes
      {"https://cdn.discordapp.com.evil.example/a.png", false},
      {"http://cdn.discordapp.com/avatars/42/a.png", false},
      {"https://images.example/avatars/42/a.png", false},
      {"HTTPS://cdn.discordapp.com/a.png", false},
      {"", false},
  };
  for (const auto& [text, ok] : avatars) EXPECT_EQ(is_discord_avatar_url(text), ok) << text;
}

TEST(AccountValues, CountsAreNonNegativeWholeNumberTokens) {
  // Written as JSON text because the form of the token decides. 18446744073709551615 is the
  // largest value that fits; one more no longer fits 64 bits, so the parser makes it a
  // floating-point number, which is refused just like 2.0 and 1e2.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"7", 7}, {"0", 0}, {"18446744073709551615", UINT64_MAX}, {"2.0", std::nullopt}, {"-3", std::nullopt},
      {"\"7\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
      {"18446744073709551616", std::nullopt}, {"1e2", std::nullopt},
  };
  for (const auto& [text, count] : cases) {
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(json_count(&value), count) << text;
  }
  // A null pointer counts as absent, so the result of a lookup can be handed on without a check.
  EXPECT_EQ(json_count(nullptr), std::nullopt);
}

TEST(AccountStatus, TheWholeRecordInItsKeyOrder) {
  ServerStatus s;
  // Set by hand: these flags come from the caller and have no counterpart in the answer.
  s.online = s.has_key = true;
  // The members stand in another order than the record's, also inside "discord", and "extra" is
  // unknown to the reader. The expected text below can therefore only come from the order in which
  // `to_json` writes.
  const auto answer = nlohmann::json::parse(R"({"data":{"theme":"violet","username":"ada","clip_count":12,
      "storage_bytes":3456,"zavo_id":"ZV-1","extra":[1],"discord_visibility":"member_servers",
      "discord":{"avatar_url":"https://cdn.discordapp.com/avatars/42/a.png","display_name":"Ada","username":"ada1",
      "id":"42"}}})");
  ASSERT_TRUE(fill_account_details(s, answer));
  EXPECT_EQ(s.to_json().dump(),
            R"({"online":true,"hasKey":true,"keyRejected":false,"username":"ada","clipCount":12,"storageBytes":3456,)"
            R"("zavoId":"ZV-1","discord":{"id":"42","username":"ada1","displayName":"Ada",)"
            R"("avatarUrl":"https://cdn.discordapp.com/avatars/42/a.png"},"discordVisibility":"member_servers",)"
            R"("theme":"violet","deviceProblem":null})");
  // A value that is not known is written as null and its key is kept, so the page finds the same
  // eleven keys in every state.
  EXPECT_EQ(ServerStatus{}.to_json().dump(),
            R"({"online":false,"hasKey":false,"keyRejected":false,"username":null,"clipCount":null,)"
            R"("storageBytes":null,"zavoId":null,"discord":null,"discordVisibility":null,"theme":null,)"
            R"("deviceProblem":null})");
}

// Each case changes one member of a full account answer; the rest must stay filled.
TEST(AccountStatus, EveryFieldShape) {
  struct Case {
    std::string member;  // under "data"; "discord" replaces the whole object
    std::string value;   // JSON; empty: the member removed
    std::string key;     // of ServerStatus's JSON
    std::string expected;
  };
  // Three rules are easy to miss here. An empty string is kept as a Zavo ID but refused as a
  // theme. A theme of 17 letters gives null where 16 are kept. A Discord object without a string
  // "id" is dropped whole, while one with a good "id" loses just the member that is wrong, such as
  // a numeric username.
  const std::vector<Case> cases = {
      {"clip_count", "2.0", "clipCount", "null"},
      {"clip_count", "-3", "clipCount", "null"},
      {"clip_count", R"("7")", "clipCount", "null"},
      {"clip_count", "0", "clipCount", "0"},
      {"storage_bytes", "18446744073709551615", "storageBytes", "18446744073709551615"},
      {"storage_bytes", "1.5", "storageBytes", "null"},
      {"zavo_id", "", "zavoId", "null"},
      {"zavo_id", "5", "zavoId", "null"},
      {"zavo_id", R"("")", "zavoId", R"("")"},
      {"theme", R"("Violet")", "theme", "null"},
      {"theme", R"("")", "theme", "null"},
      {"theme", R"("a-b")", "theme", "null"},
      {"theme", R"("dark2")", "theme", "null"},
      {"theme", R"("abcdefghijklmnopq")", "theme", "null"},
      {"theme", R"("abcdefghijklmnop")", "theme", R"("abcdefghijklmnop")"},
      {"discord_visibility", R"("Private")", "discordVisibility", "null"},
      {"discord_visibility", R"("private")", "discordVisibility", R"("private")"},
      {"discord", R"({"username":"ada1"})", "discord", "null"},
      {"discord", R"({"id":42,"username":"ada1"})", "discord", "null"},
      {"discord", R"("42")", "discord", "null"},
      {"discord", R"({"id":"42","username":7})", "discord",
       R"({"id":"42","username":null,"displayName":null,"avatarUrl":null})"},
      {"discord", R"({"id":"42","avatar_url":"https://images.example/a.png"})", "discord",
       R"({"id":"42","username":null,"displayName":null,"avatarUrl":null})"},
      {"discord", R"({"id":"42","avatar_url":"https://cdn.discordapp.com"})", "discord",
       R"({"id":"42","username":null,"displayName":null,"avatarUrl":null})"},
      {"discord", R"({"id":"42","avatar_url":"https://cdn.discordapp.com/"})", "discord",
       R"({"id":"42","username":null,"displayName":null,"avatarUrl":"https://cdn.discordapp.com/"})"},
  };
  // Every optional field is filled here, and "discord" has no more than the "id" it needs to
  // count, so a null found later was caused by the case's own change.
  const auto full = nlohmann::json::parse(R"({"data":{"username":"ada","clip_count":12,"storage_bytes":3456,
      "zavo_id":"ZV-1","discord":{"id":"42"},"discord_visibility":"any","theme":"violet"}})");
  for (const auto& c : cases) {
    // A new copy for each case; otherwise the change of one case would carry over into the next.
    nlohmann::json answer = full;
    // An empty text is not valid JSON and so is free to mean removal. The case with an empty Zavo
    // ID holds the two quote characters instead, which parse to an empty string.
    if (c.value.empty())
      answer["data"].erase(c.member);
    else
      answer["data"][c.member] = nlohmann::json::parse(c.value);
    ServerStatus s;
    // A malformed optional member must not fail the call; a missing username is what does.
    ASSERT_TRUE(fill_account_details(s, answer)) << c.member << " " << c.value;
    const auto j = s.to_json();
    EXPECT_EQ(j[c.key].dump(), c.expected) << c.member << " " << c.value;
    EXPECT_EQ(j["username"], "ada") << c.member << " " << c.value;
    // Guards against one bad member stopping the reading of those after it. `c.key` is a
    // `std::string`, so the comparison is by content and not by address.
    for (const char* other : {"clipCount", "storageBytes", "zavoId", "discord", "discordVisibility", "theme"})
      if (other != c.key) EXPECT_FALSE(j[other].is_null()) << other << " after " << c.member << " " << c.value;
  }
  // The username is missing, a number, outside "data", or there is no object to look in. The first
  // two answers also carry a usable clip count.
  for (const char* answer : {R"({"data":{"clip_count":1}})", R"({"data":{"username":5,"clip_count":1}})",
                             R"({"username":"ada"})", R"({"data":"ada"})", "[]"}) {
    ServerStatus s;
    EXPECT_EQ(fill_account_details(s, nlohmann::json::parse(answer)).error(),
              CoreError::invalid("The server's answer did not name the account."))
        << answer;
    // The count of 1 must not have been stored either: the username is checked before anything is
    // written, so a failed call leaves the status as it was.
    EXPECT_EQ(s.to_json(), ServerStatus{}.to_json()) << answer;
  }
}

TEST(AccountStatus, EveryOutcomeOfTheTwoRequests) {
  const std::string me_ok = R"({"data":{"username":"ada","clip_count":3}})";
  // `me_requested` is kept apart from `me`: several cases script a good account answer that must
  // not be fetched, and one fetches without a script.
  struct Case {
    std::string name;
    Answer health;
    std::optional<std::string> key;
    std::optional<Answer> me;  // none: /v1/me is not scripted
    bool online, key_rejected;
    std::optional<std::string> username, device_problem;
    bool me_requested;
    std::optional<std::string> warning;
  };
  // Where health fails or there is no key, "/v1/me" is still scripted with a good answer, so a
  // request sent by mistake would show up as a username and a second request. For "/v1/me" the
  // order of the rules matters: a 404 stays silent even with a device code in its body, a device
  // code on 401 fills `device_problem` instead of `key_rejected`, and what remains becomes a
  // warning.
  const std::vector<Case> cases = {
      {"healthy", json_answer(200, "{}"), "k", json_answer(200, me_ok), true, false, "ada", std::nullopt, true, {}},
      {"503 is online", json_answer(503, "busy"), "k", json_answer(200, me_ok), true, false, "ada", std::nullopt, true,
       {}},
      {"health 500", json_answer(500, "{}"), "k", json_answer(200, me_ok), false, false, {}, {}, false, {}},
      {"health 404", json_answer(404, "{}"), "k", json_answer(200, me_ok), false, false, {}, {}, false, {}},
      {"health silent", Answer{.silent = true}, "k", json_answer(200, me_ok), false, false, {}, {}, false, {}},
      {"health too slow", Answer{.status = 200, .delay = std::chrono::milliseconds(500)}, "k", json_answer(200, me_ok),
       false, false, {}, {}, false, {}},
      {"health dropped", Answer{.drop = true}, "k", json_answer(200, me_ok), false, false, {}, {}, false, {}},
      {"no key", json_answer(200, "{}"), std::nullopt, json_answer(200, me_ok), true, false, {}, {}, false, {}},
      {"me 404", json_answer(200, "{}"), "k", json_answer(404, R"({"error":{"code":"DEVICE_X","message":"m"}})"),
       true, false, {}, {}, true, {}},
      {"me 401", json_answer(200, "{}"), "k", json_answer(401, R"({"error":{"code":"UNAUTHORIZED","message":"no"}})"),
       true, true, {}, {}, true, {}},
      {"me 401 by a wrong key", json_answer(200, "{}"), "other", std::nullopt, true, true, {}, {}, true, {}},
      {"device code", json_answer(200, "{}"), "k",
       json_answer(401, R"({"error":{"code":"DEVICE_REVOKED","message":"This device was removed."}})"), true, false,
       {}, "This device was removed.", true, {}},
      {"device code on 403", json_answer(200, "{}"), "k",
       json_answer(403, R"({"error":{"code":"DEVICE_UNKNOWN","message":"Who?"}})"), true, false, {}, "Who?", true, {}},
      {"me 500", json_answer(200, "{}"), "k", json_answer(500, "down"), true, false, {}, {}, true,
       "zavo account check failed: The server answered HTTP 500: down"},
      {"me 403 plain", json_answer(200, "{}"), "k", json_answer(403, R"({"message":"No."})"), true, false, {}, {}, true,
       "zavo account check failed: The server answered HTTP 403: No."},
      {"me not JSON", json_answer(200, "{}"), "k", json_answer(200, "{"), true, false, {}, {}, true,
       "zavo account check failed: error decoding response body"},
      {"me without username", json_answer(200, "{}"), "k", json_answer(200, R"({"data":{"clip_count":3}})"), true,
       false, {}, {}, true, "zavo account check failed: The server's answer did not name the account."},
      {"me dropped", json_answer(200, "{}"), "k", Answer{.drop = true}, true, false, {}, {}, true,
       "zavo account check failed: Server returned nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDouble server;
    server.clip_server("k");
    server.answer("GET /v1/health", c.health);
    // Left unscripted for the key "other". That case still expects a rejected key, so the refusal
    // comes from the double itself, which was set up with "k".
    if (c.me) server.answer("GET /v1/me", *c.me);
    Warnings warnings;
    // A health answer that never comes, or comes late, meets a short limit (the 8 s would slow the
    // test); every other answer gets a limit no loaded machine reaches, since it only bounds a fault.
    const bool late = c.health.silent || c.health.delay.count() > 0;
    StatusOptions options;
    // 300 ms lies below the 500 ms delay of "health too slow", so that answer arrives after the
    // client has given up and the server counts as offline.
    options.health.total = late ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30'000);
    // The base ends in a slash, and the paths checked below begin with a single one: joining the
    // two must not double it.
    const ServerTarget target{"Mine", server.url("/")};
    auto status = account_status(target, c.key, [] { return the_key(); }, options);
    // Holds for every case, a dropped connection included: the outcome is told by the fields of
    // the status, not by an error.
    ASSERT_TRUE(status) << status.error().fmt();
    // The double may read a request that the client gave up on only after the client returned.
    ASSERT_TRUE(test::wait_until([&] { return !server.requests().empty(); }, std::chrono::seconds(30)))
        << "the health request never arrived";
    EXPECT_EQ(status->online, c.online);
    EXPECT_EQ(status->has_key, c.key.has_value());
    EXPECT_EQ(status->key_rejected, c.key_rejected);
    EXPECT_EQ(status->username, c.username);
    EXPECT_EQ(status->device_problem, c.device_problem);
    if (!c.username) EXPECT_EQ(status->clip_count, std::nullopt);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The two requests follow one another, so health is the first recorded and the account
    // request, if there is one, the second.
    EXPECT_EQ(requests[0].path, "/v1/health");
    // The health request carries neither the key nor a signature, even when both are at hand.
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_FALSE(requests[0].signed_request);
    // An exact count also rules out a repeated request after a failure.
    ASSERT_EQ(requests.size(), c.me_requested ? 2u : 1u);
    if (c.me_requested) {
      EXPECT_EQ(requests[1].method, "GET");
      EXPECT_EQ(requests[1].path, "/v1/me");
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + *c.key);
      if (c.key == "k") EXPECT_TRUE(requests[1].signed_request && requests[1].signature_ok);
      // The device is named whichever Bearer key is used, so this is checked for the rejected key
      // as well.
      EXPECT_EQ(requests[1].header("x-zavo-device"), base64url_encode(the_key()->public_key()));
    }
    std::lock_guard lock(warnings.mutex);
    // The transport's own wording follows the expected beginning.
    ASSERT_EQ(warnings.texts.size(), c.warning ? 1u : 0u);
    if (c.warning) EXPECT_TRUE(warnings.texts[0].starts_with(*c.warning)) << warnings.texts[0];
  }
}

TEST(AccountStatus, TheAccountRequestGoesUnsignedWithoutADeviceKey) {
  DownloadDouble server;
  server.clip_server("k");
  server.answer("GET /v1/me", json_answer(200, R"({"data":{"username":"ada"}})"));
  // A null pointer means there is no device key. That is no failure here: the request goes out
  // with the Bearer key alone.
  auto status = account_status({"Mine", server.url("")}, "k", [] { return std::shared_ptr<const DeviceKey>(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->username, "ada");
  const auto requests = server.requests();
  // Only "/v1/me" is scripted in this test, so the health answer that lets the second request
  // happen is the one `clip_server` sets up.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].signed_request);
  EXPECT_TRUE(requests[1].bearer);
}

TEST(AccountStatus, FailsOnlyForTheAddressOrTheAccountClient) {
  EXPECT_EQ(StatusOptions{}.health.total, std::chrono::seconds(8));  // the whole health request
  DownloadDouble server;
  server.clip_server("k");
  // The blank key is refused when the account client is built, which happens only after health has
  // answered. The same key therefore passes at the end of this test, where health gives 500.
  EXPECT_EQ(account_status({"Mine", server.url("/")}, "   ", [] { return the_key(); }).error(),
            CoreError::invalid("Add a Zavo key for this Zavo server."));
  EXPECT_EQ(account_status({"Mine", "ftp://host"}, "k", [] { return the_key(); }).error(),
            CoreError::invalid(
                "The URL must use http or https, include a host, and have no credentials, query or fragment."));
  // Offline: the key is not looked at.
  server.answer("GET /v1/health", json_answer(500, ""));
  EXPECT_TRUE(account_status({"Mine", server.url("/")}, "   ", [] { return the_key(); }));
}

TEST(SignIn, SignedWithoutAKeyAndTheBodiesTrimmed) {
  // Both operations share the signing and the reading of the reply; they differ in path and body.
  for (const bool registering : {false, true}) {
    DownloadDouble server;
    server.clip_server("k");
    const std::string path = registering ? "/v1/auth/register" : "/v1/auth/device";
    // The spaces around the key are there to show that only what is sent gets trimmed; the
    // received key is returned unchanged.
    server.answer("POST " + path, json_answer(200, R"({"data":{},"api_key":"  new key  "})"));
    // Two slashes at the end of the base still lead to a path with a single slash.
    auto key = registering ? register_account(server.url("//"), " u ", " e ", kKey)
                           : device_sign_in(server.url("//"), " abc ", kKey);
    ASSERT_TRUE(key) << key.error().fmt();
    EXPECT_EQ(*key, "  new key  ");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, path);
    // Compared as text, so the order of the members counts as well: "email" comes before
    // "username" although the arguments come the other way round.
    EXPECT_EQ(requests[0].body, registering ? R"({"email":"e","username":"u"})" : R"({"zavo_id":"abc"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(requests[0].signed_request && requests[0].signature_ok);
    EXPECT_EQ(requests[0].header("x-zavo-device"), base64url_encode(the_key()->public_key()));
    // No Zavo key exists yet at this point, so the signature alone identifies the device.
    EXPECT_FALSE(requests[0].has_header("Authorization"));
  }
  DownloadDouble server;
  server.clip_server("k");
  server.answer("POST /v1/auth/device", json_answer(200, R"({"api_key":"x"})"));
  // An empty ID is not refused on this side; it is sent, and the server decides.
  ASSERT_TRUE(device_sign_in(server.url(""), "", kKey));
  EXPECT_EQ(server.requests().at(0).body, R"({"zavo_id":""})");
}

TEST(SignIn, EveryFailure) {
  struct Case {
    std::string name;
    bool registering;
    std::optional<Answer> answer;  // none: the base address is bad
    DeviceKeySource key;
    CoreError error;
    bool sent;
  };
  // One body for both operations, to show where they part: sign-in answers any 404 with its own
  // text and ignores the device code, while registration reports the device's message.
  const std::string device_404 = R"({"error":{"code":"DEVICE_UNKNOWN","message":"No such device."}})";
  // The key must be a string at the top level. One inside "data", a number, or a string with a NUL
  // byte in it counts as no key, though the status was 200. A body that is not JSON gives an Http
  // error instead.
  const std::vector<Case> cases = {
      {"sign-in 404", false, json_answer(404, device_404), kKey,
       CoreError::invalid("This Zavo server cannot add devices with a Zavo ID yet."), true},
      {"registration 404 with a device code", true, json_answer(404, device_404), kKey,
       CoreError::device("No such device."), true},
      {"registration 404", true, json_answer(404, "gone"), kKey, CoreError::api(404, "gone"), true},
      {"sign-in 403", false, json_answer(403, R"({"message":"No."})"), kKey, CoreError::api(403, "No."), true},
      {"key inside data", false, json_answer(200, R"({"data":{"api_key":"x"}})"), kKey,
       CoreError::invalid("The server's response did not contain a Zavo key."), true},
      {"numeric key", true, json_answer(200, R"({"api_key":7})"), kKey,
       CoreError::invalid("The server's response did not contain a Zavo key."), true},
      {"key with a NUL", false, json_answer(200, R"({"api_key":"zavo_abc\u0000def"})"), kKey,
       CoreError::invalid("The server's response did not contain a Zavo key."), true},
      {"not JSON", false, json_answer(200, "api_key"), kKey, CoreError::http("error decoding response body"), true},
      {"damaged device key before a bad address", false, std::nullopt, kDamaged,
       CoreError::invalid("The stored device key is damaged."), false},
      {"damaged device key", true, json_answer(200, R"({"api_key":"x"})"), kDamaged,
       CoreError::invalid("The stored device key is damaged."), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDouble server;
    server.clip_server("k");
    const std::string path = c.registering ? "/v1/auth/register" : "/v1/auth/device";
    if (c.answer) server.answer("POST " + path, *c.answer);
    // The damaged-key case without an answer gets a bad address too, so two things are wrong at
    // once and the reported error shows that the device key is fetched first.
    const std::string base = c.answer ? server.url("/") : "not a url";
    auto key = c.registering ? register_account(base, "u", "e", c.key) : device_sign_in(base, "abc", c.key);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), c.error) << key.error().fmt();
    // A damaged device key ends the call before anything reaches the server, even where a good
    // answer is waiting.
    EXPECT_EQ(server.requests().size(), c.sent ? 1u : 0u);
  }
  // The same address with a good device key, which shows that the address alone is an error and
  // was merely hidden by the damaged key above.
  auto bad_base = device_sign_in("not a url", "abc", kKey);
  ASSERT_FALSE(bad_base);
  EXPECT_TRUE(bad_base.error().fmt().starts_with("Enter a valid URL: ")) << bad_base.error().fmt();
}

TEST(Games, UnsignedAndReadStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> reply;  // none: an Http error
  };
  // Unknown members such as "cover" and "next" are skipped and the order within a game is free,
  // but a missing, repeated or wrongly typed member fails the whole list. One bad game is not left
  // out, unlike a bad device or clip view.
  const std::vector<Case> cases = {
      {R"({"data":[{"slug":"a","title":"A","cover":1},{"title":"B","slug":"b"}],"next":null})",
       R"([{"slug":"a","title":"A"},{"slug":"b","title":"B"}])"},
      {R"({"data":[]})", "[]"},
      {R"({"games":[]})", std::nullopt},
      {R"({"data":[{"slug":"a"}]})", std::nullopt},
      {R"({"data":[{"slug":"a","title":"A","slug":"b"}]})", std::nullopt},
      {R"({"data":[{"slug":"a","title":5}]})", std::nullopt},
      {R"({"data":{"slug":"a","title":"A"}})", std::nullopt},
      {R"({"data":[],"data":[]})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DownloadDouble server;
    server.clip_server("k");
    server.answer("GET /v1/games", json_answer(200, c.body));
    auto games = fetch_games(server.url("/"));
    if (c.reply) {
      ASSERT_TRUE(games) << games.error().fmt();
      EXPECT_EQ(games_to_json(*games).dump(), *c.reply);
    } else {
      ASSERT_FALSE(games);
      // A malformed body is an Http error, the same kind as for a body that is not JSON at all.
      EXPECT_EQ(games.error().kind(), CoreError::Kind::Http);
      EXPECT_TRUE(games.error().fmt().starts_with("error decoding response body")) << games.error().fmt();
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    // The call takes no device key, so neither the device nor a signature may appear.
    EXPECT_FALSE(requests[0].has_header("x-zavo-device"));
    EXPECT_FALSE(requests[0].has_header("x-zavo-signature"));
  }
  DownloadDouble server;
  server.answer("GET /v1/games", json_answer(500, R"({"error":{"code":"DEVICE_X","message":"m"}})"));
  // A failed status is judged before the body is read as a list, so the device code in it wins
  // over the 500.
  EXPECT_EQ(fetch_games(server.url("")).error(), CoreError::device("m"));
  // The texts name the field or the type that did not fit, which tells a bad element from a bad
  // answer as a whole.
  EXPECT_TRUE(read_games(R"({"data":[{"slug":"a"}]})").error().text().find("missing field `title`") != std::string::npos);
  EXPECT_TRUE(read_games(R"({"data":[5]})").error().text().find("struct Game") != std::string::npos);
  EXPECT_TRUE(read_games("5").error().text().find("struct Games") != std::string::npos);
}

TEST(Answers, DevicesAndClipViewsLeaveMalformedElementsOut) {
  // Two of the five elements survive. A numeric "id", a missing "public_key" and a bare string
  // drop their element, while in "c3" the wrong types cost only the members concerned: "yes"
  // becomes false and 5 becomes null.
  const auto devices = nlohmann::json::parse(R"({"data":[
      {"id":"a1","public_key":"P1","created_at":"2026-01-01T00:00:00Z","last_seen_at":"t","last_ip":"10.0.0.1","current":true},
      {"id":7,"public_key":"P2"},
      {"id":"b2"},
      "x",
      {"id":"c3","public_key":"P3","current":"yes","last_ip":5}]})");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The devices keep the order of the answer; nothing is sorted.
  for (const auto& d : devices_from_answer(devices)) list.push_back(d.to_json());
  EXPECT_EQ(list.dump(),
            R"([{"id":"a1","publicKey":"P1","createdAt":"2026-01-01T00:00:00Z","lastSeenAt":"t","lastIp":"10.0.0.1",)"
            R"("current":true},{"id":"c3","publicKey":"P3","createdAt":null,"lastSeenAt":null,"lastIp":null,)"
            R"("current":false}])");
  // Without an array under "data" both readers give an empty result and no error.
  for (const char* answer : {R"({"data":{"id":"a"}})", "{}", "[]", R"({"data":null})"}) {
    EXPECT_TRUE(devices_from_answer(nlohmann::json::parse(answer)).empty()) << answer;
    EXPECT_EQ(clip_views_from_answer(nlohmann::json::parse(answer)), nlohmann::ordered_json::object()) << answer;
  }
  // A bad count and a bad "id" are treated differently: "b", "c", "d" and "e" stay with 0 views,
  // while the element with the numeric "id" and the bare 7 are left out. "a" comes twice, and its
  // later 8 replaces the 3.
  const auto views = nlohmann::json::parse(R"({"data":[{"id":"a","views_count":3},{"id":"b","views_count":1.5},
      {"id":"c","views_count":"9"},{"id":5,"views_count":2},{"id":"a","views_count":8},{"id":"d"},
      {"id":"e","views_count":-1},7]})");
  EXPECT_EQ(clip_views_from_answer(views), nlohmann::ordered_json::parse(R"({"a":8,"b":0,"c":0,"d":0,"e":0})"));
  // No device list is written as null and not as an empty array, so the page can tell a server
  // without the feature from an account without devices.
  DeviceList none{"K", std::nullopt};
  EXPECT_EQ(none.to_json().dump(), R"({"thisDevice":"K","devices":null})");
}

}  // namespace
}  // namespace zavo::upload
