#include "core/upload/server_copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/base/log.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/fake_credential_store.hpp"

namespace zavo::upload {
namespace {

using test::DownloadDouble;
using Answer = DownloadDouble::Answer;

class StepClock final : public Clock {
 public:
  SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1700000000)); }
  MonotonicTime now_monotonic() const override { return MonotonicTime(std::chrono::milliseconds(elapsed.load())); }
  std::atomic<long long> elapsed{0};
};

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
    std::optional<WaitOutcome> outcome;
    std::optional<CoreError> error;
    std::size_t requests;
  };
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
    EXPECT_EQ(server.requests().size(), c.status ? 1u : 0u);
    if (c.status) EXPECT_TRUE(server.requests()[0].signature_ok);
  }
}

TEST(ServerCopy, RenameSendsTheFirst160ScalarValuesAndOnlyLogsFailures) {
  std::string title = "  ";
  for (int i = 0; i < 200; ++i) title += "é";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "é";
  EXPECT_EQ(server_title(title), expected);
  EXPECT_EQ(server_title("  a b  "), "a b");

  struct Case {
    int status;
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
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, nlohmann::json({{"title", expected}}).dump());
    EXPECT_TRUE(server.requests()[0].signature_ok);
  }
  // No key, or a blank title: nothing is sent, nothing logged.
  DownloadDouble server;
  test::FakeCredentialStore store;
  Warnings w;
  rename_server_copy("srv", {"S", server.url("")}, "r1", "t", store, {});
  store.put_raw("io.zavo.app", "target:srv", "key");
  rename_server_copy("srv", {"S", server.url("")}, "r1", "   ", store, {});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(w.taken().empty());
}

}  // namespace
}  // namespace zavo::upload
