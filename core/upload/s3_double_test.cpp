// The S3 uploader against the double's bucket, which checks every signature.
#include <gtest/gtest.h>

#include "core/upload/s3_uploader.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

// Holds both clocks still, so the signing time is the same on each run and the bucket's clock can
// be set at an exact distance from it.
class AtClock final : public Clock {
 public:
  SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1704067200)); }
  MonotonicTime now_monotonic() const override { return {}; }
};

class S3Double : public ::testing::Test {
 protected:
  // The bucket's clock runs ten seconds ahead of the signer's, well within the 3600 seconds for
  // which the uploader signs its link.
  S3Double() {
    test::write_file(dir / "clip.mp4", bytes);
    item.id = "01ITEM";
    item.path = dir / "clip.mp4";
    server.s3({"clips-test", "AKID", "secret/key", "auto", clock.now_system() + std::chrono::seconds(10)});
  }
  // The prefix holds a space and a non-ASCII letter, so the key must be encoded the same way by
  // signer and bucket for an upload to pass.
  S3Target target(bool path_style, std::string endpoint) {
    return S3Target{"t", "T", validate_server_url(endpoint).value(), path_style, "clips-test", "auto", "AKID",
                    server.url("/public"), "my clips/ü"};
  }
  test::TempDir dir;
  // 700003 bytes with a tail unlike the rest, so a body cut short or put together in the wrong
  // order fails the comparison.
  const std::string bytes = std::string(700000, 'q') + "end";
  LibraryItem item;
  AtClock clock;
  test::DownloadDouble server;
};

TEST_F(S3Double, BothStylesStoreTheFile) {
  const auto port = server.url("").substr(std::string("http://127.0.0.1:").size());
  // With path_style false the bucket name goes into the host name, which an IP address cannot
  // carry; hence localhost with the same port.
  for (const auto& [style, endpoint] : std::vector<std::pair<bool, std::string>>{
           {true, server.url("")}, {false, "http://localhost:" + port}}) {
    S3Uploader uploader(target(style, endpoint), "secret/key", clock);
    auto outcome = uploader.upload(item, {}, {});
    ASSERT_TRUE(outcome.has_value()) << style << ": " << outcome.error().fmt();
    EXPECT_EQ(outcome->remote_id, "my clips/ü/01ITEM.mp4");
    EXPECT_EQ(outcome->url, server.url("/public/my%20clips/%C3%BC/01ITEM.mp4"));
    EXPECT_TRUE(server.stored("my clips/ü/01ITEM.mp4") == bytes) << style;
  }
}

TEST_F(S3Double, RefusalsAreApiErrors) {
  struct Case {
    std::string name;
    std::string secret;
    SystemTime now;
    std::string code;
  };
  // The second case signs correctly, but the bucket's clock is at 3601 seconds, one past the
  // link's lifetime.
  const std::vector<Case> cases = {
      {"wrong secret", "other", clock.now_system(), "SignatureDoesNotMatch"},
      {"expired", "secret/key", clock.now_system() + std::chrono::seconds(3601), "AccessDenied"},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's bucket settings, so each case is judged by its own time.
    server.s3({"clips-test", "AKID", "secret/key", "auto", c.now});
    S3Uploader uploader(target(true, server.url("")), c.secret, clock);
    auto outcome = uploader.upload(item, {}, {});
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::Api) << c.name;
    EXPECT_EQ(outcome.error().status(), 403) << c.name;
    EXPECT_NE(outcome.error().fmt().find("<Code>" + c.code + "</Code>"), std::string::npos) << outcome.error().fmt();
    EXPECT_LE(outcome.error().text().size(), 500u);
  }
  // One byte of a good link changed.
  server.s3({"clips-test", "AKID", "secret/key", "auto", clock.now_system()});
  const S3Credentials credentials("AKID", "secret/key");
  Url url = presign("PUT", {validate_server_url(server.url("")).value(), true, "clips-test", "auto", "a.mp4"}, credentials,
                    clock.now_system(), std::chrono::seconds(3600));
  HttpRequest put;
  put.method = "PUT";
  put.url = url;
  put.body = std::string("x");
  // The unchanged link has to pass first; only then do the refusals below show that the changed
  // byte was the cause.
  EXPECT_EQ(HttpClient().send(put).value().status, 200);
  put.url.path = "/clips-test/b.mp4";
  EXPECT_EQ(HttpClient().send(put).value().status, 403);
  put.url = url;
  // The signature comes last in the query, so this changes its final hex digit: "0" becomes "1",
  // any other digit "0". The copy from url above has already undone the path change.
  put.url.query->back() = put.url.query->back() == '0' ? '1' : '0';
  EXPECT_EQ(HttpClient().send(put).value().status, 403);
  // Another bucket.
  S3Target other = target(true, server.url(""));
  // The link is signed for the bucket it names, so the answer is 404 and not a 403 for the
  // signature.
  other.bucket = "nope";
  auto missing = S3Uploader(other, "secret/key", clock).upload(item, {}, {});
  EXPECT_EQ(missing.error().status(), 404);
}

}  // namespace
}  // namespace zavo::upload
