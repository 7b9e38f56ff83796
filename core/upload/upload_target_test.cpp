#include "core/upload/upload_target.hpp"

#include <gtest/gtest.h>

#include "core/upload/s3_uploader.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::upload {
namespace {

TEST(UploadMeta, TheRecordsRules) {
  struct Case {
    nlohmann::json value;
    std::optional<UploadMeta> meta;  // none: refused
  };
  const std::vector<Case> cases = {
      {nlohmann::json::object(), UploadMeta{"", std::nullopt, std::nullopt, {}, "public"}},
      {{{"visibility", "unlisted"}, {"title", "T"}}, UploadMeta{"T", std::nullopt, std::nullopt, {}, "unlisted"}},
      {{{"description", "d"}, {"gameSlug", nullptr}, {"tags", {"a", "b"}}, {"other", 1}},
       UploadMeta{"", std::string("d"), std::nullopt, {"a", "b"}, "public"}},
      {{{"visibility", "Public"}}, std::nullopt},
      {{{"visibility", nullptr}}, std::nullopt},
      {{{"title", nullptr}}, std::nullopt},
      {{{"title", 5}}, std::nullopt},
      {{{"tags", {1}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = upload_meta_from_value(c.value);
    if (!c.meta) {
      EXPECT_FALSE(meta.has_value()) << c.value.dump();
      continue;
    }
    ASSERT_TRUE(meta.has_value()) << c.value.dump() << ": " << meta.error().text();
    EXPECT_EQ(meta->title, c.meta->title);
    EXPECT_EQ(meta->description, c.meta->description);
    EXPECT_EQ(meta->game_slug, c.meta->game_slug);
    EXPECT_EQ(meta->tags, c.meta->tags);
    EXPECT_EQ(meta->visibility, c.meta->visibility) << c.value.dump();
  }
}

TEST(UploadProgress, OneEventPerStepAndEveryReportAtTheTotal) {
  std::vector<UploadProgress> events;
  auto emit = [&](const UploadProgress& p) { events.push_back(p); };
  {
    UploadProgressState state("item", "t", emit);
    for (std::uint64_t i = 0; i <= 1000; ++i) state.report(i, 1000);
    EXPECT_EQ(events.size(), 201u);
    EXPECT_EQ(events.front(), (UploadProgress{"item", "t", 0, 1000}));
    EXPECT_EQ(events[1].uploaded_bytes, 5u);
    state.report(1000, 1000);
    state.report(1200, 1000);
    EXPECT_EQ(events.size(), 203u);
  }
  events.clear();
  UploadProgressState empty("item", "t", emit);
  for (int i = 0; i < 3; ++i) empty.report(0, 0);
  EXPECT_EQ(events.size(), 3u);
  events.clear();
  UploadProgressState huge("item", "t", emit);
  huge.report(UINT64_MAX / 2, UINT64_MAX);
  huge.report(UINT64_MAX / 2 + 1, UINT64_MAX);
  EXPECT_EQ(events.size(), 1u);  // the product does not fit: one step, the largest
}

TargetConfig s3(std::string endpoint, std::string public_base, std::string bucket = "b", std::string access = "AK") {
  return TargetConfig{TargetConfig::S3{"s", "Bucket", std::move(endpoint), "", std::move(bucket), std::move(access),
                                       std::move(public_base), " /clips/ ", true}};
}

TEST(MakeUploader, TheChecksInTheirOrder) {
  const std::string rule = "The URL must use http or https, include a host, and have no credentials, query or fragment.";
  const std::string public_text = "Enter the bucket's public base URL (http or https).";
  const std::string required = "The bucket name, access key and secret key are required.";
  struct Case {
    std::string name;
    TargetConfig target;
    std::string secret;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {"an S3 target", s3("https://s3.example", "https://cdn.example///"), "sk", ""},
      {"bad endpoint and bad public base", s3("ftp://x", "nope"), "sk", rule},
      {"bad public base", s3("https://s3.example", "ftp://cdn"), "sk", public_text},
      {"blank bucket", s3("https://s3.example", "https://cdn", "  "), "sk", required},
      {"blank access key", s3("https://s3.example", "https://cdn", "b", " "), "sk", required},
      {"no secret", s3("https://s3.example", "https://cdn"), "", required},
      {"a clip server", TargetConfig{TargetConfig::Zavo{"z", "Z", "https://clips.example"}}, "key", ""},
      {"a clip server with a blank key", TargetConfig{TargetConfig::Zavo{"z", "Z", "https://clips.example"}}, " ",
       "Add a Zavo key for this Zavo server."},
  };
  for (const auto& c : cases) {
    auto uploader = make_uploader(c.target, c.secret, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(uploader.has_value()) << c.name << ": " << uploader.error().fmt();
      EXPECT_EQ((*uploader)->id(), c.target.id());
      EXPECT_EQ((*uploader)->label(), c.target.label());
    } else {
      ASSERT_FALSE(uploader.has_value()) << c.name;
      EXPECT_EQ(uploader.error(), CoreError::invalid(c.error)) << c.name;
    }
  }
  EXPECT_EQ(missing_secret_text(s3("https://a", "https://b")), "No secret key is stored for \"Bucket\". Add it in Settings.");
  EXPECT_EQ(missing_secret_text(TargetConfig{TargetConfig::Zavo{"z", "Z", "https://c"}}),
            "No Zavo key is stored for \"Z\". Sign in under Settings → Zavo.");
}

TEST(MakeUploader, TheBucketNameCannotMoveTheAddress) {
  const std::string chars = R"(Invalid bucket settings: a bucket name holds only letters, digits, ".", "-" and "_".)";
  struct Case {
    std::string endpoint;
    bool path_style;
    std::string bucket;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      // Names that work keep working, in both styles.
      {"https://s3.example", false, "my-bucket.v2_x", ""},
      {"https://s3.example", true, "my-bucket.v2_x", ""},
      {"https://s3.example:9000/base/", false, "Clips", ""},
      {"http://127.0.0.1:9000", true, " clips ", ""},
      // Anything that could move the address.
      {"http://s3.example.invalid", false, "127.0.0.1:8080/x", chars},
      {"https://s3.example", false, "b?x=1", chars},
      {"https://s3.example", true, "b?x=1", chars},
      {"https://s3.example", false, "b#f", chars},
      {"https://s3.example", false, "user@evil.example", chars},
      {"https://s3.example", true, "a/b", chars},
      {"https://s3.example", true, "a\\b", chars},
      {"https://s3.example", true, "a%2Fb", chars},
      {"https://s3.example", true, "my bucket", chars},
      {"https://s3.example", true, "b\xc3\xa4", chars},
      // Path style: "." and ".." would leave the bucket's folder.
      {"https://s3.example/base", true, "..", "Invalid bucket settings: the bucket name would change the address of the endpoint."},
      {"https://s3.example", true, ".", "Invalid bucket settings: the bucket name would change the address of the endpoint."},
      // Virtual host on an IP address: no such host name.
      {"http://127.0.0.1:9000", false, "clips",
       "Invalid bucket settings: the bucket's address is not a valid URL (invalid IPv4 address)."},
  };
  for (const auto& c : cases) {
    const TargetConfig target{TargetConfig::S3{"s", "Bucket", c.endpoint, "", c.bucket, "AK", "https://cdn", "", c.path_style}};
    auto uploader = make_uploader(target, "sk", nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(uploader.has_value()) << c.bucket << ": " << uploader.error().fmt();
    } else {
      ASSERT_FALSE(uploader.has_value()) << c.bucket;
      EXPECT_EQ(uploader.error(), CoreError::invalid(c.error)) << c.bucket;
    }
  }
}

TEST(MakeUploader, TheS3UploaderGetsTheTrimmedFields) {
  test::TempDir dir;
  test::write_file(dir / "c.mp4", "x");
  test::DownloadDouble server;
  server.answer("PUT /b/clips/ID.mp4", {.status = 200});
  auto uploader = make_uploader(s3(server.url(""), " https://cdn.example/// "), "sk", nullptr).value();
  LibraryItem item;
  item.id = "ID";
  item.path = dir / "c.mp4";
  auto outcome = uploader->upload(item, {}, {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().fmt();
  EXPECT_EQ(outcome->url, "https://cdn.example/clips/ID.mp4");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].path.find("%2Fauto%2Fs3%2Faws4_request"), std::string::npos);
}

}  // namespace
}  // namespace zavo::upload
