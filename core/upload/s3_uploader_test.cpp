/*
 * Checks key building and link encoding as plain functions, then runs whole uploads against a
 * local server with canned answers. That server does not judge the signature, so these tests look
 * at the request it recorded and at how its answer is turned into an outcome or an error. Each
 * upload test sets its answer before uploading, because the answer is matched by method and path.
 */
#include "core/upload/s3_uploader.hpp"

#include <gtest/gtest.h>

#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

// A fixed signing time, passed to the uploader in place of its default real clock.
class AtClock final : public Clock {
 public:
  SystemTime now_system() const override { return SystemTime(std::chrono::seconds(1704067200)); }
  MonotonicTime now_monotonic() const override { return {}; }
};

TEST(ObjectKey, PrefixIdAndExtension) {
  struct Case {
    std::string prefix, file, key;
  };
  // Covers the fallbacks to "mp4": no dot, only a leading dot, and an extension that is not UTF-8.
  // "clip." is not one of them: it has a dot past the start, so its extension is empty and the key
  // ends in a dot.
  const std::vector<Case> cases = {
      {"clips", "a/X.MP4", "clips/ID.mp4"}, {"", "X.mp4", "ID.mp4"},      {"", "clip", "ID.mp4"},
      {"", ".hidden", "ID.mp4"},            {"", "clip.Ts", "ID.ts"},      {"", "clip.", "ID."},
      {"a/b", "x.MKV", "a/b/ID.mkv"},       {"", "clip.\xff", "ID.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(object_key(c.prefix, "ID", c.file), c.key) << c.prefix << " " << c.file;
}

TEST(PublicUrl, JoinsTheBaseAndTheEncodedKey) {
  EXPECT_EQ(public_url("https://cdn.example", "a.mp4"), "https://cdn.example/a.mp4");
  EXPECT_EQ(public_url("https://cdn.example/p", "clips/a.mp4"), "https://cdn.example/p/clips/a.mp4");
  // The space and the two UTF-8 bytes of the letter are escaped, while the slashes between
  // segments stay.
  EXPECT_EQ(public_url("https://cdn.example", object_key("my clips/ü", "ID", "x.mp4")),
            "https://cdn.example/my%20clips/%C3%BC/ID.mp4");
}

TEST(S3Uploader, PutsTheFileByAPresignedLink) {
  test::TempDir dir;
  const std::string bytes(300000, 'v');
  test::write_file(dir / "clip.Ts", bytes);
  test::DownloadDouble server;
  server.answer("PUT /s3/bucket/clips/ID.ts", {.status = 200});
  const AtClock clock;
  // The endpoint has a path of its own, "/s3", which must come before the bucket in the request.
  S3Target target{"t", "T", validate_server_url(server.url("/s3")).value(), true, "bucket", "", "AKID",
                  "https://cdn.example", "clips"};
  S3Uploader uploader(target, "secret", clock);
  LibraryItem item;
  item.id = "ID";
  item.path = dir / "clip.Ts";
  auto outcome = uploader.upload(item, {}, {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
  EXPECT_EQ(*outcome, (UploadOutcome{"https://cdn.example/clips/ID.ts", "clips/ID.ts", false}));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto r = server.requests()[0];
  // The recorded path includes the query, where the signature travels; this is why no
  // Authorization header is expected below.
  EXPECT_TRUE(r.path.starts_with("/s3/bucket/clips/ID.ts?X-Amz-Algorithm=AWS4-HMAC-SHA256&")) << r.path;
  EXPECT_NE(r.path.find("&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature="), std::string::npos);
  EXPECT_EQ(r.header("Content-Type"), "video/mp2t");
  EXPECT_FALSE(r.has_header("Authorization"));
  EXPECT_TRUE(r.body == bytes);
}

TEST(S3Uploader, ARefusalIsAnApiErrorWithTheEndOfTheXml) {
  test::TempDir dir;
  test::write_file(dir / "c.mp4", "x");
  test::DownloadDouble server;
  const std::string xml = "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>" +
                          std::string(600, 'm') + "</Message></Error>";
  // The white space around the XML must be trimmed before the text is cut, or the last 500
  // characters would end in the newline.
  server.answer("PUT /bucket/ID.mp4", {.status = 403, .body = "  " + xml + "\n"});
  S3Uploader uploader({"t", "T", validate_server_url(server.url("")).value(), true, "bucket", "", "AKID", "https://cdn", ""},
                      "secret");
  LibraryItem item;
  item.id = "ID";
  item.path = dir / "c.mp4";
  auto outcome = uploader.upload(item, {}, {});
  ASSERT_FALSE(outcome.has_value());
  // The expected text is 482 of the "m" characters and the 18 characters of the two closing tags,
  // so the error code at the front is lost here.
  EXPECT_EQ(outcome.error(), CoreError::api(403, xml.substr(xml.size() - 500)));
  // A missing file: nothing is sent.
  item.path = dir / "gone.mp4";
  EXPECT_EQ(uploader.upload(item, {}, {}).error().kind(), CoreError::Kind::Io);
  // The one request is the refused upload from above; the missing file added none.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace zavo::upload
