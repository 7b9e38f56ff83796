#include "core/upload/sigv4.hpp"

#include <gtest/gtest.h>

#include "core/upload/http.hpp"

namespace zavo::upload {
namespace {

SystemTime at(std::int64_t unix_seconds) { return SystemTime(std::chrono::seconds(unix_seconds)); }
constexpr std::int64_t k20130524 = 1369353600;
constexpr std::int64_t k20240101 = 1704067200;
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string signature_of(const Url& url) {
  const std::string q = url.query.value_or("");
  const auto at = q.rfind("&X-Amz-Signature=");
  return at == std::string::npos ? "" : q.substr(at + 17);
}

TEST(Presign, TheAwsDocumentationsGetExample) {
  const S3Credentials credentials("AKIAIOSFODNN7EXAMPLE", std::string(kSecret));
  const S3Object object{validate_server_url("https://s3.amazonaws.com").value(), false, "examplebucket", "us-east-1",
                        "test.txt"};
  const Url url = presign("GET", object, credentials, at(k20130524), std::chrono::seconds(86400));
  EXPECT_EQ(url.serialize(),
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires="
            "86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Presign, PutVectorsOfBothStyles) {
  const S3Credentials credentials("AKIAIOSFODNN7EXAMPLE", std::string(kSecret));
  const std::string key = "clips/01HZX3Q6R8M1B2C3D4E5F6G7H8.mp4";
  const Url path = presign("PUT", {validate_server_url("http://127.0.0.1:9000").value(), true, "clips-test", "", key},
                           credentials, at(k20240101), std::chrono::seconds(3600));
  EXPECT_EQ(path.path, "/clips-test/" + key);
  EXPECT_EQ(*path.host, "127.0.0.1");
  EXPECT_EQ(path.port, 9000);
  EXPECT_EQ(signature_of(path), "b620b0f5338775c40f05f7815d38dc00835044b365fc0ea630664ee824cc4c8b");
  const Url host = presign("PUT", {validate_server_url("https://s3.example.com").value(), false, "clips-test", "auto", key},
                           credentials, at(k20240101), std::chrono::seconds(3600));
  EXPECT_EQ(*host.host, "clips-test.s3.example.com");
  EXPECT_EQ(host.path, "/" + key);
  EXPECT_EQ(signature_of(host), "12f3be75746410c03328575dbe97ad765fbeb2b331045ba6170276624e0440d1");
  EXPECT_TRUE(host.query->find("X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240101%2Fauto%2Fs3%2Faws4_request") !=
              std::string::npos);
}

TEST(Presign, PathsOfEndpointsAndKeys) {
  const S3Credentials credentials("A", "S");
  struct Case {
    std::string endpoint;
    bool path_style;
    std::string key;
    std::string url;  // without the query
  };
  const std::vector<Case> cases = {
      {"https://host/s3", true, "a.mp4", "https://host/s3/b/a.mp4"},
      {"https://host/s3/", true, "a.mp4", "https://host/s3/b/a.mp4"},
      {"https://host", true, "a.mp4", "https://host/b/a.mp4"},
      {"https://host:8443/x", false, "a.mp4", "https://b.host:8443/x/a.mp4"},
      {"https://host", true, "my clips/ü/a b+c.mp4", "https://host/b/my%20clips/%C3%BC/a%20b%2Bc.mp4"},
      {"http://host:80", false, "k~_-.mp4", "http://b.host/k~_-.mp4"},
  };
  for (const auto& c : cases) {
    Url url = presign("PUT", {validate_server_url(c.endpoint).value(), c.path_style, "b", "", c.key}, credentials,
                      at(k20240101), std::chrono::seconds(3600));
    url.query.reset();
    EXPECT_EQ(url.serialize(), c.url) << c.endpoint << " " << c.key;
  }
}

}  // namespace
}  // namespace zavo::upload
