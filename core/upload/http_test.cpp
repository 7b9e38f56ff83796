/*
 * Checks the HTTP layer at two levels. The first tests run the helpers over tables of inputs and
 * expected results: content types, error answers, JSON bodies and server addresses. The later ones
 * mainly send requests through HttpClient to a DownloadDouble and compare what send returned with
 * the requests the double recorded, so a refused header or an unfollowed redirect shows as a
 * request that is not there. Clip bodies come from files in a TempDir.
 */
#include "core/upload/http.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/base/log.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

using test::DownloadDouble;

// The less obvious rows: ".mkv" has its only dot at the start and so no extension, "dir.ts/" has
// an empty file name, "x.tar.ts" goes by its last dot, and "\xff" is not valid UTF-8. Each falls
// back to "video/mp4" except "x.tar.ts".
TEST(ContentTypeFor, ByTheLowerCasedExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clip.MP4", "video/mp4"},          {"clip.TS", "video/mp2t"},        {"clip.Mkv", "video/x-matroska"},
      {"a/b/clip.mov", "video/quicktime"}, {"clip.webm", "video/webm"},      {".mkv", "video/mp4"},
      {"clip.", "video/mp4"},              {"clip", "video/mp4"},            {"clip.avi", "video/mp4"},
      {"dir.ts/", "video/mp4"},            {"..", "video/mp4"},              {"clip.\xff", "video/mp4"},
      {"x.tar.ts", "video/mp2t"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(CheckResponse, StatusesCodesAndMessages) {
  // 600 bytes, of which the last 500 are kept, so the expected message holds only "z".
  const std::string six_hundred = std::string(100, 'a') + std::string(500, 'z');
  // "é" (two bytes) straddles the 500-byte cut: the cut moves past it.
  const std::string straddle = "x" + std::string("\xc3\xa9") + std::string(499, 'b');
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<CoreError> error;  // none: passes
  };
  // 199 and 300 sit just outside the passing range and 299 just inside it, where the body is not
  // even parsed. The lower-case "device_revoked" shows that the prefix is case-sensitive. An empty
  // or non-string message yields the whole body, trimmed, even when "/message" holds a usable
  // text.
  const std::vector<Case> cases = {
      {200, "", std::nullopt},
      {299, "nope", std::nullopt},
      {300, "", CoreError::api(300, "Request failed.")},
      {199, "", CoreError::api(199, "Request failed.")},
      {403, R"({"error":{"code":"DEVICE_REVOKED","message":"Gone"}})", CoreError::device("Gone")},
      {403, R"({"error":{"code":"device_revoked","message":"Gone"}})", CoreError::api(403, "Gone")},
      {429, R"({"message":"Slow down"})", CoreError::api(429, "Slow down")},
      {429, R"( {"error":{"message":""},"message":"Slow down"} )",
       CoreError::api(429, R"({"error":{"message":""},"message":"Slow down"})")},
      {500, R"({"error":{"message":7}})", CoreError::api(500, R"({"error":{"message":7}})")},
      {500, R"({"message":"a"} trailing)", CoreError::api(500, R"({"message":"a"} trailing)")},
      {502, six_hundred, CoreError::api(502, std::string(500, 'z'))},
      {502, straddle, CoreError::api(502, std::string(499, 'b'))},
      {503, "      ", CoreError::api(503, "Request failed.")},
      {404, "", CoreError::api(404, "Request failed.")},
      {400, "bad \xff byte", CoreError::api(400, "bad \xef\xbf\xbd byte")},
      {302, "", CoreError::api(302, "Request failed.")},
  };
  for (const auto& c : cases) {
    auto r = check_response(HttpResponse{c.status, c.body, false});
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.status << " " << c.body;
      // A passing answer must come back with its body untouched, even one that is not JSON.
      EXPECT_EQ(r->body, c.body);
    } else {
      ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
      EXPECT_EQ(r.error(), *c.error) << c.status << " " << c.body << " gave " << r.error().fmt();
    }
  }
  // Pins the wording that people read, which the comparisons above do not spell out.
  EXPECT_EQ(CoreError::api(403, "Gone").fmt(), "The server answered HTTP 403: Gone");
}

TEST(ErrorCode, OnlyAStringAtErrorCode) {
  EXPECT_EQ(error_code(R"({"error":{"code":"X"}})"), "X");
  EXPECT_EQ(error_code(R"( {"error":{"code":"X"}} )"), "X");
  EXPECT_EQ(error_code(R"({"error":{"code":5}})"), std::nullopt);
  // A second JSON value after the first makes the whole body unparsable, so the code in the first
  // is not used.
  EXPECT_EQ(error_code(R"({"error":{"code":"X"}} {})"), std::nullopt);
  EXPECT_EQ(error_code("not json"), std::nullopt);
}

TEST(ReadJson, OneValueWithWhiteSpaceAround) {
  EXPECT_EQ(read_json({200, " {\"a\":1} \n", false}).value(), nlohmann::json({{"a", 1}}));
  EXPECT_FALSE(read_json({200, "{\"a\":1} x", false}).has_value());
  EXPECT_FALSE(read_json({200, "", false}).has_value());
  // The body is complete JSON on purpose: only the cut flag can make this fail, which proves that
  // it is checked before the parse.
  auto cut = read_json({200, "{\"a\":1}", true});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(http_error(cut.error()), CoreError::http("The server's answer is too large."));
}

// Verdicts as Node's `URL` gives them (valid or a parse error), then the rule.
TEST(ValidateServerUrl, ParsesByTheUrlRulesThenAppliesTheRule) {
  const std::string rule = "The URL must use http or https, include a host, and have no credentials, query or fragment.";
  struct Case {
    std::string input;
    std::string result;  // the serialised URL, the rule's text, or "parse" for "Enter a valid URL: …"
  };
  const std::vector<Case> cases = {
      {"https://host", "https://host/"},
      {" https://host/api/ ", "https://host/api/"},
      {"HTTPS://Host.Example:443/A", "https://host.example/A"},
      {"http://host:8080", "http://host:8080/"},
      {"http://host:80/", "http://host/"},
      {"http://host/a/../b/./c", "http://host/b/c"},
      {"http://host\\a\\b", "http://host/a/b"},
      {"http:host/x", "http://host/x"},
      {"http://host/a b<c>", "http://host/a%20b%3Cc%3E"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://127.1:9/", "http://127.0.0.1:9/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://h%41st/", "http://hast/"},
      {"http://user@host", rule},
      {"http://user:pw@host", rule},
      {"http://:pw@host", rule},
      {"http://host/?", rule},
      {"http://host/#", rule},
      {"http://host/?a=1", rule},
      {"ftp://host", rule},
      {"file:///etc/passwd", rule},
      {"localhost:8080", rule},
      {"mailto:a@b", rule},
      {"host", "parse"},
      {"127.0.0.1:8080", "parse"},
      {"", "parse"},
      {"http://", "parse"},
      {"http://host:99999/", "parse"},
      {"http://host:8x/", "parse"},
      {"http://exa mple.com/", "parse"},
      {"http://a@/", "parse"},
      {"http://[::1/", "parse"},
      {"http://256.256.256.256/", "parse"},
      {"http://1.2.3.4.5/", "parse"},
      {"http://ho|st/", "parse"},
  };
  for (const auto& c : cases) {
    auto url = validate_server_url(c.input);
    if (c.result == "parse") {
      ASSERT_FALSE(url.has_value()) << c.input;
      // Only the beginning is compared, as the rest is the URL parser's own text.
      EXPECT_TRUE(url.error().fmt().starts_with("Enter a valid URL: ")) << c.input << ": " << url.error().fmt();
      EXPECT_EQ(url.error().kind(), CoreError::Kind::Invalid);
    } else if (c.result == rule) {
      ASSERT_FALSE(url.has_value()) << c.input;
      EXPECT_EQ(url.error(), CoreError::invalid(rule)) << c.input << ": " << url.error().fmt();
    } else {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().fmt();
      // The serialised form shows what parsing changed: lower-cased host, default port dropped,
      // dot segments resolved.
      EXPECT_EQ(url->serialize(), c.result) << c.input;
    }
  }
}

TEST(ServerEndpoint, JoinsTheTrimmedBaseWithoutTrailingSlashes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {" https://host/api// ", "/v1/me", "https://host/api/v1/me"},
      {"https://host/api/", "/v1/me", "https://host/api/v1/me"},
      {"https://HOST", "/v1/clips/upload-url", "https://HOST/v1/clips/upload-url"},
      {"http://127.0.0.1:9", "/v1/me", "http://127.0.0.1:9/v1/me"},
  };
  for (const auto& [base, path, joined] : cases) EXPECT_EQ(server_endpoint(base, path).value(), joined) << base;
  EXPECT_EQ(server_endpoint("host", "/v1/me").error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(server_endpoint("https://host/?", "/v1/me").error(),
            CoreError::invalid("The URL must use http or https, include a host, and have no credentials, query or fragment."));
}

// The address must parse, since value() is taken without a check. Method and body keep their
// defaults, GET and none.
HttpRequest get(const std::string& address) {
  HttpRequest r;
  r.url = parse_url(address).value();
  return r;
}

// Collects every log record while it lives.
struct LogLines {
  // Guards lines, because a record may be logged on a thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Declared last, so the sink is built after the mutex and the vector its callback uses and is
  // destroyed before them.
  log::ScopedSink sink{[this](const log::Record& r) {
    std::lock_guard lock(mutex);
    lines.push_back(r.target + " " + r.text);
  }};
};

TEST(HttpClient, SendsNoHeaderWithAControlCharacter) {
  DownloadDouble server;
  server.answer("/x", {.status = 200, .body = "ok"});
  const HttpClient client;
  // One value for each way to fail: CR with LF, LF alone, another control character, bytes above
  // 0x7E from a two-byte "é", and DEL (0x7F), the first byte past the allowed range.
  for (const std::string bad : {"a\r\nX-Evil: 1", "a\nb", "a\x01", "caf\xc3\xa9", "a\x7f"}) {
    HttpRequest r = get(server.url("/x"));
    r.set_header("Authorization", "Bearer " + bad);
    auto sent = client.send(r);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text, kBadHeaderText);
  }
  // The failure has to come before any connection: the double has seen nothing from the five
  // attempts.
  EXPECT_TRUE(server.requests().empty());
  HttpRequest tab = get(server.url("/x"));
  // Tab, space and "~" (0x7E) are the edges of what is allowed.
  tab.set_header("X-Tab", "a\tb ~");
  EXPECT_EQ(client.send(tab).value().status, 200);
}

TEST(HttpClient, ASilentServerFailsAtTheTimeLimit) {
  DownloadDouble server;
  server.answer("/silent", {.silent = true});
  // Only the total is shortened. The connect and stall limits keep their 20 s and 60 s, so the 300
  // ms limit is the one that ends this exchange.
  const HttpClient client(HttpLimits{.total = std::chrono::milliseconds(300)});
  auto sent = client.send(get(server.url("/silent")));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(http_error(sent.error()), CoreError::http("The server did not answer in time."));
}

TEST(HttpClient, ReadsAnAnswerOnlyUpToTheCap) {
  DownloadDouble server;
  const std::string big(2 * 1024 * 1024, 'x');
  server.answer("/big", {.status = 200, .body = big});
  // The spaces and "end" fill exactly 1 MiB, so the cap falls right before the first "y". One byte
  // read too many would show in the message.
  std::string failing = std::string(1024 * 1024 - 3, ' ') + "end" + std::string(1024 * 1024, 'y');
  server.answer("/bad", {.status = 500, .body = failing});
  const HttpClient client;
  auto ok = client.send(get(server.url("/big")));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_TRUE(ok->cut);
  // The size is exact because the block that crosses the cap is still taken up to it.
  EXPECT_EQ(ok->body.size(), 1024u * 1024u);
  EXPECT_EQ(http_error(read_json(*ok).error()), CoreError::http("The server's answer is too large."));

  // The judge reads the first MiB: its trimmed text ends in "end".
  auto bad = client.send(get(server.url("/bad")));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(check_response(*bad).error(), CoreError::api(500, "end"));
}

TEST(HttpClient, FollowsNoRedirect) {
  DownloadDouble server;
  server.answer("/moved", {.status = 302, .location = "/elsewhere"});
  server.answer("/elsewhere", {.status = 200, .body = "{}"});
  HttpRequest r = get(server.url("/moved"));
  r.set_header("Authorization", "Bearer k");
  auto sent = HttpClient().send(r);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->status, 302);
  EXPECT_EQ(check_response(*sent).error().kind(), CoreError::Kind::Api);
  // A single request means "/elsewhere" was never asked, so the Authorization header went only to
  // the first address.
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OnlyHttpAndHttps) {
  test::TempDir dir;
  const auto target = dir / "written";
  HttpRequest r;
  r.method = "PUT";
  // send refuses the scheme before it makes a curl handle. The target does not exist beforehand,
  // so its absence afterwards shows that nothing was written.
  r.url = parse_url("file://" + target.string()).value();
  r.body = std::string("data");
  auto sent = HttpClient().send(r);
  ASSERT_FALSE(sent.has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(HttpClient, NoErrorOrLogLineNamesTheAddress) {
  DownloadDouble server;
  server.answer("/drop?X-Amz-Signature=s3cr3t", {.drop = true});
  // Must be in place before the send, so that records logged during the exchange are caught.
  LogLines logs;
  HttpRequest r = get(server.url("/drop?X-Amz-Signature=s3cr3t"));
  r.method = "PUT";
  r.body = std::string("x");
  auto sent = HttpClient().send(r);
  ASSERT_FALSE(sent.has_value());
  const std::string text = http_error(sent.error()).fmt();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  // A refused connection too.
  HttpRequest closed = get("http://127.0.0.1:1/x?token=s3cr3t");
  // Nothing is expected to listen on port 1, so the connection is refused and error() holds a
  // value.
  const std::string refused = http_error(HttpClient().send(closed).error()).fmt();
  EXPECT_EQ(refused.find("s3cr3t"), std::string::npos) << refused;
  // The sink is still attached here, so reading the lines needs the same lock as adding them.
  std::lock_guard lock(logs.mutex);
  for (const auto& line : logs.lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST(FileBody, StreamsInChunksWithProgressToTheTotal) {
  test::TempDir dir;
  const std::string bytes = [] {
    // 3 MiB and one byte is 12 chunks of 262144 plus 1, so the body cannot end on a chunk border.
    std::string s(3 * 1024 * 1024 + 1, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values, zero and high bytes included,
    // which would expose any handling of the body as text.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
  }();
  test::write_file(dir / "clip.mp4", bytes);
  DownloadDouble server;
  server.answer("PUT /up", {.status = 200});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The callback writes to calls by reference, so calls is declared before the body and outlives
  // it.
  auto body = file_body(dir / "clip.mp4", [&](std::uint64_t sent, std::uint64_t total) { calls.emplace_back(sent, total); });
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)->total(), bytes.size());
  HttpRequest r = get(server.url("/up"));
  r.method = "PUT";
  r.set_header("Content-Type", std::string(content_type_for(dir / "clip.mp4")));
  r.body = *body;
  auto sent = HttpClient().send(r);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  ASSERT_EQ(server.requests().size(), 1u);
  const auto got = server.requests()[0];
  EXPECT_EQ(got.method, "PUT");
  // The length comes from the file size given to libcurl.
  EXPECT_EQ(got.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(got.header("Content-Type"), "video/mp4");
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MiB.
  EXPECT_TRUE(got.body == bytes);
  ASSERT_FALSE(calls.empty());
  std::uint64_t previous = 0;
  for (const auto& [s, total] : calls) {
    EXPECT_EQ(total, bytes.size());
    // Strictly greater, because the read of 0 bytes at the end of the file must not report
    // progress.
    EXPECT_GT(s, previous);
    EXPECT_LE(s - previous, kBodyChunk);
    previous = s;
  }
  EXPECT_EQ(calls.back().first, bytes.size());
}

TEST(FileBody, AnEmptyFileSendsContentLengthZeroAndNoProgress) {
  test::TempDir dir;
  test::write_file(dir / "empty.mp4", "");
  DownloadDouble server;
  server.answer("PUT /up", {.status = 200});
  int calls = 0;
  auto body = file_body(dir / "empty.mp4", [&](std::uint64_t, std::uint64_t) { ++calls; });
  ASSERT_TRUE(body.has_value());
  HttpRequest r = get(server.url("/up"));
  r.method = "PUT";
  r.body = *body;
  ASSERT_TRUE(HttpClient().send(r).has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Content-Length"), "0");
  EXPECT_EQ(server.requests()[0].body, "");
  // No byte is ever read, so pull has nothing to report; a caller cannot count on a final call to
  // learn that an empty body is done.
  EXPECT_EQ(calls, 0);
}

TEST(FileBody, AMissingFileIsAnIoError) {
  // The empty callback is accepted, and the failed open returns before it is wrapped.
  auto body = file_body("/nonexistent/clip.mp4", {});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), CoreError::Kind::Io);
}

}  // namespace
}  // namespace zavo::upload
