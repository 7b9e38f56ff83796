/*
 * Tests the wait, deletion and rename of a server copy against a local server double that records
 * the requests it gets. Tables pair a prepared answer with the expected result, and the request
 * count or list shows what was sent and, for refusals, that nothing was. The wait runs on a clock
 * moved only by the client's replaced sleep, so deadlines pass without real waiting. The last test
 * sends awkward clip ids through every operation, the upload included, to check how they appear in
 * request paths.
 */
#include "core/upload/server_copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/base/log.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

using test::DownloadDouble;
using Answer = DownloadDouble::Answer;

// A clock that stands still until a test adds to elapsed, which makes the number of polls before a
// deadline exact.
class StepClock final : public Clock {
 public:
  SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1700000000)); }
  MonotonicTime now_monotonic() const override { return MonotonicTime(std::chrono::milliseconds(elapsed.load())); }
  std::atomic<long long> elapsed{0};
};

// Keeps warnings only, as "target: text". The sink comes last so that it is destroyed before the
// mutex and lines its lambda uses.
struct Warnings {
  std::mutex m;
  std::vector<std::string> lines;
  log::ScopedSink sink{[this](const log::Record& r) {
    std::lock_guard lock(m);
    if (r.level == log::Level::Warn) lines.push_back(r.target + ": " + r.text);
  }};
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return lines;
  }
};

TEST(WaitUntilProcessed, OutcomesAndTheDeadline) {
  auto status = [](std::string s, std::string extra = "") {
    return Answer{.status = 200, .body = R"({"data":{"status":")" + s + "\"" + extra + "}}"};
  };
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    // A row sets either outcome or error; the loop checks error only when outcome is empty.
    std::optional<WaitOutcome> outcome;
    std::optional<CoreError> error;
    std::size_t requests;
  };
  // The row "never" has one answer for 151 requests, so it relies on the double repeating the last
  // answer: one request at time zero, then one after each of 150 pauses. In "ready without a link"
  // the share_url is the number 5, which counts as absent because only text is accepted.
  const std::vector<Case> cases = {
      {"ready", {status("PROCESSING"), status("READY", R"(,"share_url":"https://s/1")")}, WaitOutcome::Ready, {}, 2},
      {"lower-case ready waits", {status("ready"), status("FAILED")}, WaitOutcome::Failed, {}, 2},
      {"404", {Answer{.status = 404}}, WaitOutcome::Failed, {}, 1},
      {"never", {status("PROCESSING")}, WaitOutcome::Timeout, {}, 151},
      {"ready without a link", {status("READY", R"(,"share_url":5)")}, {},
       CoreError::invalid("The server did not return a share URL."), 1},
      {"a refusal", {Answer{.status = 401, .body = R"({"error":{"code":"DEVICE_REVOKED","message":"Revoked"}})"}}, {},
       CoreError::device("Revoked"), 1},
  };
  for (const auto& c : cases) {
    DownloadDouble server;
    server.clip_server("key");
    server.answer_sequence("GET /v1/clips/r1", c.answers);
    StepClock clock;
    auto client = ClipServerClient::create("srv", "S", server.url(""), "key", clock).value();
    // Sleeping moves the clock instead of the thread. Without this the monotonic time would stay
    // at zero and the row "never" would not reach its deadline.
    client.set_sleep([&](std::chrono::milliseconds d) { clock.elapsed += d.count(); });
    auto outcome = wait_until_processed(client, "r1");
    if (c.outcome) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().fmt();
      EXPECT_EQ(*outcome, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

// A record needs both a remote id and a configured server target. "gone" is not in the settings,
// and "b" is there but is an S3 target.
TEST(ServerCopy, WhichRecordsPointAtAServer) {
  Settings s = Settings::defaults();
  s.targets = {TargetConfig{TargetConfig::Zavo{"srv", "S", "https://h"}}, TargetConfig{TargetConfig::S3{.id = "b"}}};
  EXPECT_EQ(server_of(s, {"srv", "u", "", "r1"}), (ServerTarget{"S", "https://h"}));
  EXPECT_EQ(server_of(s, {"srv", "u", "", std::nullopt}), std::nullopt);
  EXPECT_EQ(server_of(s, {"gone", "u", "", "r1"}), std::nullopt);
  EXPECT_EQ(server_of(s, {"b", "u", "", "r1"}), std::nullopt);
}

TEST(ServerCopy, DeletionAnswers) {
  struct Case {
    std::optional<int> status;  // none: no key stored
    std::optional<CoreError> error;
  };
  const std::vector<Case> cases = {
      {200, std::nullopt},
      {404, std::nullopt},
      {401, CoreError::api(401, "Bad key")},
      {std::nullopt, CoreError::invalid("Sign in to S again to remove clips from it.")},
  };
  for (const auto& c : cases) {
    DownloadDouble server;
    server.clip_server("key");
    // A row without a status gets neither an answer nor a stored key, so the deletion has to stop
    // before the network.
    if (c.status) server.answer("DELETE /v1/clips/r1", {.status = *c.status, .body = R"({"message":"Bad key"})"});
    test::FakeCredentialStore store;
    if (c.status) store.put_raw("io.zavo.app", "target:srv", "key");
    auto done = delete_server_copy({"S", server.url("")}, {"srv", "u", "", "r1"}, store, new_device_key());
    if (!c.error) {
      EXPECT_TRUE(done.has_value()) << done.error().fmt();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), *c.error);
    }
    // The missing key must show up as zero requests, not as a request the server turns down.
    EXPECT_EQ(server.requests().size(), c.status ? 1u : 0u);
    if (c.status) EXPECT_TRUE(server.requests()[0].signature_ok);
  }
}

TEST(ServerCopy, RenameSendsTheFirst160ScalarValuesAndOnlyLogsFailures) {
  // The leading spaces show that trimming comes before counting: cut first, the 160 characters
  // would include them and leave only 158 "é".
  std::string title = "  ";
  for (int i = 0; i < 200; ++i) title += "é";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "é";
  EXPECT_EQ(server_title(title), expected);
  EXPECT_EQ(server_title("  a b  "), "a b");

  struct Case {
    int status;
    // An empty list means the rename must stay silent, which covers both success and a copy that
    // is already gone.
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {200, {}},
      {404, {}},
      {500, {"zavo_lib::commands: renaming the Zavo copy failed: The server answered HTTP 500: down"}},
  };
  for (const auto& c : cases) {
    DownloadDouble server;
    server.clip_server("key");
    server.answer("PATCH /v1/clips/r1", {.status = c.status, .body = R"({"message":"down"})"});
    test::FakeCredentialStore store;
    store.put_raw("io.zavo.app", "target:srv", "key");
    Warnings w;
    rename_server_copy("srv", {"S", server.url("")}, "r1", title, store, [] { return new_device_key(); });
    EXPECT_EQ(w.taken(), c.warnings);
    // An assertion that ends the test, because the lines below index the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, nlohmann::json({{"title", expected}}).dump());
    EXPECT_TRUE(server.requests()[0].signature_ok);
  }
  // No key, or a blank title: nothing is sent, nothing logged.
  DownloadDouble server;
  test::FakeCredentialStore store;
  Warnings w;
  // No key is stored yet, so the rename returns before it needs a device key; an empty function is
  // enough here.
  rename_server_copy("srv", {"S", server.url("")}, "r1", "t", store, {});
  store.put_raw("io.zavo.app", "target:srv", "key");
  // The key is there now, so only the blank title stops this call. The empty function becomes a
  // null device key, which does no harm as no request is built.
  rename_server_copy("srv", {"S", server.url("")}, "r1", "   ", store, {});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(w.taken().empty());
}

// Every clip id goes into a request path as one encoded segment, whoever
// gave it (the page's record or the server's answer); the ids that cannot be
// one are refused before any request. Each row is run through the wait, the
// deletion, the rename and the upload, and the request line is checked.
TEST(ServerCopy, ClipIdsStayOnePathSegment) {
  struct Case {
    std::string id;
    std::optional<std::string> segment;  // none: refused
  };
  // A percent sign is encoded again, so "%2e%2e" becomes "%252e%252e" and decodes once to the
  // literal id, not to two dots. "." and ".." are refused because they have a meaning of their own
  // as path segments and dots are not percent-encoded, while "..." is an ordinary name. The id
  // with a NUL needs its length given, or the literal would end after "a". "\xc2\x85" is U+0085, a
  // control character outside ASCII, refused like the newline and 0x7f.
  const std::vector<Case> cases = {
      {"c1", "c1"},
      {"../../me/devices/abc?x=", "..%2F..%2Fme%2Fdevices%2Fabc%3Fx%3D"},
      {"a#b", "a%23b"},
      {"50%", "50%25"},
      {"%2e%2e", "%252e%252e"},
      {"a\\..\\b", "a%5C..%5Cb"},
      {"clip id \xc3\xbc", "clip%20id%20%C3%BC"},
      {"...", "..."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7f", std::nullopt},
      {"\xc2\x85", std::nullopt},
  };
  const CoreError refused = CoreError::invalid("That is not a valid Zavo clip id.");
  test::TempDir dir;
  test::write_file(dir / "clip.mp4", "clip");
  LibraryItem item;
  item.id = "01ITEM";
  item.title = "Clip";
  item.path = dir / "clip.mp4";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.id));
    // For a refused id this is just "/v1/clips/". The answers set up under it must stay unused,
    // which the empty request list confirms.
    const std::string path = "/v1/clips/" + c.segment.value_or("");
    DownloadDouble server;
    server.clip_server("key");
    server.answer("GET " + path, {.status = 200, .body = R"({"data":{"status":"READY","share_url":"https://s/1"}})"});
    server.answer("DELETE " + path, {.status = 200});
    server.answer("PATCH " + path, {.status = 200});
    // Here the id comes from the server's side: the upload has to use the clip_id of this answer
    // in its later "complete" path.
    server.answer("POST /v1/clips/upload-url",
                  {.status = 200, .body = nlohmann::json{{"data", {{"clip_id", c.id}, {"upload_url", server.url("/storage/c")}}}}.dump()});
    server.answer("PUT /storage/c", {.status = 200});
    server.answer("POST " + path + "/complete", {.status = 200, .body = R"({"data":{"share_url":"https://s/1"}})"});
    test::FakeCredentialStore store;
    store.put_raw("io.zavo.app", "target:srv", "key");
    // The real clock will do, since the first answer is already "READY" and the wait never pauses.
    auto client = ClipServerClient::create("srv", "S", server.url(""), "key").value();
    client.attach_device_key(new_device_key());
    // Lists the requests received so far and checks each one on the way: a signed request must
    // have a valid signature, and an unsigned one may only go to the storage address.
    auto paths = [&] {
      std::vector<std::string> out;
      for (const auto& r : server.requests()) {
        out.push_back(r.method + " " + r.path);
        EXPECT_TRUE(r.signed_request ? r.signature_ok : r.path.starts_with("/storage/")) << r.path;
      }
      return out;
    };

    // The three calls run in this order because the expected list below names GET, DELETE and
    // PATCH in turn.
    auto waited = wait_until_processed(client, c.id);
    auto deleted = delete_server_copy({"S", server.url("")}, {"srv", "u", "", c.id}, store, new_device_key());
    Warnings w;
    rename_server_copy("srv", {"S", server.url("")}, c.id, "New title", store, [] { return new_device_key(); });
    if (c.segment) {
      EXPECT_EQ(waited, WaitOutcome::Ready);
      EXPECT_TRUE(deleted.has_value());
      EXPECT_TRUE(w.taken().empty());
      EXPECT_EQ(paths(), (std::vector<std::string>{"GET " + path, "DELETE " + path, "PATCH " + path}));
    } else {
      EXPECT_EQ(waited.error(), refused);
      EXPECT_EQ(deleted.error(), refused);
      // The rename returns nothing, so its refusal can be seen only in the log.
      EXPECT_EQ(w.taken(), std::vector<std::string>{"zavo_lib::commands: renaming the Zavo copy failed: That is not a "
                                                    "valid Zavo clip id."});
      EXPECT_TRUE(paths().empty());
    }

    // The server's own clip id: checked before the file is sent.
    auto outcome = client.upload(item, {}, {});
    std::vector<std::string> upload_paths = paths();
    // The double's list still holds the three earlier requests when the id was accepted and none
    // when it was refused; they are dropped so that only the upload's requests remain.
    upload_paths.erase(upload_paths.begin(), upload_paths.begin() + (c.segment ? 3 : 0));
    if (c.segment) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
      // The outcome carries the id as the server gave it. Encoding belongs to building a path: an
      // id kept as "50%25" would be encoded again to "50%2525" by the next request.
      EXPECT_EQ(outcome->remote_id, c.id);
      EXPECT_EQ(upload_paths, (std::vector<std::string>{"POST /v1/clips/upload-url", "PUT /storage/c",
                                                        "POST " + path + "/complete"}));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), CoreError::invalid("The server returned a clip id that cannot be used."));
      // The upload stops after the first answer, so the file's PUT is never sent for an id that
      // could not be completed, deleted or renamed later.
      EXPECT_EQ(upload_paths, std::vector<std::string>{"POST /v1/clips/upload-url"});
    }
  }
}

}  // namespace
}  // namespace zavo::upload
