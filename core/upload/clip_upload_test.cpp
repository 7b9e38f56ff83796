/*
 * Runs whole uploads against a local server double and checks both the outcome and the exact
 * requests that were made. Time is simulated where polling matters: the client's sleep moves a
 * fake clock forward, so five minutes of waiting pass at once and the number of polls is exact.
 * The stop tests use real threads instead and hold back one answer, so that the stop is known to
 * fall between a request and its reply. Table cases build a fresh double per row, so recorded
 * requests do not mix.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <stop_token>

#include "core/upload/clip_server.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

using test::DownloadDouble;
using Answer = DownloadDouble::Answer;

// Monotonic time moves only by the client's sleeps.
class StepClock final : public Clock {
 public:
  SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1700000000)); }
  // Counted in milliseconds from zero, the same unit the client's sleep adds, so the deadline
  // falls exactly at 300000.
  MonotonicTime now_monotonic() const override { return MonotonicTime(std::chrono::milliseconds(elapsed.load())); }
  std::atomic<long long> elapsed{0};
};

class ClipUpload : public ::testing::Test {
 protected:
  ClipUpload() {
    // The content is 5000 equal bytes, so the size in the first request and the body of the PUT
    // can both be checked against it.
    test::write_file(dir / "clip.mp4", std::string(5000, 'c'));
    item.id = "01ITEM";
    item.title = "Stored title";
    item.path = dir / "clip.mp4";
    server.clip_server("key");
    // The upload address points back at the same double, which lets one list of requests show the
    // order of the API calls and the file transfer.
    server.answer("POST /v1/clips/upload-url",
                  {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + server.url("/storage/c1") + R"("}})"});
    server.answer("PUT /storage/c1", {.status = 200});
  }
  ClipServerClient client() {
    auto c = ClipServerClient::create("srv", "Server", server.url(""), "key", clock).value();
    c.attach_device_key(new_device_key());
    // Replaces the real wait: one pause adds 2000 to the clock and returns. The lambda and the
    // client's clock both refer to this fixture, so the client must not outlive it.
    c.set_sleep([this](std::chrono::milliseconds d) { clock.elapsed += d.count(); });
    return c;
  }
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  test::TempDir dir;
  LibraryItem item;
  StepClock clock;
  DownloadDouble server;
};

TEST_F(ClipUpload, RequestsInOrderWithTheirBodies) {
  server.answer("POST /v1/clips/c1/complete", {.status = 200, .body = R"({"data":{"share_url":"https://s/c1"}})"});
  UploadMeta meta;
  // A title of blanks must give way to the item's "Stored title", and the empty slug below must
  // arrive as null.
  meta.title = "  ";
  meta.game_slug = "";
  auto outcome = client().upload(item, meta, {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
  // The last field is true because the link came with the complete answer, so no status request
  // was needed.
  EXPECT_EQ(*outcome, (UploadOutcome{"https://s/c1", "c1", true}));
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method + " " + r[0].path, "POST /v1/clips/upload-url");
  // The whole text is compared, which fixes the key order and the compact form along with the
  // values.
  EXPECT_EQ(r[0].body, R"({"content_type":"video/mp4","description":null,"file_size_bytes":5000,"game_slug":null,)"
                       R"("tags":[],"title":"Stored title","visibility":"UNLISTED"})");
  EXPECT_EQ(r[1].method + " " + r[1].path, "PUT /storage/c1");
  EXPECT_EQ(r[1].body, std::string(5000, 'c'));
  EXPECT_EQ(r[1].header("Content-Type"), "video/mp4");
  // The PUT goes to an address the server chose, so neither the Bearer key nor the signature
  // headers may travel with it.
  for (const char* h : {"Authorization", "x-zavo-device", "x-zavo-timestamp", "x-zavo-signature"})
    EXPECT_FALSE(r[1].has_header(h)) << h;
  EXPECT_EQ(r[2].method + " " + r[2].path, "POST /v1/clips/c1/complete");
  // The PUT in between is left out because it is unsigned by design.
  EXPECT_TRUE(r[0].signature_ok && r[2].signature_ok);
}

TEST_F(ClipUpload, TheMetaInTheBody) {
  LibraryItem it;
  it.title = "T";
  // Here just the title is trimmed: the tag " b " keeps its blanks. The empty description stays ""
  // instead of becoming null, and "public" is sent in capitals.
  UploadMeta meta{" Mine ", std::string(""), std::string("game-1"), {"a", " b "}, "public"};
  EXPECT_EQ(upload_url_body(it, meta, "video/mp2t", 7).dump(),
            R"({"content_type":"video/mp2t","description":"","file_size_bytes":7,"game_slug":"game-1",)"
            R"("tags":["a"," b "],"title":"Mine","visibility":"PUBLIC"})");
}

TEST_F(ClipUpload, TheEdgesOfTheFlow) {
  // An answer without a link, which sends the upload on to polling.
  const Answer none{.status = 200, .body = "{}"};
  // `extra` is pasted in after the status value, so it must begin with its own comma, as
  // `ready_link` does.
  auto status = [](std::string s, std::string extra = "") {
    return Answer{.status = 200, .body = R"({"data":{"status":")" + s + "\"" + extra + "}}"};
  };
  const std::string ready_link = R"(,"share_url":"https://s/c1")";
  struct Case {
    std::string name;
    Answer complete;
    std::vector<Answer> statuses;
    // A case fills in either `outcome` or `error`; the loop below picks its checks by whether
    // `outcome` is set.
    std::optional<UploadOutcome> outcome;
    std::optional<CoreError> error;
    std::size_t status_requests;
  };
  const CoreError failed = CoreError::api(422, "The server could not process this video.");
  // "ok" is not JSON, yet the upload goes on, since the complete answer may lack a link. An empty
  // link is still a string and ends the flow with no poll. Lower-case "ready" and a missing status
  // mean "keep waiting". In the "never ready" case polls fall at 0, 2000, ... 300000 ms: 300 / 2
  // waits plus the first request make 151, with the single listed answer serving them all.
  const std::vector<Case> cases = {
      {"complete not JSON, then ready", {.status = 200, .body = "ok"}, {status("READY", ready_link)},
       UploadOutcome{"https://s/c1", "c1", false}, std::nullopt, 1},
      {"an empty link still counts", {.status = 200, .body = R"({"data":{"share_url":""}})"}, {},
       UploadOutcome{"", "c1", true}, std::nullopt, 0},
      {"lower-case ready and processing wait", none,
       {status("ready"), status("PROCESSING"), Answer{.status = 200, .body = "{}"}, status("READY", ready_link)},
       UploadOutcome{"https://s/c1", "c1", false}, std::nullopt, 4},
      {"404 while waiting", none, {Answer{.status = 404, .body = "gone"}}, std::nullopt, failed, 1},
      {"FAILED", none, {status("PROCESSING"), status("FAILED")}, std::nullopt, failed, 2},
      {"READY without a link", none, {status("READY")}, std::nullopt,
       CoreError::invalid("The server did not return a share URL."), 1},
      {"never ready", none, {status("PROCESSING")}, std::nullopt,
       CoreError::http("Uploaded, but the server did not finish processing within 5 minutes."), 151},
      {"a refused status request", none, {Answer{.status = 500, .body = R"({"message":"down"})"}}, std::nullopt,
       CoreError::api(500, "down"), 1},
  };
  for (const auto& c : cases) {
    DownloadDouble s;
    s.clip_server("key");
    s.answer("POST /v1/clips/upload-url",
             {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + s.url("/storage/c1") + R"("}})"});
    s.answer("PUT /storage/c1", {.status = 200});
    s.answer("POST /v1/clips/c1/complete", c.complete);
    s.answer_sequence("GET /v1/clips/c1", c.statuses);
    StepClock clk;
    auto cl = ClipServerClient::create("srv", "Server", s.url(""), "key", clk).value();
    // Captures this round's clock, so elapsed time starts at zero for each case.
    cl.set_sleep([&](std::chrono::milliseconds d) { clk.elapsed += d.count(); });
    auto outcome = cl.upload(item, {}, {});
    if (c.outcome) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().fmt();
      EXPECT_EQ(*outcome, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error(), *c.error) << c.name << ": " << outcome.error().fmt();
    }
    std::size_t polls = 0;
    // GET is used for status requests alone, so counting by method counts the polls.
    for (const auto& r : s.requests()) polls += r.method == "GET";
    EXPECT_EQ(polls, c.status_requests) << c.name;
  }
}

TEST_F(ClipUpload, AnswersWithoutAnIdOrAddressAndARefusedPut) {
  struct Case {
    std::string address_answer;
    int put_status;
    CoreError error;
  };
  // The id 5 is a number, so it is treated as missing. The second case has an id but no address.
  // The empty text in the third selects the normal answer below, so the flow gets as far as the
  // PUT, which is refused with 403.
  const std::vector<Case> cases = {
      {R"({"data":{"clip_id":5,"upload_url":"http://x/"}})", 200, CoreError::invalid("The server did not return a clip id.")},
      {R"({"data":{"clip_id":"c1"}})", 200, CoreError::invalid("The server did not return an upload URL.")},
      {"", 403, CoreError::api(403, "denied")},
  };
  for (const auto& c : cases) {
    DownloadDouble s;
    s.clip_server("key");
    s.answer("POST /v1/clips/upload-url",
             {.status = 200, .body = c.address_answer.empty()
                                         ? R"({"data":{"clip_id":"c1","upload_url":")" + s.url("/storage/c1") + R"("}})"
                                         : c.address_answer});
    s.answer("PUT /storage/c1", {.status = c.put_status, .body = "denied"});
    // The real clock will do here, because these cases end before polling begins.
    auto cl = ClipServerClient::create("srv", "Server", s.url(""), "key").value();
    auto outcome = cl.upload(item, {}, {});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.error) << outcome.error().fmt();
    // A refused or impossible transfer must not be reported to the server as complete.
    for (const auto& r : s.requests()) EXPECT_NE(r.path, "/v1/clips/c1/complete");
  }
  // The file size is read before the first request, so a missing file gives an Io error and the
  // double sees nothing, not even the request for an upload address.
  item.path = dir / "missing.mp4";
  EXPECT_EQ(client().upload(item, {}, {}).error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(server.requests().empty());
}

// A quit while one of the flow's answers is on its way (the double holds it
// until after the stop): an answer that arrived is used, so a link that
// comes with it is the outcome; without one the stop ends the flow before
// its next request, and nothing asks the server to undo an earlier step.
TEST_F(ClipUpload, AStopUsesTheAnswerThatArrivedAndMakesNoFurtherRequest) {
  const std::string link = R"({"data":{"share_url":"https://s/c1"}})";
  const Answer processing{.status = 200, .body = R"({"data":{"status":"PROCESSING"}})"};
  struct Case {
    std::string name;
    std::string held;  // the request whose answer waits for the stop
    Answer complete;
    Answer status;
    std::optional<UploadOutcome> outcome;  // none: Cancelled
    std::vector<std::string> requests;
  };
  // The lists name the requests expected up to and including the held one. An extra request after
  // the stop would make a list too long, and a skipped step would make it too short.
  const std::vector<std::string> to_put = {"POST /v1/clips/upload-url", "PUT /storage/c1"};
  const std::vector<std::string> to_complete = {"POST /v1/clips/upload-url", "PUT /storage/c1",
                                                "POST /v1/clips/c1/complete"};
  const std::vector<std::string> to_status = {"POST /v1/clips/upload-url", "PUT /storage/c1",
                                              "POST /v1/clips/c1/complete", "GET /v1/clips/c1"};
  // In the first case the complete answer would carry a link, but the stop comes during the PUT,
  // so it is not asked for. The two cases with a link in the held answer succeed despite the stop.
  // Those without one end as Cancelled before another request goes out.
  const std::vector<Case> cases = {
      {"the file's PUT", "PUT /storage/c1", {.status = 200, .body = link}, processing, std::nullopt, to_put},
      {"the complete answer with the link", "POST /v1/clips/c1/complete", {.status = 200, .body = link}, processing,
       UploadOutcome{"https://s/c1", "c1", true}, to_complete},
      {"the complete answer without a link", "POST /v1/clips/c1/complete", {.status = 200, .body = "{}"}, processing,
       std::nullopt, to_complete},
      {"a status still processing", "GET /v1/clips/c1", {.status = 200, .body = "{}"}, processing, std::nullopt,
       to_status},
      {"READY with the link", "GET /v1/clips/c1", {.status = 200, .body = "{}"},
       {.status = 200, .body = R"({"data":{"status":"READY","share_url":"https://s/c1"}})"},
       UploadOutcome{"https://s/c1", "c1", false}, to_status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadDouble s;
    s.clip_server("key");
    std::map<std::string, Answer> answers = {
        {"POST /v1/clips/upload-url",
         {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + s.url("/storage/c1") + R"("}})"}},
        {"PUT /storage/c1", {.status = 200}},
        {"POST /v1/clips/c1/complete", c.complete},
        {"GET /v1/clips/c1", c.status},
    };
    // `held` must be spelled exactly like a key above; otherwise the index would add a new default
    // answer and none of the real ones would wait.
    answers[c.held].hold = true;
    for (auto& [key, answer] : answers) s.answer(key, answer);
    std::stop_source quit;
    auto cl = ClipServerClient::create("srv", "Server", s.url(""), "key", real_clock(),
                                       {.answer_grace = std::chrono::minutes(10), .stop = quit.get_token()})
                  .value();
    // On its own thread because `upload` blocks until the held answer is released, while this
    // thread has to ask for the stop in the meantime.
    auto running = std::async(std::launch::async, [&] { return cl.upload(item, {}, {}); });
    auto sent = [&] {
      std::vector<std::string> out;
      for (const auto& r : s.requests()) out.push_back(r.method + " " + r.path);
      return out;
    };
    // Waits until the double has recorded the held request, so the stop cannot come before it was
    // sent.
    ASSERT_TRUE(test::wait_until([&] { return !sent().empty() && sent().back() == c.held; }));
    // The stop must come before the release. The other way round, the answer could arrive first
    // and the client might send its next request before seeing the stop.
    quit.request_stop();
    s.release();
    // `get` returns after the upload has ended, so the list of requests read below is final.
    const auto outcome = running.get();
    if (c.outcome) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      ASSERT_FALSE(outcome.has_value());
      // The exact error matters: a stop is reported as Cancelled, not as a failed connection or a
      // refused upload.
      EXPECT_EQ(outcome.error(), CoreError::cancelled());
    }
    EXPECT_EQ(sent(), c.requests);
  }
}

// The wait between status requests ends once a stop is asked, whether it
// was asked before the wait began or while it runs.
TEST(ClipServerPause, AStopEndsTheWaitBetweenStatusRequests) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "asked before" : "asked during");
    std::stop_source quit;
    // No sleep is set, so `pause` takes its own wait on the stop token. The address is not
    // contacted, since pausing sends nothing.
    const auto cl = ClipServerClient::create("srv", "Server", "http://127.0.0.1:9", "key", real_clock(),
                                             {.stop = quit.get_token()})
                        .value();
    if (before) quit.request_stop();
    auto waiting = std::async(std::launch::async, [&] { cl.pause(std::chrono::seconds(90)); });
    // The stop may land just before the other thread starts waiting or after it has; the wait must
    // end either way, so the test needs no exact timing.
    if (!before) quit.request_stop();
    // The limit of 60 seconds is shorter than the wait of 90, so a pause that ignored the stop
    // would still be running and fail here, while a slow machine has ample time to pass.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace zavo::upload
